// qorauth as the agent service's client, facing a service that answers wrong: each answer
// ends qorauth with one clear line on standard error and exit 1, never a crash, a hang or a
// request run elsewhere; a socket path that no UNIX socket can have is said so.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// A service of one connection: it reads the request's head, writes `answer` and closes.
class OneAnswerService {
 public:
  OneAnswerService(const std::string& path, std::string answer) : answer_(std::move(answer)) {
    listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    listening_ = bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                 listen(listener_, 4) == 0;
    if (listening_) thread_ = std::thread([this] { serveOne(); });
  }
  ~OneAnswerService() {
    if (thread_.joinable()) thread_.join();
    close(listener_);
  }
  bool listening() const { return listening_; }
  const std::string& request() const { return request_; }

 private:
  void serveOne() {
    const int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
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
  int listener_ = -1;
  bool listening_ = false;
  std::string request_;
  std::thread thread_;
};

qor_test::ProcessResult qorauthAt(const std::string& socket) {
  qor_test::RunOptions options;
  options.env = {"QOR_AGENT_SOCKET=" + socket};
  options.unsetEnv = {"QOR_AGENT_CONFIG", "LD_PRELOAD"};
  options.timeoutMs = 20000;
  return qor_test::runProcess({QORAUTH_BINARY, "sid", "jdoe"}, options);
}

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
      {"not an outcome", "HTTP/1.1 500 Oops\r\nContent-Type: text/plain\r\nContent-Length: 4\r\n"
                         "\r\nbusy",
       "the agent service answered 500: busy"},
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
