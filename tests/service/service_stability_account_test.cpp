// Tens of thousands of connections from clients at once, every way a client may use or leave
// one: afterwards the service holds the descriptors and the memory it held before, within a
// small margin. A connection that something still holds (a timer, a request, the table of live
// connections) shows here as a descriptor and as memory that never come back.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>
#include <vector>

#include "tests/service/service_fixture.h"

namespace {

// The resident memory of the process, in KiB (VmRSS).
long residentKb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

class ServiceStability : public ServiceTest {
 protected:
  // `each` connections from each of `clients` threads; the number of them that went wrong.
  int connectMany(int clients, int each) {
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
      threads.emplace_back([&, c] {
        for (int i = 0; i < each; ++i) {
          if (!useOnce((c + i) % 5)) ++wrong;
        }
      });
    }
    for (auto& t : threads) t.join();
    return wrong.load();
  }

  bool useOnce(int how) {
    HttpConnection connection;
    if (!connection.connect(service_.socket)) return false;
    switch (how) {
      case 0:  // one request, answered, closed by the service
        return connection.send(httpRequest("GET", "/v1/sid?name=jdoe", "", false)) &&
               connection.read().status == 200;
      case 1:  // two requests kept alive, then the client goes
        for (int k = 0; k < 2; ++k) {
          if (!connection.send(httpRequest("GET", "/v1/health")) ||
              connection.read().status != 200) {
            return false;
          }
        }
        return true;
      case 2:  // a request refused by the route, the connection kept, then gone
        return connection.send(httpRequest("GET", "/v1/nothing")) &&
               connection.read().status == 404;
      case 3:  // half a request, then gone
        return connection.send("GET /v1/sid?na");
      default:  // connected and gone
        return true;
    }
  }

  // Waits until the service holds at most `descriptors` (it sees the last closes a moment
  // after the clients made them); what it holds then.
  size_t settledDescriptors(size_t descriptors) {
    size_t now = service_.descriptors();
    for (int i = 0; i < 200 && now > descriptors; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
      now = service_.descriptors();
    }
    return now;
  }
  // What the service holds once the count has not moved for a while.
  size_t steadyDescriptors() {
    size_t last = service_.descriptors();
    for (int still = 0, i = 0; still < 4 && i < 200; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
      const size_t now = service_.descriptors();
      still = now == last ? still + 1 : 0;
      last = now;
    }
    return last;
  }
};

TEST_F(ServiceStability, DescriptorsAndMemoryComeBackAfterTensOfThousandsOfConnections) {
  startService();
  ASSERT_EQ(get("/v1/sid?name=jdoe").status, 200);  // nss_wrapper reads its files once, alone
  const size_t idle = steadyDescriptors();
  constexpr int kClients = 8;
  // The same load once before measuring: the workers' allocator arenas and caches fill once.
  // Memory is read at once after each load, before a quiet moment lets the service give its
  // free room back (idle_memory_trim.h), so that both are read alike.
  ASSERT_EQ(connectMany(kClients, 500), 0);
  const long rssBefore = residentKb(service_.pid);
  const size_t descriptorsBefore = settledDescriptors(idle);
  ASSERT_GT(rssBefore, 0);

  ASSERT_EQ(connectMany(kClients, 3000), 0);  // 24,000 connections
  const long rssAfter = residentKb(service_.pid);
  const size_t descriptorsAfter = settledDescriptors(descriptorsBefore);
  EXPECT_EQ(descriptorsBefore, idle);
  EXPECT_EQ(descriptorsAfter, descriptorsBefore);
  EXPECT_EQ(get("/v1/sid?name=jdoe").status, 200);
#ifdef QOR_SANITIZED
  // The sanitizers keep freed memory in quarantine: resident memory says nothing there.
  (void)rssAfter;
#else
  // A leak of even 100 bytes a connection would be 2.4 MB.
  EXPECT_LT(rssAfter - rssBefore, 1024) << rssBefore << " KiB before, " << rssAfter << " after";
#endif
}

// A burst touches every worker's allocator arena; once the service has been quiet for a while
// it gives that room back, and is about as small as it was idle after its start.
TEST_F(ServiceStability, AQuietServiceIsAsSmallAfterABurstAsAfterItsStart) {
#ifdef QOR_SANITIZED
  GTEST_SKIP() << "the sanitizers keep freed memory in quarantine: resident memory says nothing";
#endif
  startService();
  ASSERT_EQ(get("/v1/sid?name=jdoe").status, 200);  // nss_wrapper reads its files once, alone
  const long idle = residentKb(service_.pid);
  std::atomic<int> wrong{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < 32; ++c) {
    clients.emplace_back([&] {
      HttpConnection connection;
      if (!connection.connect(service_.socket)) return void(++wrong);
      for (int i = 0; i < 200; ++i) {
        const char* target = i % 2 ? "/v1/users?allAttrs=true" : "/v1/sid?name=jdoe";
        if (!connection.send(httpRequest("GET", target)) || connection.read().status != 200) {
          ++wrong;
        }
      }
    });
  }
  for (auto& t : clients) t.join();
  ASSERT_EQ(wrong.load(), 0);
  const long busy = residentKb(service_.pid);
  std::this_thread::sleep_for(std::chrono::milliseconds(5000));  // past two quiet periods
  const long after = residentKb(service_.pid);
  // Kept: the spare parsers of request words and what the arenas cannot give back; a service
  // that kept the burst's room would hold some 15 MB more.
  EXPECT_LT(after - idle, 6 * 1024) << idle << " KiB idle, " << busy << " after the burst, "
                                    << after << " quiet again";
}

}  // namespace
