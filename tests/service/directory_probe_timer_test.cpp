// The directory registry's probe, run from the service's timer: on the workers at the
// interval the link asks for, never two at once however long one takes, and not at all (no
// timer, no wake-up) for a link that asks for none.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>

#include "service/directory_probe_timer.h"

namespace {

class SlowProbe : public DirectoryRegistryLink {
 public:
  explicit SlowProbe(std::chrono::milliseconds interval) : interval_(interval) {}
  std::chrono::milliseconds probeInterval() const override { return interval_; }
  void probe() override {
    const int now = ++running;
    int seen = most.load();
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(30));  // outlasts the interval
    --running;
    ++probes;
  }
  std::atomic<int> running{0}, most{0}, probes{0};

 private:
  std::chrono::milliseconds interval_;
};

TEST(DirectoryProbeTimer, ProbesOnTheWorkersOneAtATime) {
  boost::asio::io_context io;
  boost::asio::thread_pool workers(4);
  SlowProbe link(std::chrono::milliseconds(5));
  DirectoryProbeTimer timer(io, workers, link);
  timer.start();
  io.run_for(std::chrono::milliseconds(400));
  timer.stop();
  workers.join();
  EXPECT_GE(link.probes.load(), 3);
  EXPECT_EQ(link.most.load(), 1);
}

TEST(DirectoryProbeTimer, ALinkThatAsksForNoProbeArmsNoTimer) {
  boost::asio::io_context io;
  boost::asio::thread_pool workers(1);
  SlowProbe link(std::chrono::milliseconds(0));
  DirectoryProbeTimer timer(io, workers, link);
  timer.start();
  EXPECT_EQ(io.run(), 0u);  // nothing to wait for: returns at once
  workers.join();
  EXPECT_EQ(link.probes.load(), 0);
}

}  // namespace
