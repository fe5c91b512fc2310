// A /metrics page as the Prometheus client's text parser reads it (parse_metrics.py, run with
// the system's Python, which has python3-prometheus-client from scripts/setup): what the
// service writes must be what a scraper takes, not what a test of our own would accept.
#pragma once

#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/child_process.h"

struct MetricSample {
  std::string name;
  std::map<std::string, std::string> labels;
  double value = 0;
};

struct MetricFamily {
  std::string type;
  std::vector<MetricSample> samples;
};

using MetricFamilies = std::map<std::string, MetricFamily>;

// The page's families by name (a counter's without "_total", as the parser names them);
// false with *error when the parser refuses the page or cannot be run.
inline bool parseMetricsPage(const std::string& page, MetricFamilies* out, std::string* error) {
  qor_test::RunOptions options;
  options.input = page;
  options.unsetEnv = {"LD_PRELOAD"};
  const qor_test::ProcessResult run = qor_test::runProcess(
      {QOR_PYTHON, QOR_SOURCE_DIR "/tests/service/parse_metrics.py"}, options);
  if (run.status != 0) {
    *error = run.describe() + " (python3-prometheus-client comes from scripts/setup)";
    return false;
  }
  const nlohmann::json parsed = nlohmann::json::parse(run.out, nullptr, false);
  if (!parsed.is_object()) {
    *error = "the parser's output is not JSON: " + run.out;
    return false;
  }
  out->clear();
  for (const auto& [name, family] : parsed.items()) {
    MetricFamily f;
    f.type = family.at("type").get<std::string>();
    for (const auto& s : family.at("samples")) {
      f.samples.push_back({s.at("name").get<std::string>(),
                           s.at("labels").get<std::map<std::string, std::string>>(),
                           s.at("value").get<double>()});
    }
    (*out)[name] = std::move(f);
  }
  return true;
}

// The value of the sample `name` with exactly `labels`; -1 when the page has none.
inline double metricValue(const MetricFamilies& families, const std::string& name,
                          const std::map<std::string, std::string>& labels = {}) {
  for (const auto& family : families) {
    for (const MetricSample& s : family.second.samples) {
      if (s.name == name && s.labels == labels) return s.value;
    }
  }
  return -1;
}
