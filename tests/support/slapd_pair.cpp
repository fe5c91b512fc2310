/*
 * Brings up two slapd processes that replicate each other and judges whether they hold the same
 * data. start() loads and stamps a's database offline, copies it to b, then picks both ports
 * together, because each half's configuration names the port of the other. inSync() goes from
 * cheap to costly: both processes run, /proc shows both consumer connections, then searches
 * compare contextCSN and entry lists. waitInSync() repeats that check, and start() ends with it,
 * so a test begins with replication live in both directions.
 */
#include "tests/support/slapd_pair.h"
#include "tests/support/monotonic_clock.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

namespace qor_test {
namespace {

// The lowest port the kernel hands out to outgoing connections.
int ephemeralLow() {
  // Gives 0, meaning the kernel chooses, when the file cannot be read or the range starts at 11000
  // or lower. A usable value therefore leaves at least 1001 candidates from 10000 up; a low of
  // 32768 leaves 22768.
  std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
  int low = 0;
  return range >> low && low > 11000 ? low : 0;
}

// Two distinct ports that were free a moment ago: both sockets are held while they are picked.
// Below the ports of outgoing connections where the kernel says where those begin: a half that
// is stopped under load leaves its port free for a moment, and an outgoing connection (the
// service's to the other half, say) could take it as its own end and keep the half from
// listening there again.
bool freePorts(int* first, int* second) {
  const int low = ephemeralLow();
  // Time mixed with the process id, so that test programs running side by side try different
  // ports.
  unsigned seed = static_cast<unsigned>(nowMs()) ^ static_cast<unsigned>(getpid());
  int fds[2] = {-1, -1};
  int ports[2] = {0, 0};
  for (int i = 0; i < 2; ++i) {
    for (int attempt = 0; attempt < 200 && ports[i] == 0; ++attempt) {
      fds[i] = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      // 10000 up to the ephemeral range; or the kernel's choice where it gives none.
      a.sin_port = low > 0 ? htons(static_cast<uint16_t>(10000 + rand_r(&seed) % (low - 10000)))
                           : 0;
      // getsockname() matters when port 0 was asked for: it tells which port the kernel picked.
      socklen_t length = sizeof a;
      if (fds[i] >= 0 && bind(fds[i], reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
          getsockname(fds[i], reinterpret_cast<sockaddr*>(&a), &length) == 0) {
        ports[i] = ntohs(a.sin_port);
      } else if (fds[i] >= 0) {
        // Back to -1 so that the closing loop below does not close the same descriptor a second
        // time.
        close(fds[i]);
        fds[i] = -1;
      }
    }
  }
  for (int fd : fds) {
    if (fd >= 0) close(fd);
  }
  *first = ports[0];
  *second = ports[1];
  return ports[0] != 0 && ports[1] != 0;
}

SlapdOptions half(SlapdOptions options, int serverId) {
  options.serverId = serverId;
  options.tls = false;
  return options;
}

// The socket inodes that process `pid` holds.
std::set<std::string> socketInodes(pid_t pid) {
  std::set<std::string> inodes;
  std::error_code error;
  const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
  for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
    const std::string target = std::filesystem::read_symlink(entry.path(), error).string();
    // A link reads like "socket:[12345]", 14 characters: dropping the 8 in front and the bracket
    // at the end leaves "12345", the form in which /proc/net/tcp lists inodes.
    if (target.rfind("socket:[", 0) == 0) inodes.insert(target.substr(8, target.size() - 9));
  }
  return inodes;
}

// Whether process `pid` holds an established TCP connection to 127.0.0.1:port (a half's only
// outgoing connection is its consumer's, to the other half).
bool holdsConnectionTo(pid_t pid, int port) {
  if (pid <= 0) return false;
  char remote[32];
  std::snprintf(remote, sizeof remote, "0100007F:%04X", port);
  const std::set<std::string> mine = socketInodes(pid);
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the heading
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, rem, state, queues, timer, retransmits, uid, timeout, inode;
    fields >> slot >> local >> rem >> state >> queues >> timer >> retransmits >> uid >> timeout >>
        inode;
    // The table covers connections of other processes too, hence the inode test; state 01 is
    // ESTABLISHED.
    if (rem == remote && state == "01" && mine.count(inode) > 0) return true;
  }
  return false;
}

bool contextCsnOf(const SlapdServer& server, std::string* out, std::string* why) {
  const ProcessResult r = server.runTool(
      "ldapsearch", {"-D", server.rootDn(), "-w", server.rootPassword(), "-b", server.suffix(),
                     "-s", "base", "-LLL", "-o", "ldif-wrap=no", "contextCSN"});
  if (r.status != 0) {
    *why = server.url() + ": " + r.describe();
    return false;
  }
  std::vector<std::string> values;
  std::istringstream lines(r.out);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind("contextCSN: ", 0) == 0) values.push_back(line.substr(12));
  }
  // There can be one contextCSN value per server id, and attribute values have no promised order,
  // so they are sorted before two halves are compared as strings.
  std::sort(values.begin(), values.end());
  out->clear();
  for (const std::string& v : values) *out += v + " ";
  return true;
}

}  // namespace

