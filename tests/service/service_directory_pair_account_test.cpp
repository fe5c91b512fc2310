// A directory realm over a replicating pair of servers, through the service, while one server
// and then the other is stopped and restarted: every request is answered in time, those that
// fail fail with a clear error and only at a stop, every change the service acknowledged is on
// both servers once they agree, and the connections go back to both servers afterwards.
//
// Writes go through one realm (a first), so that each entry is written on one server at a time,
// as a directory that replicates needs; a second realm names the same servers b first and only
// reads, so that both servers have connections of their own to come back to.
//
// slapd's multi-provider replication (2.5) loses a change that a server acknowledged in the
// moment before it was stopped, when the same entry is then written on the other server before
// the first comes back: the stop drops what was queued for the other server, and at the restart
// the other's newer copy of the entry wins, whole. The fixture's pair does so without the
// service too (a modify answered 0, SIGTERM 4 ms after it was sent, another modify of the entry
// on the other server: the first is gone from both once they agree). So a change acknowledged
// within kLossWindowMs before a stop, to its end, may be missing; every other one must be there.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/service/metrics_parser.h"
#include "tests/service/service_fixture.h"
#include "tests/support/ldif_generator.h"
#include "tests/support/slapd_pair.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kClients = 16;
constexpr int kAnswerBoundMs = 15000;  // far above the directory timeouts the service is given
constexpr long long kLossWindowMs = 50;  // some 30 times the replication's delay

long long nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             Clock::now().time_since_epoch())
      .count();
}

// What a request came back with: the result code (or none), its message and when.
struct Outcome {
  bool answered = false;
  int result = 1;
  std::string message;
  long long at = 0;
};

// Results that say clearly that the directory could not serve or that the change may or may
// not have been made: -7 with a message of the directory (cannot reach it, no answer in time),
// -26 (the answer was lost and reading back could not tell).
bool clearFailure(const Outcome& o) {
  if (o.result == -26) return o.message.find("look at that entry") != std::string::npos;
  return o.result == -7 && (o.message.find("cannot reach its directory") != std::string::npos ||
                            o.message.find("did not answer in time") != std::string::npos);
}

// What a client knows of one of its users from the answers it got.
struct Expected {
  bool known = false;                  // the add was acknowledged
  std::set<std::string> descriptions;  // any of these
  std::set<bool> member;               // in the client's group: any of these
  std::vector<long long> acknowledged;  // when each of its changes was
};

// A request that failed unclearly; one that found the user missing is the directory's loss when
// a change of that user was acknowledged just before a stop.
struct Unclear {
  std::string text;
  std::string user;
  bool notFound = false;
};

// The stops of the servers, from when each began to its end.
class Stops {
 public:
  void stopping() { from_.push_back(nowMs()); }
  void stopped() { to_.push_back(nowMs()); }
  // From kLossWindowMs before a stop to its end: a change acknowledged then may be lost.
  bool holds(long long at) const { return within(at, kLossWindowMs, 0); }
  // From a stop to a second after it: requests in flight then, and those that find the server
  // gone before it is marked down, may fail.
  bool justAfter(long long at) const { return within(at, 0, 1000); }
  bool holdsAny(const std::vector<long long>& times) const {
    return std::any_of(times.begin(), times.end(), [&](long long t) { return holds(t); });
  }

 private:
  bool within(long long at, long long before, long long after) const {
    for (size_t i = 0; i < from_.size() && i < to_.size(); ++i) {
      if (at >= from_[i] - before && at <= to_[i] + after) return true;
    }
    return false;
  }

  std::vector<long long> from_, to_;
};

class ServiceDirectoryPair : public ServiceTest {
 protected:
  Outcome request(HttpConnection& connection, const std::string& method,
                  const std::string& target, const std::string& body = "") {
    Outcome o;
    HttpResponse reply;
    if (connection.send(httpRequest(method, target, body))) reply = connection.read(kAnswerBoundMs);
    if (reply.status == 0) {
      connection.connect(service_.socket);
      return o;
    }
    const nlohmann::json json = nlohmann::json::parse(reply.body, nullptr, false);
    o.answered = true;
    if (json.is_object() && json.contains("result")) {
      o.result = json["result"].get<int>();
      o.message = json.value("message", "");
    } else {
      o.message = "not a reply: " + reply.body.substr(0, 200);
    }
    if (!reply.keepAlive) connection.connect(service_.socket);
    o.at = nowMs();
    return o;
  }

