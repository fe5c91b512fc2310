// The directory registry's probe, run from the service's timer: at the interval the link asks
// for, on one thread of its own (never the I/O thread, never a worker), never two at once
// however long one takes, and not at all (no timer, no wake-up) for a link that asks for none.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include "service/directory_probe_timer.h"

namespace {

class SlowProbe : public DirectoryRegistryLink {
 public:
  explicit SlowProbe(std::chrono::milliseconds interval) : interval_(interval) {}
  std::chrono::milliseconds probeInterval() const override { return interval_; }
  void probe() override {
    {
      std::lock_guard<std::mutex> lock(mutex);
      threads.insert(std::this_thread::get_id());
    }
    const int now = ++running;
    int seen = most.load();
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(30));  // outlasts the interval
    --running;
    ++probes;
  }
  std::atomic<int> running{0}, most{0}, probes{0};
  std::mutex mutex;
  std::set<std::thread::id> threads;  // under mutex

 private:
  std::chrono::milliseconds interval_;
};

TEST(DirectoryProbeTimer, ProbesOnAThreadOfItsOwnOneAtATime) {
  boost::asio::io_context io;
  SlowProbe link(std::chrono::milliseconds(5));
  {
    DirectoryProbeTimer timer(io, link);
    timer.start();
    io.run_for(std::chrono::milliseconds(400));
    timer.stop();
  }
  EXPECT_GE(link.probes.load(), 3);
  EXPECT_EQ(link.most.load(), 1);
  EXPECT_EQ(link.threads.size(), 1u);
  EXPECT_EQ(link.threads.count(std::this_thread::get_id()), 0u);  // not the I/O thread
}

TEST(DirectoryProbeTimer, ALinkThatAsksForNoProbeArmsNoTimer) {
  boost::asio::io_context io;
  SlowProbe link(std::chrono::milliseconds(0));
  DirectoryProbeTimer timer(io, link);
  timer.start();
  EXPECT_EQ(io.run(), 0u);  // nothing to wait for: returns at once
  EXPECT_EQ(link.probes.load(), 0);
}

}  // namespace
