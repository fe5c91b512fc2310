// The service as systemd runs it: the units in service/systemd/ pass systemd-analyze verify
// without a complaint and name the socket qorauthd and qorauth use by default; and qorauthd
// serves on a socket handed over by socket activation as on one of its own.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <regex>

#include "service/listen_socket.h"
#include "tests/service/service_fixture.h"

namespace {

const std::string kUnits = QOR_SOURCE_DIR "/service/systemd/";
const char kInstalledBinary[] = "ExecStart=/usr/local/sbin/qorauthd";

class SystemdUnits : public ServiceTest {};

// systemd-analyze checks that ExecStart names an executable, so the copy it verifies runs the
// built qorauthd where the unit names the installed one; nothing else is changed.
TEST_F(SystemdUnits, VerifyWithoutAComplaint) {
  const std::string analyze = qor_test::findProgram("systemd-analyze");
  if (analyze.empty()) {
    GTEST_SKIP() << "systemd-analyze is not installed (package systemd): the units go unchecked";
  }
  std::string service = readText(kUnits + "qorauthd.service");
  const size_t at = service.find(kInstalledBinary);
  ASSERT_NE(at, std::string::npos) << "the unit runs " << kInstalledBinary;
  service.replace(at, sizeof kInstalledBinary - 1, std::string("ExecStart=") + QORAUTHD_BINARY);
  std::ofstream(folder_ + "/qorauthd.service") << service;
  std::ofstream(folder_ + "/qorauthd.socket") << readText(kUnits + "qorauthd.socket");
  qor_test::RunOptions options;
  options.unsetEnv = {"LD_PRELOAD"};
  const qor_test::ProcessResult run = qor_test::runProcess(
      {analyze, "verify", folder_ + "/qorauthd.socket", folder_ + "/qorauthd.service"}, options);
  EXPECT_EQ(run.status, 0) << run.describe();
  EXPECT_EQ(run.err, "") << "systemd-analyze warns";
}

TEST_F(SystemdUnits, TheSocketIsTheDefaultOneOpenToAllInAFolderOthersMayOnlyRead) {
  const std::string socket = readText(kUnits + "qorauthd.socket");
  std::smatch listen;
  ASSERT_TRUE(std::regex_search(socket, listen, std::regex("\nListenStream=(\\S+)\n")));
  EXPECT_EQ(listen[1], kDefaultSocketPath);
  EXPECT_NE(socket.find("\nSocketMode=0666\n"), std::string::npos);
  EXPECT_NE(socket.find("\nDirectoryMode=0755\n"), std::string::npos);
}

TEST_F(SystemdUnits, TheServiceServesOnASocketThatSystemdHandsOver) {
  const std::string activate = qor_test::findProgram("systemd-socket-activate");
  if (activate.empty()) GTEST_SKIP() << "systemd-socket-activate is not installed (package systemd)";
  // It listens at once and starts qorauthd, with the socket, at the first connection.
  // It hands its child only the variables named with -E: the test's accounts are in them.
  service_.launcher = {activate, "-l", folder_ + "/activated.sock"};
  for (const char* name : {"LD_PRELOAD", "NSS_WRAPPER_PASSWD", "NSS_WRAPPER_GROUP",
                           "NSS_WRAPPER_HOSTNAME", "PAM_WRAPPER", "PAM_WRAPPER_SERVICE_DIR",
                           "ASAN_OPTIONS", "UBSAN_OPTIONS"}) {
    if (getenv(name) != nullptr) service_.launcher.insert(service_.launcher.end(), {"-E", name});
  }
  startService({"--socket", folder_ + "/activated.sock"});
  EXPECT_EQ(get("/v1/sid?name=jdoe").status, 200);
  EXPECT_EQ(get("/v1/health").status, 200);
  service_.signal(SIGTERM);
  EXPECT_EQ(service_.wait(), 0);
  // The socket is systemd's to remove, not the service's.
  EXPECT_TRUE(std::filesystem::exists(folder_ + "/activated.sock"));
}

}  // namespace