  std::string addRealm(const std::string& name, const std::string& directory,
                       const qor_test::SlapdServer& server) {
    const HttpResponse added =
        call("POST", "/v1/realms",
             "{\"name\": \"" + name + "\", \"directory\": \"" + directory +
                 "\", \"number\": 0, \"login\": \"" + server.writerDn() + "\", \"password\": \"" +
                 server.writerPassword() + "\"}");
    std::smatch found;
    EXPECT_TRUE(std::regex_search(
        added.body, found,
        std::regex("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}")))
        << added.body;
    return found.str();
  }

  void noteFailure(const std::string& what, const std::string& user = "", bool notFound = false) {
    std::lock_guard<std::mutex> lock(mutex_);
    failures_.push_back({what, user, notFound});
  }

  std::mutex mutex_;
  std::vector<Unclear> failures_;
  std::vector<long long> clearAt_;  // when each clear failure came
};

// The entries of an LDIF answer: attribute (lower case) to values, by the first value of `key`.
std::map<std::string, std::map<std::string, std::vector<std::string>>> entriesByKey(
    const std::string& ldif, const std::string& key) {
  std::map<std::string, std::map<std::string, std::vector<std::string>>> out;
  std::map<std::string, std::vector<std::string>> entry;
  auto flush = [&] {
    if (!entry[key].empty()) out[entry[key].front()] = entry;
    entry.clear();
  };
  std::istringstream lines(ldif);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.empty()) {
      flush();
      continue;
    }
    const size_t colon = line.find(": ");
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    entry[name].push_back(line.substr(colon + 2));
  }
  flush();
  return out;
}

std::string search(const qor_test::SlapdServer& server, const std::string& filter,
                   const std::vector<std::string>& attributes) {
  std::vector<std::string> args = {"-LLL", "-o", "ldif-wrap=no", "-D", server.rootDn(), "-w",
                                   server.rootPassword(), "-b", server.suffix(), filter};
  args.insert(args.end(), attributes.begin(), attributes.end());
  const qor_test::ProcessResult r = server.runTool("ldapsearch", args);
  EXPECT_EQ(r.status, 0) << server.url() << ": " << r.describe();
  return r.out;
}

// Established connections of process `pid` to 127.0.0.1:port.
int connectionsTo(pid_t pid, int port) {
  std::set<std::string> sockets;
  std::error_code error;
  for (const auto& fd : std::filesystem::directory_iterator(
           "/proc/" + std::to_string(pid) + "/fd", error)) {
    const std::string target = std::filesystem::read_symlink(fd.path(), error).string();
    if (target.rfind("socket:[", 0) == 0) sockets.insert(target.substr(8, target.size() - 9));
  }
  char remote[32];
  std::snprintf(remote, sizeof remote, "0100007F:%04X", port);
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);
  int n = 0;
  while (std::getline(table, line)) {
    std::istringstream f(line);
    std::string slot, local, rem, state, skip, inode;
    f >> slot >> local >> rem >> state >> skip >> skip >> skip >> skip >> skip >> inode;
    if (rem == remote && state == "01" && sockets.count(inode) > 0) ++n;
  }
  return n;
}