SlapdPair::SlapdPair(SlapdOptions options) : a_(half(options, 1)), b_(half(options, 2)) {}

void SlapdPair::start() {
  a_.prepare();
  a_.load();
  // Must come before the copy below, so that b receives the contextCSN along with the entries.
  a_.writeContextCsn();
  b_.prepare();
  b_.copyDatabaseOf(a_);
  std::string failure;
  for (int attempt = 0; attempt < 5; ++attempt) {
    // Both ports are drawn anew in each round, and both configurations rewritten, since a new port
    // for one half changes the peer address of the other.
    if (!freePorts(&a_.port_, &b_.port_)) a_.fail("no free ports on 127.0.0.1");
    a_.options_.peerPort = b_.port_;
    b_.options_.peerPort = a_.port_;
    a_.writeConfiguration();
    b_.writeConfiguration();
    if (!a_.launch(false, &failure)) continue;
    if (b_.launch(false, &failure)) break;
    // a runs with a peer port that b could not get, so it has to stop before the next round.
    a_.stop();
  }
  if (!a_.running() || !b_.running()) a_.fail("the pair found no free ports: " + failure);
  std::string why;
  if (!waitInSync(a_.options().startTimeoutMs, &why)) {
    // fail() appends a's log by itself; b's is added here because either half may hold the reason.
    a_.fail("the pair did not get in sync: " + why + "\n--- b's log ---\n" + b_.log());
  }
}

bool SlapdPair::entriesOf(const SlapdServer& server, std::vector<std::string>* out,
                          std::string* why) {
  const ProcessResult r = server.runTool(
      "ldapsearch", {"-D", server.rootDn(), "-w", server.rootPassword(), "-b", server.suffix(),
                     "-LLL", "-o", "ldif-wrap=no", "entryCSN"});
  if (r.status != 0) {
    *why = server.url() + ": " + r.describe();
    return false;
  }
  out->clear();
  std::istringstream lines(r.out);
  std::string line, dn, csn = "-";
  // Closes the entry collected so far; one without an entryCSN line is kept with "-". The first
  // call finds no DN and adds nothing.
  auto flush = [&] {
    if (!dn.empty()) out->push_back(dn + " " + csn);
    dn.clear();
    csn = "-";
  };
  while (std::getline(lines, line)) {
    if (line.rfind("dn:", 0) == 0) {
      flush();
      dn = line;
    } else if (line.rfind("entryCSN: ", 0) == 0) {
      csn = line.substr(10);
    }
  }
  // No further dn line follows the last entry, so it is pushed here.
  flush();
  std::sort(out->begin(), out->end());
  return true;
}

bool SlapdPair::inSync(std::string* why) const {
  if (!a_.running() || !b_.running()) {
    *why = std::string(a_.running() ? "b" : "a") + " does not run";
    return false;
  }
  // Equal data alone is not enough: the halves start from the same copy, and would agree before
  // either consumer had connected.
  if (!holdsConnectionTo(a_.pid(), b_.port()) || !holdsConnectionTo(b_.pid(), a_.port())) {
    *why = "the consumers are not both connected";
    return false;
  }
  std::string contextA, contextB;
  std::vector<std::string> entriesA, entriesB;
  if (!contextCsnOf(a_, &contextA, why) || !contextCsnOf(b_, &contextB, why) ||
      !entriesOf(a_, &entriesA, why) || !entriesOf(b_, &entriesB, why)) {
    return false;
  }
  if (contextA == contextB && entriesA == entriesB) return true;
  // set_difference() needs sorted input, which entriesOf() delivers.
  std::vector<std::string> onlyA, onlyB;
  std::set_difference(entriesA.begin(), entriesA.end(), entriesB.begin(), entriesB.end(),
                      std::back_inserter(onlyA));
  std::set_difference(entriesB.begin(), entriesB.end(), entriesA.begin(), entriesA.end(),
                      std::back_inserter(onlyB));
  *why = "a: " + std::to_string(entriesA.size()) + " entries, b: " +
         std::to_string(entriesB.size()) + (contextA == contextB ? "" : ", contextCSN differs") +
         "; " + std::to_string(onlyA.size()) + " only on a (" +
         (onlyA.empty() ? "" : onlyA.front()) + "), " + std::to_string(onlyB.size()) +
         " only on b (" + (onlyB.empty() ? "" : onlyB.front()) + ")";
  return false;
}

// Checks at least once, even with a timeout of 0. The clock is read between checks, so a slow
// check can run past timeoutMs.
bool SlapdPair::waitInSync(int timeoutMs, std::string* why) const {
  const long long began = nowMs();
  while (!inSync(why)) {
    if (nowMs() - began > timeoutMs) return false;
    sleepMs(10);
  }
  return true;
}

}  // namespace qor_test
