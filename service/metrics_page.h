// The /metrics page in the Prometheus text format (version 0.0.4): the service's own counts
// (service_metrics.h), the configuration's reloads, and the directory registry's connections
// by kind and state. Every family is written with its HELP and TYPE even without samples (the
// directory's while no registry is wired), so that a scraper sees the same families on every
// page.
//
// Threads: plain functions.
#pragma once

#include <string>

#include "service/configuration_store.h"
#include "service/directory_registry_link.h"
#include "service/service_metrics.h"

// The content type of the page.
inline constexpr const char kMetricsMediaType[] = "text/plain; version=0.0.4; charset=utf-8";

struct MetricsPageParts {
  const ServiceMetrics& service;
  ConfigurationStore::ReloadCounts reloads;
  DirectoryCounts directory;
};

std::string metricsPage(const MetricsPageParts& parts);

// A label value as the format needs it: backslash, double quote and line feed escaped; bytes
// that are not UTF-8 replaced (U+FFFD), since the format is UTF-8 text.
std::string metricsLabelValue(const std::string& value);