TEST_F(ServiceDirectoryPair, ChangesOutliveAStopAndRestartOfEachServer) {
  // libldap looks up the host's own name: the fixture's hosts file answers it.
  const char* fixtures = std::getenv("QOR_FIXTURES");
  ASSERT_NE(fixtures, nullptr);
  setenv("NSS_WRAPPER_HOSTS", (std::string(fixtures) + "/hosts").c_str(), 1);
  qor_test::LdifOptions data;
  data.users = 20;
  data.groups = 2;
  qor_test::LdifGenerator ldif(data);
  qor_test::SlapdOptions options;
  options.ldif = ldif.ldif();
  options.writer = true;
  qor_test::SlapdPair pair(options);
  pair.start();
  // A stopped server refuses at once; the timeouts bound a server caught half way. No answer
  // is kept: every read goes to a directory, as the pools' check at the end needs.
  startService({"--cache-ttl", "0", "--cache-negative-ttl", "0"}, {"QOR_LDAP_TIMEOUT=2", "QOR_LDAP_NETWORK_TIMEOUT=1", "QOR_LDAP_DOWN_RETRY=1",
                    "QOR_LDAP_DOWN_RETRY_MAX=1"});
  const std::string writes = addRealm("Pair", pair.baseUrls(), pair.a());
  const std::string reads =
      addRealm("PairFromB", pair.b().baseUrl() + " " + pair.a().baseUrl(), pair.a());
  ASSERT_FALSE(writes.empty());
  ASSERT_FALSE(reads.empty());
  for (int c = 0; c < kClients; ++c) {
    const HttpResponse made = call("POST", "/v1/groups",
                                   "{\"name\": \"pg" + std::to_string(c) + "\", \"realm\": \"" +
                                       writes + "\"}");
    ASSERT_EQ(made.status, 200) << made.body;
  }

  std::atomic<bool> done{false};
  std::atomic<int> requests{0}, clearFailures{0};
  std::vector<std::map<std::string, Expected>> expected(kClients);
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      HttpConnection connection;
      if (!connection.connect(service_.socket)) return noteFailure("cannot connect");
      const std::string group = "pg" + std::to_string(c);
      std::string user;
      Expected* e = nullptr;
      // Every answer must come in time and be a success or a clear failure; an acknowledged
      // change of the user is noted with its time.
      auto check = [&](const std::string& what, const Outcome& o, bool change = true) {
        ++requests;
        if (!o.answered) {
          noteFailure(what + ": no answer within " + std::to_string(kAnswerBoundMs) + " ms");
        } else if (o.result != 0 && !clearFailure(o)) {
          noteFailure(what + ": " + std::to_string(o.result) + " " + o.message, user,
                      o.result == -5 || o.result == -21);
        } else if (o.result != 0) {
          ++clearFailures;
          std::lock_guard<std::mutex> lock(mutex_);
          clearAt_.push_back(o.at);
        } else if (change) {
          e->acknowledged.push_back(o.at);
        }
        return o.answered && o.result == 0;
      };
      for (int i = 0; !done; ++i) {
        user = "p" + std::to_string(c) + "n" + std::to_string(i);
        const std::string q = "&realm=" + writes;
        e = &expected[static_cast<size_t>(c)][user];
        if (!check("add " + user,
                   request(connection, "POST", "/v1/users",
                           "{\"name\": \"" + user + "\", \"realm\": \"" + writes +
                               "\", \"description\": \"d0\", \"password\": \"pw-" + user +
                               "\"}"))) {
          continue;
        }
        e->known = true;
        e->descriptions = {"d0"};
        e->member = {false};
        if (check("edit " + user,
                  request(connection, "PATCH", "/v1/users/" + user,
                          "{\"realm\": \"" + writes + "\", \"description\": \"d1\"}"))) {
          e->descriptions = {"d1"};
        } else {
          e->descriptions.insert("d1");
        }
        if (check("add-member " + user,
                  request(connection, "POST", "/v1/groups/" + group + "/members",
                          "{\"realm\": \"" + writes + "\", \"members\": [\"" + user + "\"]}"))) {
          e->member = {true};
        } else {
          e->member.insert(true);
        }
        check("sid " + user, request(connection, "GET", "/v1/sid?name=" + user + q), false);
        if (i % 2 == 1) {
          if (check("del-member " + user,
                    request(connection, "DELETE",
                            "/v1/groups/" + group + "/members?member=" + user + q))) {
            e->member = {false};
          } else {
            e->member.insert(false);
          }
        }
        const int seeded = (c + i) % data.users;
        check("sid user " + std::to_string(seeded) + " through b first",
              request(connection, "GET",
                      "/v1/sid?name=" + qor_test::LdifGenerator::userName(seeded) +
                          "&realm=" + reads),
              false);
        check("authenticate user " + std::to_string(seeded) + " through b first",
              request(connection, "POST", "/v1/authenticate",
                      "{\"name\": \"" + qor_test::LdifGenerator::userName(seeded) +
                          "\", \"realm\": \"" + reads + "\", \"password\": \"" +
                          ldif.password(seeded) + "\"}"),
              false);
      }
    });
  }

  const auto phase = [](int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); };
  Stops windows;
  const auto stop = [&](qor_test::SlapdServer& server) {
    windows.stopping();
    server.stop();
    windows.stopped();
  };
  // A fixture that throws must not leave the clients running.
  std::string scheduleFailed;
  try {
    phase(1500);
    stop(pair.a());
    phase(2000);
    pair.a().restart();
    phase(2000);
    stop(pair.b());
    phase(2000);
    pair.b().restart();
    phase(1500);
  } catch (const std::exception& error) {
    scheduleFailed = error.what();
  }
  done = true;
  for (auto& t : clients) t.join();
  ASSERT_EQ(scheduleFailed, "");
  // Clear failures too come only with a stop: none at a restart, when the pools move back, or
  // in between.
  EXPECT_TRUE(std::all_of(clearAt_.begin(), clearAt_.end(),
                          [&](long long at) { return windows.justAfter(at); }))
      << "a request failed away from the stops";

  std::vector<std::string> unclear;
  int lostByTheDirectory = 0;
  for (const Unclear& f : failures_) {
    bool lost = false;
    for (const auto& mine : expected) {
      const auto found = mine.find(f.user);
      lost = lost || (f.notFound && found != mine.end() &&
                      windows.holdsAny(found->second.acknowledged));
    }
    if (lost) {
      ++lostByTheDirectory;
    } else {
      unclear.push_back(f.text);
    }
  }
  EXPECT_TRUE(unclear.empty()) << unclear.size() << " of " << requests.load()
                               << " requests failed unclearly, the first: "
                               << (unclear.empty() ? "" : unclear.front());
  std::string why;
  ASSERT_TRUE(pair.waitInSync(30000, &why)) << why;

  // What the service acknowledged, on each server.
  for (const qor_test::SlapdServer* server : {&pair.a(), &pair.b()}) {
    const auto users = entriesByKey(search(*server, "(uid=p*)", {"uid", "description", "uidNumber", "entryCSN"}),
                                    "uid");
    const auto groups = entriesByKey(search(*server, "(cn=pg*)", {"cn", "memberUid"}), "cn");
    std::map<std::string, std::string> holderOf;  // uidNumber to "user entryCSN"
    int acknowledged = 0;
    for (int c = 0; c < kClients; ++c) {
      const auto group = groups.find("pg" + std::to_string(c));
      ASSERT_NE(group, groups.end()) << server->url();
      const auto& members = group->second.count("memberuid") ? group->second.at("memberuid")
                                                              : std::vector<std::string>();
      for (const auto& [name, e] : expected[static_cast<size_t>(c)]) {
        if (!e.known) continue;
        if (windows.holdsAny(e.acknowledged)) continue;  // its change may be lost
        ++acknowledged;
        const auto found = users.find(name);
        ASSERT_NE(found, users.end()) << server->url() << ": " << name << " was acknowledged";
        const auto& description = found->second.at("description");
        EXPECT_TRUE(description.size() == 1 && e.descriptions.count(description.front()))
            << server->url() << ": " << name;
        const bool member = std::find(members.begin(), members.end(), name) != members.end();
        EXPECT_TRUE(e.member.count(member)) << server->url() << ": " << name << " in pg" << c;
        const std::string holder = name + " " + found->second.at("entrycsn").front();
        for (const std::string& id : found->second.at("uidnumber")) {
          const auto [held, fresh] = holderOf.emplace(id, holder);
          EXPECT_TRUE(fresh) << server->url() << ": uidNumber " << id << " twice: "
                             << held->second << ", " << holder;
        }
      }
    }
    EXPECT_GT(acknowledged, kClients * 5) << "the clients did make changes";
  }
  int mayBeLost = 0;
  for (const auto& mine : expected) {
    for (const auto& entry : mine) mayBeLost += windows.holdsAny(entry.second.acknowledged);
  }
  std::cerr << requests.load() << " requests, " << clearFailures.load() << " clear failures, "
            << lostByTheDirectory << " not found after a change acknowledged just before a stop, "
            << mayBeLost << " users with such a change, not checked\n";

  // The pools are back on both servers: each realm's connections on its first server, nothing
  // marked down.
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(15);
  MetricFamilies page;
  bool back = false;
  while (!back && Clock::now() < deadline) {
    for (const int seeded : {1, 2}) {
      const std::string user = qor_test::LdifGenerator::userName(seeded);
      call("GET", "/v1/sid?name=" + user + "&realm=" + writes);
      call("GET", "/v1/sid?name=" + user + "&realm=" + reads);
    }
    std::string error;
    ASSERT_TRUE(parseMetricsPage(get("/metrics").body, &page, &error)) << error;
    back = metricValue(page, "qorauthd_directory_servers_down") == 0 &&
           connectionsTo(service_.pid, pair.a().port()) > 0 &&
           connectionsTo(service_.pid, pair.b().port()) > 0;
    if (!back) std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  EXPECT_TRUE(back) << "servers down: " << metricValue(page, "qorauthd_directory_servers_down")
                    << ", connections to a: " << connectionsTo(service_.pid, pair.a().port())
                    << ", to b: " << connectionsTo(service_.pid, pair.b().port());
  EXPECT_EQ(metricValue(page, "qorauthd_directories"), 2);
  EXPECT_GE(metricValue(page, "qorauthd_directory_connections",
                        {{"kind", "service"}, {"state", "idle"}}),
            2);
}

}  // namespace
