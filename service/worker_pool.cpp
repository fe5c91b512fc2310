#include "service/worker_pool.h"

#include <algorithm>
#include <utility>

WorkerPool::WorkerPool(size_t threads) {
  const size_t count = std::max<size_t>(threads, 1);
  for (size_t i = 0; i < count; ++i) workers_.push_back(std::make_unique<Worker>());
  for (const auto& worker : workers_) {
    threads_.emplace_back([this, self = worker.get()] { run(*self); });
  }
}

WorkerPool::~WorkerPool() { join(); }

void WorkerPool::post(Job job) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (idle_.empty()) {
    queue_.push_back(std::move(job));
    return;
  }
  Worker* const worker = idle_.back();
  idle_.pop_back();
  worker->job = std::move(job);
  lock.unlock();
  worker->wake.notify_one();
}

void WorkerPool::join() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) return;
    stopping_ = true;
  }
  for (const auto& worker : workers_) worker->wake.notify_one();
  for (std::thread& thread : threads_) thread.join();
}

size_t WorkerPool::idleWorkers() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return idle_.size();
}

// A worker takes what is queued first; with nothing queued it waits on its own condition
// variable until post() hands it a job, or until join() and nothing is left to run.
void WorkerPool::run(Worker& self) {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    Job job;
    if (!queue_.empty()) {
      job = std::move(queue_.front());
      queue_.pop_front();
    } else if (stopping_) {
      return;
    } else {
      idle_.push_back(&self);
      self.wake.wait(lock, [&] { return self.job || stopping_; });
      if (!self.job) {
        // Woken by join(): no job was handed over, so it is still among the idle.
        idle_.erase(std::remove(idle_.begin(), idle_.end(), &self), idle_.end());
        continue;
      }
      job = std::move(self.job);
      self.job = nullptr;
    }
    lock.unlock();
    job();
    job = nullptr;  // what the job holds goes before the worker waits again
    lock.lock();
  }
}
