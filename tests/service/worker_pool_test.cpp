// The service's worker pool: every job runs once, whoever posts it and however many at once;
// join() runs what is queued; a job posted while workers wait goes to the one that went idle
// last, so that one client's requests, one after another, stay on one warm thread.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "service/worker_pool.h"

namespace {

using namespace std::chrono_literals;

// Waits, boundedly, until `done` holds.
template <typename Condition>
bool eventually(Condition done) {
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(WorkerPoolTest, EveryJobRunsOnceAndJoinRunsWhatIsQueued) {
  std::atomic<int> ran{0};
  {
    WorkerPool pool(3);
    std::vector<std::thread> posters;
    for (int p = 0; p < 4; ++p) {
      posters.emplace_back([&] {
        for (int i = 0; i < 500; ++i) pool.post([&] { ++ran; });
      });
    }
    for (std::thread& t : posters) t.join();
    // Jobs that post jobs, and jobs queued behind a busy pool, run before join() ends.
    std::mutex gate;
    std::unique_lock<std::mutex> closed(gate);
    for (int i = 0; i < 3; ++i) pool.post([&] { std::lock_guard<std::mutex> wait(gate); });
    for (int i = 0; i < 100; ++i) pool.post([&] { pool.post([&] { ++ran; }); });
    closed.unlock();
    pool.join();
    pool.join();  // a second call returns at once
  }
  EXPECT_EQ(ran.load(), 2000 + 100);
}

TEST(WorkerPoolTest, AJobGoesToTheWorkerThatWentIdleLast) {
  WorkerPool pool(4);
  ASSERT_TRUE(eventually([&] { return pool.idleWorkers() == 4; }));
  std::set<std::thread::id> threads;
  for (int i = 0; i < 50; ++i) {
    std::atomic<bool> done{false};
    pool.post([&] {
      threads.insert(std::this_thread::get_id());
      done = true;
    });
    ASSERT_TRUE(eventually([&] { return done.load() && pool.idleWorkers() == 4; })) << i;
  }
  EXPECT_EQ(threads.size(), 1u) << "one job after another ran on " << threads.size()
                                << " threads";

  // Two at once take two workers; the next single job goes to the one of them that ended last.
  std::mutex gate;
  std::unique_lock<std::mutex> closed(gate);
  std::atomic<int> started{0};
  std::thread::id first, second, third;
  pool.post([&] {
    first = std::this_thread::get_id();
    ++started;
    std::lock_guard<std::mutex> wait(gate);
  });
  pool.post([&] {
    second = std::this_thread::get_id();
    ++started;
  });
  ASSERT_TRUE(eventually([&] { return started == 2 && pool.idleWorkers() == 3; }));
  EXPECT_NE(first, second);
  closed.unlock();
  ASSERT_TRUE(eventually([&] { return pool.idleWorkers() == 4; }));
  std::atomic<bool> done{false};
  pool.post([&] {
    third = std::this_thread::get_id();
    done = true;
  });
  ASSERT_TRUE(eventually([&] { return done.load(); }));
  EXPECT_EQ(third, first);
}

}  // namespace
