// The counts that /metrics shows (metrics_page.h writes them out): requests by command and
// result with their latency, requests refused before they reached a worker, requests in
// flight, and connections open, accepted and turned away at the limit. The configuration's
// reloads are counted by the ConfigurationStore, the directory's connections by the directory
// plug-in's registry behind DirectoryRegistryLink.
//
// The series of requests are keyed by texts the service made (the command a route named, the
// result code), never by what a client sent; still, their number has a cap, so that no run of
// odd results can grow the page without bound: past it, new keys count as result "other".
//
// Threads: safe for concurrent use. The connection counts are atomics (the I/O threads write
// them, a worker reads them for the page); the request series and the histogram share one
// mutex, held only to add one request or to copy them, so that a page shows the histogram
// and the series of one moment.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>

class ServiceMetrics {
 public:
  // The upper bounds of the latency histogram's buckets, in seconds (+Inf beside them).
  static constexpr std::array<double, 16> kLatencyBounds = {
      0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025,
      0.05,   0.1,     0.25,   0.5,   1.0,    2.5,   5.0,  10.0};
  static constexpr size_t kMaxRequestSeries = 512;

  // Why the connection itself answered a request without a worker.
  enum class Refusal { kUidLimit, kBodyTooLarge, kHeaderTooLarge, kMalformed, kCount };

  struct Requests {
    std::map<std::pair<std::string, std::string>, uint64_t> byCommandAndResult;
    std::array<uint64_t, kLatencyBounds.size()> buckets{};  // not cumulative
    uint64_t count = 0;
    double sumSeconds = 0;
  };

  ServiceMetrics() = default;
  ServiceMetrics(const ServiceMetrics&) = delete;
  ServiceMetrics& operator=(const ServiceMetrics&) = delete;

  void connectionAccepted() {
    ++connectionsAccepted_;
    ++connectionsOpen_;
  }
  void connectionClosed() { connectionsOpen_--; }
  void connectionRefused() { connectionsRefused_++; }
  void requestRefused(Refusal why) { refused_[static_cast<size_t>(why)]++; }
  void requestStarted() { inFlight_++; }
  void requestEnded() { inFlight_--; }
  // Answered by the I/O thread that read it, without a worker (inline_requests.h).
  void requestAnsweredInline() { answeredInline_++; }
  // `command` empty: the request named none (an unknown path, fields that did not read).
  void requestAnswered(const std::string& command, int result, std::chrono::microseconds took);

  Requests requests() const;
  uint64_t connectionsOpen() const { return connectionsOpen_; }
  uint64_t connectionsAccepted() const { return connectionsAccepted_; }
  uint64_t connectionsRefused() const { return connectionsRefused_; }
  uint64_t inFlight() const { return inFlight_; }
  uint64_t answeredInline() const { return answeredInline_; }
  uint64_t refused(Refusal why) const { return refused_[static_cast<size_t>(why)]; }

 private:
  std::atomic<uint64_t> connectionsOpen_{0};
  std::atomic<uint64_t> connectionsAccepted_{0};
  std::atomic<uint64_t> connectionsRefused_{0};
  std::atomic<uint64_t> inFlight_{0};
  std::atomic<uint64_t> answeredInline_{0};
  std::array<std::atomic<uint64_t>, static_cast<size_t>(Refusal::kCount)> refused_{};
  mutable std::mutex mutex_;
  Requests requests_;  // under mutex_
};

// The label value of a refusal ("uid_limit", ...).
const char* refusalLabel(ServiceMetrics::Refusal why);
