// Gives the memory that a burst of requests left free in the workers' allocator arenas back
// to the system once the service has been quiet for a while (malloc_trim), so that an idle
// service is as small after a load as after its start: glibc keeps what a thread freed in
// that thread's arena, and a busy moment touches every worker's.
//
// It costs a busy service one timer every quiet period, and an idle one nothing: the timer is
// armed by the first request after a trim, and stays off once it has trimmed.
//
// Threads: noteRequest() from any I/O thread (atomics; the first after a trim posts the timer
// to the main I/O thread); stop() on the main I/O thread, where the timer runs; the trim runs
// on a worker, so that no I/O thread waits on the arenas' locks.
#pragma once

#include <atomic>
#include <chrono>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "service/worker_pool.h"

class IdleMemoryTrim {
 public:
  static constexpr std::chrono::milliseconds kQuietPeriod{2000};

  IdleMemoryTrim(boost::asio::io_context& io, WorkerPool& workers);
  IdleMemoryTrim(const IdleMemoryTrim&) = delete;
  IdleMemoryTrim& operator=(const IdleMemoryTrim&) = delete;

  // A request has ended.
  void noteRequest();
  void stop();

 private:
  void arm();
  void onTime();

  boost::asio::io_context& io_;
  boost::asio::steady_timer timer_;
  WorkerPool& workers_;
  std::atomic<bool> armed_{false};
  std::atomic<bool> recent_{false};  // a request ended in the current period
  bool stopped_ = false;             // on the main I/O thread
};
