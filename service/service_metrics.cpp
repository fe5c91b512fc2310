/*
 * Adds each answered request to its series and to the latency histogram under one mutex, hands out
 * copies of both, and gives refusals their label.
 */
#include "service/service_metrics.h"

#include <algorithm>

void ServiceMetrics::requestAnswered(const std::string& command, int result,
                                     std::chrono::microseconds took) {
  const double seconds = static_cast<double>(took.count()) / 1e6;
  // The first bound not below the time: 3 ms gives index 5 (0.005), exactly 1 ms gives 3. Past 10
  // s the index is 16, outside the buckets, and only count and sumSeconds take the request in.
  const size_t bucket = static_cast<size_t>(
      std::lower_bound(kLatencyBounds.begin(), kLatencyBounds.end(), seconds) -
      kLatencyBounds.begin());
  std::pair<std::string, std::string> key(command.empty() ? "-" : command,
                                          std::to_string(result));
  std::lock_guard<std::mutex> lock(mutex_);
  auto& series = requests_.byCommandAndResult;
  // At the cap a known key still counts; a new one falls back to its command with "other", which
  // can itself add a series per command.
  if (series.size() >= kMaxRequestSeries && series.count(key) == 0) key.second = "other";
  ++series[key];
  if (bucket < requests_.buckets.size()) ++requests_.buckets[bucket];
  ++requests_.count;
  requests_.sumSeconds += seconds;
}

ServiceMetrics::Requests ServiceMetrics::requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

const char* refusalLabel(ServiceMetrics::Refusal why) {
  switch (why) {
    case ServiceMetrics::Refusal::kUidLimit:
      return "uid_limit";
    case ServiceMetrics::Refusal::kBodyTooLarge:
      return "body_too_large";
    case ServiceMetrics::Refusal::kHeaderTooLarge:
      return "header_too_large";
    case ServiceMetrics::Refusal::kMalformed:
      return "malformed";
    case ServiceMetrics::Refusal::kCount:
      break;
  }
  return "other";
}
