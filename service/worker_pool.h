// WorkerPool: the service's fixed pool of worker threads, which run requests and whatever else
// may block (reloads, the idle trim). Jobs run in the order they were posted; a job posted
// while workers wait goes to the worker that went idle last, woken alone.
//
// Why not the first idle worker, as a pool with one condition variable wakes them: handed from
// worker to worker, each request of a client ran on a thread (and a core) whose caches held
// nothing of the request before, of the directory connection or of the cache's pages, and
// woke a core that had been idle longest; the one worker that went idle last has them warm.
// That was a fifth of an uncached directory lookup's time through the service. Under load
// every worker is busy and the order changes nothing.
//
// Threads: post() and idleWorkers() from any thread, the pool's own among them. join() from
// one thread that is not the pool's; the destructor joins.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

class WorkerPool {
 public:
  using Job = std::function<void()>;

  // Starts `threads` workers (at least one).
  explicit WorkerPool(size_t threads);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Runs `job` on a worker: any job posted while a worker still runs (join() waits for them).
  void post(Job job);
  // Runs every job posted, then ends the workers. Once is enough; later calls return at once.
  void join();
  // How many workers wait for a job now.
  size_t idleWorkers() const;

 private:
  struct Worker {
    std::condition_variable wake;
    Job job;  // handed over by post(), under the pool's mutex
  };

  void run(Worker& self);

  mutable std::mutex mutex_;
  std::deque<Job> queue_;        // posted while no worker waited
  std::vector<Worker*> idle_;    // waiting for a job; the back went idle last
  bool stopping_ = false;
  std::vector<std::unique_ptr<Worker>> workers_;
  std::vector<std::thread> threads_;
};
