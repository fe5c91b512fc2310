/*
 * Builds the service's metrics page in the Prometheus text format. metricsPage hands one
 * PageWriter in turn to a function for each group of figures: requests, connections, reloads and
 * directory connections. These announce a family by its HELP and TYPE lines and then write its
 * samples before the next family starts, the grouping that the format asks for. The figures are
 * only read here; label values are escaped on the way out, while names and help texts are written
 * as they stand.
 */
#include "service/metrics_page.h"

#include <cstdio>

#include "host/text_escapes.h"

namespace {

class PageWriter {
 public:
  // The help text is not escaped, so it must hold no line break or backslash. Call this once per
  // family, before its samples.
  void family(const char* name, const char* type, const char* help) {
    text_ += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
  }
  // `labels`: name and (unescaped) value pairs.
  void sample(const std::string& name,
              const std::vector<std::pair<const char*, std::string>>& labels,
              const std::string& value) {
    text_ += name;
    // Without labels the braces are left out: x with value 3 gives the line x 3, and with a label
    // k of value v it gives x{k="v"} 3.
    if (!labels.empty()) {
      text_ += '{';
      for (size_t i = 0; i < labels.size(); ++i) {
        if (i > 0) text_ += ',';
        text_ += std::string(labels[i].first) + "=\"" + metricsLabelValue(labels[i].second) + "\"";
      }
      text_ += '}';
    }
    text_ += ' ' + value + '\n';
  }
  void sample(const std::string& name, uint64_t value) { sample(name, {}, std::to_string(value)); }
  // Moves the text out, so the writer is spent after this call.
  std::string take() { return std::move(text_); }

