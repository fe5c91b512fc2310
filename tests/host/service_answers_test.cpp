// qorauth as the agent service's client, facing a service that answers wrong: each answer
// ends qorauth with one clear line on standard error and exit 1, never a crash, a hang or a
// request run elsewhere; a socket path that no UNIX socket can have is said so.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

sockaddr_un addressOf(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  return address;
}

// A service of one connection: it reads the request's head, writes `answer` and closes. With
// `busyFor`, its queue of connections is full (one connection of the test's own waits in it)
// and it accepts only after that time, the test's connection first.
class OneAnswerService {
 public:
  OneAnswerService(const std::string& path, std::string answer,
                   std::chrono::milliseconds busyFor = std::chrono::milliseconds(0))
      : answer_(std::move(answer)), busyFor_(busyFor) {
    listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_un address = addressOf(path);
    listening_ = bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
                 listen(listener_, busyFor.count() > 0 ? 0 : 4) == 0;
    if (listening_ && busyFor.count() > 0) {
      filler_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      listening_ = connect(filler_, reinterpret_cast<const sockaddr*>(&address),
                           sizeof address) == 0;
    }
    if (listening_) thread_ = std::thread([this] { serveOne(); });
  }
  ~OneAnswerService() {
    if (thread_.joinable()) thread_.join();
    if (filler_ >= 0) close(filler_);
    close(listener_);
  }
  bool listening() const { return listening_; }
  const std::string& request() const { return request_; }

 private:
  // The next connection, or -1 when none comes within 10 s (a qorauth that never connected).
  int acceptOne() {
    pollfd one{listener_, POLLIN, 0};
    if (poll(&one, 1, 10000) != 1) return -1;
    return accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
  }

  void serveOne() {
    if (busyFor_.count() > 0) {
      std::this_thread::sleep_for(busyFor_);
      const int filler = acceptOne();
      if (filler >= 0) close(filler);
    }
    const int client = acceptOne();
    if (client < 0) return;
    char chunk[4096];
    while (request_.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = read(client, chunk, sizeof chunk);
      if (n <= 0) break;
      request_.append(chunk, static_cast<size_t>(n));
    }
    if (!answer_.empty() && write(client, answer_.data(), answer_.size()) < 0) request_.clear();
    close(client);
  }

  std::string answer_;
  std::chrono::milliseconds busyFor_;
  int listener_ = -1;
  int filler_ = -1;
  bool listening_ = false;
  std::string request_;
  std::thread thread_;
};

qor_test::ProcessResult qorauthAt(const std::string& socket,
                                  const std::vector<std::string>& words = {"sid", "jdoe"}) {
  qor_test::RunOptions options;
  options.env = {"QOR_AGENT_SOCKET=" + socket};
  options.unsetEnv = {"QOR_AGENT_CONFIG", "LD_PRELOAD"};
  options.timeoutMs = 20000;
  std::vector<std::string> argv = {QORAUTH_BINARY};
  argv.insert(argv.end(), words.begin(), words.end());
  return qor_test::runProcess(argv, options);
}

const char kBusyAnswer[] =
    "HTTP/1.1 500 Oops\r\nContent-Type: text/plain\r\nContent-Length: 4\r\n\r\nbusy";

TEST(ServiceAnswers, AWrongAnswerEndsQorauthWithOneClearLine) {
  const std::string outcome = "application/vnd.qor.outcome";
  const struct {
    const char* what;
    std::string answer;
    const char* said;
  } cases[] = {
      {"closed without a word", "", "the agent service's answer could not be read: "},
      {"no HTTP", "hello there\r\n\r\n", "the agent service's answer could not be read: "},
      {"cut short", "HTTP/1.1 200 OK\r\nContent-Type: " + outcome +
                        "\r\nContent-Length: 100\r\n\r\n{\"result\"",
       "the agent service's answer could not be read: "},
      {"not an outcome", kBusyAnswer, "the agent service answered 500: busy"},
      {"an outcome that is no JSON", "HTTP/1.1 200 OK\r\nContent-Type: " + outcome +
                                         "\r\nContent-Length: 5\r\n\r\n{{{{{",
       ""},
  };
  for (const auto& c : cases) {
    TempDir folder;
    const std::string socket = folder.file("auth.sock");
    qor_test::ProcessResult r;
    {
      OneAnswerService service(socket, c.answer);
      ASSERT_TRUE(service.listening()) << c.what;
      r = qorauthAt(socket);
    }
    EXPECT_EQ(r.status, 1) << c.what << ": " << r.describe();
    EXPECT_EQ(r.out, "") << c.what;
    EXPECT_THAT(r.err, StartsWith(std::string("qorauth: ") + c.said)) << c.what;
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << c.what << ": " << r.err;
  }
}

TEST(ServiceAnswers, TheRequestGoesWholeAndAsksForTheOutcome) {
  TempDir folder;
  const std::string socket = folder.file("auth.sock");
  std::string request;
  {
    OneAnswerService service(socket, "");
    ASSERT_TRUE(service.listening());
    qorauthAt(socket);
    request = service.request();
  }
  EXPECT_THAT(request, StartsWith("GET /v1/sid?name=jdoe HTTP/1.1\r\n"));
  EXPECT_THAT(request, HasSubstr("\r\nAccept: application/vnd.qor.outcome\r\n"));
  EXPECT_THAT(request, HasSubstr("\r\nConnection: close\r\n"));
}

// A service whose queue of connections is full for a moment is waited for, within the
// connect's bound of 5 s: qorauth gave up at once, and root ran the request in-process instead.
// (faillock is never run in-process, so that no failure here could touch the machine's files.)
TEST(ServiceAnswers, AServiceWhoseQueueIsFullForAMomentIsWaitedFor) {
  TempDir folder;
  const std::string socket = folder.file("auth.sock");
  qor_test::ProcessResult r;
  {
    OneAnswerService service(socket, kBusyAnswer, std::chrono::milliseconds(700));
    ASSERT_TRUE(service.listening());
    r = qorauthAt(socket, {"faillock"});
  }
  EXPECT_EQ(r.status, 1) << r.describe();
  EXPECT_EQ(r.err, "qorauth: the agent service answered 500: busy\n");
}

// A path longer than a UNIX socket's address holds was an exception that ended qorauth with
// SIGABRT; it is a setting to mend, and says so, whoever runs qorauth.
TEST(ServiceAnswers, ASocketPathNoUnixSocketCanHaveIsSaidSo) {
  const std::string tooLong = "/tmp/" + std::string(200, 'x') + "/auth.sock";
  const qor_test::ProcessResult r = qorauthAt(tooLong);
  EXPECT_EQ(r.status, 1) << r.describe();
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "qorauth: the agent service's socket " + tooLong +
                       " is longer than the 107 bytes that the path of a UNIX socket may have\n");
}

}  // namespace
