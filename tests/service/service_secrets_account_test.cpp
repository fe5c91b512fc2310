// A password that a request carried leaves no copy in the service's memory once the request is
// answered: the read buffer, the body and the parsed password are wiped, not just freed. The
// test reads the service's memory as the kernel shows it (/proc/PID/mem, root only) and looks
// for the password's bytes. The password is a wrong one, so that no module has a reason to
// keep it (PAM's own copy of a token is wiped at pam_end).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>

#include "tests/service/service_fixture.h"

namespace {

// How often `needle` stands in the writable memory of process `pid`; -1 when it cannot be read.
// Mappings are read a piece at a time; the sanitizers' shadow regions (terabytes, nothing of
// ours in them) are passed over.
int copiesInMemory(pid_t pid, const std::string& needle) {
  constexpr uint64_t kPiece = 1 << 20;
  constexpr uint64_t kLargest = 1ull << 32;
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  const int mem = ::open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
  if (!maps || mem < 0) return -1;
  int found = 0;
  std::string line;
  std::string bytes;
  while (std::getline(maps, line)) {
    std::istringstream fields(line);
    std::string range, permissions;
    fields >> range >> permissions;
    if (permissions.size() < 2 || permissions[0] != 'r' || permissions[1] != 'w') continue;
    const size_t dash = range.find('-');
    const uint64_t start = std::stoull(range.substr(0, dash), nullptr, 16);
    const uint64_t end = std::stoull(range.substr(dash + 1), nullptr, 16);
    if (end - start > kLargest) continue;
    // Pieces overlap by the needle's length, so that none is cut in two.
    for (uint64_t at = start; at < end; at += kPiece) {
      const uint64_t size = std::min<uint64_t>(kPiece + needle.size(), end - at);
      bytes.assign(static_cast<size_t>(size), '\0');
      const ssize_t n = ::pread(mem, &bytes[0], bytes.size(), static_cast<off_t>(at));
      if (n <= 0) continue;
      bytes.resize(static_cast<size_t>(n));
      for (size_t p = bytes.find(needle); p != std::string::npos; p = bytes.find(needle, p + 1)) {
        if (p < kPiece) ++found;
      }
    }
  }
  ::close(mem);
  return found;
}

class ServiceSecrets : public ServiceTest {};

TEST_F(ServiceSecrets, APasswordLeavesNoCopyInTheServicesMemory) {
  if (geteuid() != 0) GTEST_SKIP() << "reading another process's memory needs root";
  startService();
  // Built at run time, so that the test's own binary holds it nowhere the service could see.
  std::string password = "Wr0ng";
  password += "-Pass-" + std::to_string(getpid()) + "-Unique";
  for (const std::string& target : {std::string("/v1/authenticate")}) {
    HttpConnection connection;
    ASSERT_TRUE(connection.connect(service_.socket));
    // On a kept connection: the read buffer lives on after the request.
    ASSERT_TRUE(connection.send(httpRequest(
        "POST", target, "{\"name\": \"jdoe\", \"realm\": \"system\", \"password\": \"" +
                            password + "\"}")));
    EXPECT_EQ(connection.read().status, 401);
    ASSERT_TRUE(connection.send(httpRequest("GET", "/v1/health")));
    EXPECT_EQ(connection.read().status, 200);
    const int copies = copiesInMemory(service_.pid, password);
    if (copies < 0) GTEST_SKIP() << "the memory of the service cannot be read here";
    EXPECT_EQ(copies, 0) << "copies of the password in the service's memory";
  }
}

}  // namespace
