// /metrics of a real service, scraped as a scraper does and read with the Prometheus client's
// parser: each count says what the service did (requests by command and result, the latency
// histogram beside them, refusals, connections, configuration reloads), for root and for any
// other local client alike.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "tests/service/metrics_parser.h"
#include "tests/service/service_fixture.h"

namespace {

using Labels = std::map<std::string, std::string>;

// Pages are fetched over HTTP and parsed into MetricFamilies, from which the tests read single
// values with metricValue and requests. scrape demands a 200 on its one fetch, while scrapeUntil
// polls and puts up with 503. Fetching is itself a request on a connection, so the gauges on a
// page include the scrape that produced it.
class ServiceMetricsPage : public ServiceTest {
 protected:
  MetricFamilies scrape() {
    const HttpResponse reply = get("/metrics");
    EXPECT_EQ(reply.status, 200) << reply.body;
    return parsed(reply);
  }
  // Only EXPECT can be used here, as gtest's ASSERT macros do not compile in a function that
  // returns a value. A wrong content type or a page that does not parse is recorded as a failure,
  // and the caller still gets a page and goes on.
  MetricFamilies parsed(const HttpResponse& reply) {
    EXPECT_EQ(reply.headers.count("content-type") ? reply.headers.at("content-type") : "",
              "text/plain; version=0.0.4; charset=utf-8");
    MetricFamilies page;
    std::string error;
    EXPECT_TRUE(parseMetricsPage(reply.body, &page, &error)) << error << "\n" << reply.body;
    return page;
  }
  // Scrapes until `done` holds of the page (the service sees a client's close a moment after
  // the client made it, and may turn a scrape away at its connection limit meanwhile: those
  // are counted in refusedScrapes_); the last page either way.
  MetricFamilies scrapeUntil(const std::function<bool(const MetricFamilies&)>& done) {
    MetricFamilies page;
    // At most 100 rounds with a 50 ms pause, so about five seconds plus the requests. Running out
    // records no failure by itself, so the caller has to check the page it gets back.
    for (int i = 0; i < 100; ++i) {
      const HttpResponse reply = get("/metrics");
      // A refused scrape brings no metrics, so page keeps the last good one and done is not asked.
      if (reply.status == 503) {
        ++refusedScrapes_;
      } else {
        EXPECT_EQ(reply.status, 200) << reply.body;
        page = parsed(reply);
        if (done(page)) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return page;
  }

  // Sums over the scrapeUntil calls of one test, since gtest builds a new fixture for each test.
  // Expected refusal counts must add it, or they would vary with timing.
  int refusedScrapes_ = 0;
};

// result is the numeric code as label text: here "0" for a name that was found and "-5" for one
// that was not.
double requests(const MetricFamilies& page, const std::string& command, const std::string& result) {
  return metricValue(page, "qorauthd_requests_total", {{"command", command}, {"result", result}});
}

TEST_F(ServiceMetricsPage, CountsWhatTheServiceDid) {
  // The limits are small so that a few requests reach them: a fourth connection, or a body over 64
  // bytes.
  startService({"--max-connections", "3", "--max-body", "64", "--no-watch"});
  for (int i = 0; i < 3; ++i) ASSERT_EQ(get("/v1/sid?name=jdoe").status, 200);
  for (int i = 0; i < 2; ++i) ASSERT_EQ(get("/v1/sid?name=nosuch").status, 404);
  ASSERT_EQ(get("/v1/nothing").status, 404);
  // The JSON around the name takes 12 bytes, so the body is 112 bytes against the limit of 64.
  ASSERT_EQ(call("POST", "/v1/authenticate", "{\"name\": \"" + std::string(100, 'x') + "\"}")
                .status,
            413);
  {
    // The block ends this object's life before the three connections below are opened; one still
    // held would take a place under the limit.
    HttpConnection broken;
    ASSERT_TRUE(broken.connect(service_.socket));
    ASSERT_TRUE(broken.send("HELLO THERE\r\n\r\n"));
    ASSERT_EQ(broken.read().status, 400);
  }
  // Three connections held open (one scrapes), and a fourth turned away at the limit.
  HttpConnection idle1, idle2, scraper, extra;
  ASSERT_TRUE(idle1.connect(service_.socket));
  ASSERT_TRUE(idle2.connect(service_.socket));
  ASSERT_TRUE(scraper.connect(service_.socket));
  MetricFamilies page;
  // Polls over the connection already open, because a new one for each scrape would itself be the
  // fourth. The count can differ from 3 for a moment while the service catches up with earlier
  // opens and closes.
  for (int i = 0; i < 100 && metricValue(page, "qorauthd_connections_open") != 3; ++i) {
    ASSERT_TRUE(scraper.send(httpRequest("GET", "/metrics")));
    std::string error;
    ASSERT_TRUE(parseMetricsPage(scraper.read().body, &page, &error)) << error;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(metricValue(page, "qorauthd_connections_open"), 3) << "the idle ones not counted";
  ASSERT_TRUE(extra.connect(service_.socket));
  // Nothing was sent on this connection: the 503 comes for connecting alone.
  ASSERT_EQ(extra.read(5000).status, 503);
  extra.close();
  // Frees the third place, which scrapeUntil needs for its own connections. Until the service
  // notices the close, those scrapes may get 503.
  scraper.close();
  page = scrapeUntil([](const MetricFamilies& p) {
    return metricValue(p, "qorauthd_connections_open") == 3;
  });
  ASSERT_EQ(metricValue(page, "qorauthd_connections_open"), 3);

  EXPECT_EQ(requests(page, "sid", "0"), 3);
  EXPECT_EQ(requests(page, "sid", "-5"), 2);
  EXPECT_EQ(requests(page, "-", "-1"), 1);  // no resource: the request named no command
  EXPECT_EQ(metricValue(page, "qorauthd_requests_refused_total", {{"reason", "body_too_large"}}), 1);
  EXPECT_EQ(metricValue(page, "qorauthd_requests_refused_total", {{"reason", "malformed"}}), 1);
  EXPECT_EQ(metricValue(page, "qorauthd_requests_refused_total", {{"reason", "uid_limit"}}), 0);
  // The 1 is the connection named extra; the rest are scrapes turned away while polling.
  EXPECT_EQ(metricValue(page, "qorauthd_connections_refused_total"), 1 + refusedScrapes_);
  EXPECT_EQ(metricValue(page, "qorauthd_connections_open"), 3);  // two idle and the scrape
  EXPECT_EQ(metricValue(page, "qorauthd_requests_in_flight"), 1);  // the scrape itself
  // A lower bound, because the number of polls differs from run to run.
  EXPECT_GE(metricValue(page, "qorauthd_connections_accepted_total"), 10);

  // The histogram counts what the series count, its buckets cumulative up to +Inf.
  double answered = 0;
  // Adds up every command and result pair, as the histogram has no such split to compare with.
  for (const MetricSample& s : page.at("qorauthd_requests").samples) answered += s.value;
  const MetricFamily& latency = page.at("qorauthd_request_duration_seconds");
  EXPECT_EQ(latency.type, "histogram");
  // count starts at -1 so that a missing _count sample cannot equal the sum, which is never
  // negative.
  double last = 0, lastBound = 0, count = -1;
  for (const MetricSample& s : latency.samples) {
    if (s.name == "qorauthd_request_duration_seconds_count") count = s.value;
    if (s.name != "qorauthd_request_duration_seconds_bucket") continue;
    EXPECT_GE(s.value, last) << s.labels.at("le");
    last = s.value;
    // last was set before this skip, so it ends as the value of the +Inf bucket. Bucket values 2,
    // 5, 5 pass, whereas 5 followed by 4 fails.
    if (s.labels.at("le") == "+Inf") continue;
    EXPECT_GT(std::stod(s.labels.at("le")), lastBound);
    lastBound = std::stod(s.labels.at("le"));
  }
  EXPECT_EQ(last, answered);
  EXPECT_EQ(count, answered);
  EXPECT_GT(metricValue(page, "qorauthd_request_duration_seconds_sum"), 0);

  // The directory plug-in's registry, without a directory realm: nothing open, nothing down.
  EXPECT_EQ(metricValue(page, "qorauthd_directories"), 0);
  EXPECT_EQ(metricValue(page, "qorauthd_directory_connections",
                        {{"kind", "service"}, {"state", "idle"}}),
            0);
  EXPECT_EQ(metricValue(page, "qorauthd_directory_servers_down"), 0);
}

TEST_F(ServiceMetricsPage, ReloadsAndTheirFailuresAreCounted) {
  startService({"--no-watch"});
  MetricFamilies page = scrape();
  // The load at start counts as the first reload, so the totals awaited below are 2 and 3.
  EXPECT_EQ(metricValue(page, "qorauthd_configuration_reloads_total"), 1);
  EXPECT_EQ(metricValue(page, "qorauthd_configuration_reload_failures_total"), 0);
  EXPECT_EQ(metricValue(page, "qorauthd_configuration_last_reload_successful"), 1);
  const double loadedAt =
      metricValue(page, "qorauthd_configuration_last_reload_success_timestamp_seconds");
  EXPECT_GT(loadedAt, 1.6e9);

  std::ifstream in(service_.config);
  // The extra parentheses round the first iterator keep this from being parsed as a function
  // declaration.
  const std::string good((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The temporary stream is flushed and closed at the end of the statement, so the broken text is
  // on disk before the signal is sent.
  std::ofstream(service_.config) << "<qor-message><e tag=";
  service_.signal(SIGHUP);
  page = scrapeUntil([](const MetricFamilies& p) {
    return metricValue(p, "qorauthd_configuration_reloads_total") == 2;
  });
  EXPECT_EQ(metricValue(page, "qorauthd_configuration_reload_failures_total"), 1);
  EXPECT_EQ(metricValue(page, "qorauthd_configuration_last_reload_successful"), 0);
  EXPECT_EQ(metricValue(page, "qorauthd_configuration_last_reload_success_timestamp_seconds"),
            loadedAt);  // the configuration in service is still the one read at start

  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::ofstream(service_.config) << good;
  service_.signal(SIGHUP);
  page = scrapeUntil([](const MetricFamilies& p) {
    return metricValue(p, "qorauthd_configuration_reloads_total") == 3;
  });
  // The failure counter keeps its 1 after a good reload; only the gauge goes back to success.
  EXPECT_EQ(metricValue(page, "qorauthd_configuration_reload_failures_total"), 1);
  EXPECT_EQ(metricValue(page, "qorauthd_configuration_last_reload_successful"), 1);
  EXPECT_GT(metricValue(page, "qorauthd_configuration_last_reload_success_timestamp_seconds"),
            loadedAt);
}

TEST_F(ServiceMetricsPage, AnyLocalClientMayReadItAndOnlyWithGet) {
  startService();
  ASSERT_EQ(get("/v1/sid?name=jdoe").status, 200);
  const HttpResponse post = call("POST", "/metrics", "{}");
  EXPECT_EQ(post.status, 405) << post.body;
  EXPECT_EQ(post.headers.at("allow"), "GET");
  const HttpResponse query = get("/metrics?name=jdoe");
  EXPECT_EQ(query.status, 400) << query.body;
  EXPECT_NE(query.body.find("unknown field 'name'"), std::string::npos) << query.body;

  // The checks above need no special rights and have already run when this skips.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a client as uid 1000";
  const std::string setpriv = qor_test::findProgram("setpriv");
  if (setpriv.empty()) GTEST_SKIP() << "setpriv is not installed";
  qor_test::RunOptions options;
  options.unsetEnv = {"LD_PRELOAD"};
  // With -f curl exits non-zero for an HTTP status of 400 or more, so exit status 0 below also
  // means the page was served.
  const qor_test::ProcessResult user = qor_test::runProcess(
      {setpriv, "--reuid", "1000", "--regid", "100", "--clear-groups", "curl", "-s", "-f",
       "--unix-socket", service_.socket, "http://localhost/metrics"},
      options);
  ASSERT_EQ(user.status, 0) << user.describe();
  MetricFamilies page;
  std::string error;
  ASSERT_TRUE(parseMetricsPage(user.out, &page, &error)) << error;
  EXPECT_EQ(requests(page, "sid", "0"), 1);
}

}  // namespace