 private:
  std::string text_;
};

// Up to nine significant digits without trailing zeros: 0.250 is printed as 0.25.
std::string number(double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%.9g", value);
  return text;
}

// Keeps the decimals asked for whatever the size of the value: number would turn a Unix time of
// 1700000000.125 into 1.7e+09, while three decimals here keep its milliseconds.
std::string fixed(double value, int decimals) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

void requests(const ServiceMetrics& metrics, PageWriter& w) {
  // Taken once, so that the series, buckets, sum and count below come from one reading.
  const ServiceMetrics::Requests r = metrics.requests();
  w.family("qorauthd_requests_total", "counter",
           "Requests answered by a worker, by command and result code (the reply's result).");
  for (const auto& series : r.byCommandAndResult) {
    w.sample("qorauthd_requests_total",
             {{"command", series.first.first}, {"result", series.first.second}},
             std::to_string(series.second));
  }
  w.family("qorauthd_request_duration_seconds", "histogram",
           "Time from a whole request to its reply, on the worker.");
  // The format wants cumulative buckets, while r.buckets counts each range by itself: 3, 2 and 4
  // are printed as 3, 5 and 9.
  uint64_t cumulative = 0;
  for (size_t i = 0; i < ServiceMetrics::kLatencyBounds.size(); ++i) {
    cumulative += r.buckets[i];
    w.sample("qorauthd_request_duration_seconds_bucket",
             {{"le", number(ServiceMetrics::kLatencyBounds[i])}}, std::to_string(cumulative));
  }
  // The +Inf bucket must equal the _count sample, so both print r.count and not the running sum,
  // which stops at the last bound.
  w.sample("qorauthd_request_duration_seconds_bucket", {{"le", "+Inf"}}, std::to_string(r.count));
  w.sample("qorauthd_request_duration_seconds_sum", {}, fixed(r.sumSeconds, 6));
  w.sample("qorauthd_request_duration_seconds_count", r.count);
  w.family("qorauthd_requests_in_flight", "gauge",
           "Requests with a worker or waiting for one (this scrape among them).");
  w.sample("qorauthd_requests_in_flight", metrics.inFlight());
  w.family("qorauthd_requests_answered_inline_total", "counter",
           "Requests that the I/O thread which read them answered, without a worker.");
  w.sample("qorauthd_requests_answered_inline_total", metrics.answeredInline());
  w.family("qorauthd_requests_refused_total", "counter",
           "Requests that the connection refused before any worker saw them, by reason.");
  // A reason gets its sample even at zero, so its series exists before the first refusal. The loop
  // needs the enum to run from 0 without gaps, with kCount last.
  for (size_t i = 0; i < static_cast<size_t>(ServiceMetrics::Refusal::kCount); ++i) {
    const auto why = static_cast<ServiceMetrics::Refusal>(i);
    w.sample("qorauthd_requests_refused_total", {{"reason", refusalLabel(why)}},
             std::to_string(metrics.refused(why)));
  }
}

void connections(const ServiceMetrics& metrics, PageWriter& w) {
  w.family("qorauthd_connections_open", "gauge", "Client connections open now.");
  w.sample("qorauthd_connections_open", metrics.connectionsOpen());
  w.family("qorauthd_connections_accepted_total", "counter", "Client connections admitted.");
  w.sample("qorauthd_connections_accepted_total", metrics.connectionsAccepted());
  w.family("qorauthd_connections_refused_total", "counter",
           "Client connections turned away at the connection limit (503).");
  w.sample("qorauthd_connections_refused_total", metrics.connectionsRefused());
}

void reloads(const ConfigurationStore::ReloadCounts& c, PageWriter& w) {
  w.family("qorauthd_configuration_reloads_total", "counter",
           "Readings of the configuration file, the one at start and failed ones included.");
  w.sample("qorauthd_configuration_reloads_total", c.reloads);
  w.family("qorauthd_configuration_reload_failures_total", "counter",
           "Readings of the configuration file that failed (the last good one stayed).");
  w.sample("qorauthd_configuration_reload_failures_total", c.failures);
  w.family("qorauthd_configuration_last_reload_successful", "gauge",
           "Whether the last reading of the configuration file succeeded.");
  w.sample("qorauthd_configuration_last_reload_successful", c.lastSucceeded ? 1 : 0);
  w.family("qorauthd_configuration_last_reload_success_timestamp_seconds", "gauge",
           "When the configuration in service was read (Unix time).");
  const auto since = c.lastSuccess.time_since_epoch();
  w.sample("qorauthd_configuration_last_reload_success_timestamp_seconds", {},
           fixed(std::chrono::duration<double>(since).count(), 3));
}

// While the figures are not known, the families are announced without samples, since a 0 would
// claim that there are no connections.
void directory(const DirectoryCounts& c, PageWriter& w) {
  w.family("qorauthd_directories", "gauge", "Directories in the registry of connections.");
  if (c.known) w.sample("qorauthd_directories", c.directories);
  w.family("qorauthd_directory_connections", "gauge",
           "Connections to directory servers, by kind (service: searches; bind: users' logins) "
           "and state.");
  if (c.known) {
    const std::pair<const char*, const char*> series[] = {
        {"service", "idle"}, {"service", "in_use"}, {"bind", "idle"}, {"bind", "in_use"}};
    // Goes with series by position: entry 2, bindIdle, belongs to bind and idle. A new pair has to
    // go into both arrays and into the loop's count of 4.
    const uint64_t values[] = {c.serviceIdle, c.serviceInUse, c.bindIdle, c.bindInUse};
    for (size_t i = 0; i < 4; ++i) {
      w.sample("qorauthd_directory_connections",
               {{"kind", series[i].first}, {"state", series[i].second}},
               std::to_string(values[i]));
    }
  }
  w.family("qorauthd_directory_requests_waiting", "gauge",
           "Requests waiting for a directory connection to come free.");
  if (c.known) w.sample("qorauthd_directory_requests_waiting", c.waiting);
  w.family("qorauthd_directory_servers_down", "gauge",
           "Directory server URLs marked down (timed out or refused), skipped until tried again.");
  if (c.known) w.sample("qorauthd_directory_servers_down", c.serversDown);
}

}  // namespace

// Bad UTF-8 is replaced first; the bytes of a multi-byte character are all above 127, so testing
// single bytes cannot split one. The value a"b becomes a\"b, and a line break becomes a backslash
// and an n, which keeps the sample on one line.
std::string metricsLabelValue(const std::string& value) {
  std::string out;
  for (const char c : replacingBadUtf8(value)) {
    if (c == '\\' || c == '"') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

std::string metricsPage(const MetricsPageParts& parts) {
  PageWriter w;
  requests(parts.service, w);
  connections(parts.service, w);
  reloads(parts.reloads, w);
  directory(parts.directory, w);
  return w.take();
}
