// /metrics as a scraper reads it: the Prometheus client's parser takes the page, label values
// come back as they went in whatever bytes they hold, the directory registry's counts are what
// the registry gave (every family there, without samples, while none is wired), every client
// sees the same page, and no run of odd results grows the page without bound.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "host/config_setup.h"
#include "service/configuration_store.h"
#include "service/request_handler.h"
#include "tests/service/metrics_parser.h"

namespace {

using Labels = std::map<std::string, std::string>;

// A link wired to a registry that reports what the test gives it.
class FixedLink : public DirectoryRegistryLink {
 public:
  explicit FixedLink(DirectoryCounts counts) : counts_(counts) {}
  DirectoryCounts counts() const override { return counts_; }

 private:
  DirectoryCounts counts_;
};

// A configuration of its own, whose grants give right 13 (list realms) to the group root
// (gid 0) alone.
class MetricsPage : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "qor-metrics-XXXXXX").string();
    ASSERT_NE(mkdtemp(&pattern[0]), nullptr);
    folder_ = pattern;
    const std::string path = folder_ + "/agent.xml";
    HostConfiguration loaded;
    std::string error;
    ASSERT_EQ(setUpConfiguration(path, &loaded, &error), 0) << error;
    std::ifstream in(path);
    std::string xml((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string section = "<e tag=\"1307\">";
    ASSERT_NE(xml.find(section), std::string::npos);
    xml.insert(xml.find(section) + section.size(),
               "<e tag=\"1200\"><e tag=\"1201\"><e tag=\"1203\" type=\"string\">root</e>"
               "<e tag=\"1204\" type=\"int\">13</e></e></e>");
    std::ofstream(path) << xml;
    store_ = std::make_unique<ConfigurationStore>(path);
    ASSERT_EQ(store_->reload(&error), 0) << error;
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }

  // The page as the client uid/gid gets it, parsed.
  MetricFamilies scrape(const DirectoryRegistryLink& link, uid_t uid, gid_t gid) {
    const RequestLog log(false);
    std::string stateError;
    const std::unique_ptr<StateFolder> state = StateFolder::open(folder_ + "/state", &stateError);
    EXPECT_TRUE(state) << stateError;
    const RequestServices services{*store_, log, metrics_, link, *state};
    ServiceRequest request;
    request.peer = {1, uid, gid};
    request.method = "GET";
    request.target = "/metrics";
    const ServiceReply reply = handleRequest(request, services);
    EXPECT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.contentType, "text/plain; version=0.0.4; charset=utf-8");
    MetricFamilies families;
    std::string error;
    EXPECT_TRUE(parseMetricsPage(reply.body, &families, &error)) << error << "\n" << reply.body;
    return families;
  }

  std::string folder_;
  std::unique_ptr<ConfigurationStore> store_;
  ServiceMetrics metrics_;
};

TEST_F(MetricsPage, LabelValuesComeBackAsTheyWentInWhateverTheyHold) {
  const std::vector<std::pair<std::string, std::string>> commands = {
      {"sid", "sid"},
      {"a\"b\\c\nd", "a\"b\\c\nd"},
      {"t\xC3\xA9st", "t\xC3\xA9st"},
      {std::string("bad\xFF\xC3", 5), "bad\xEF\xBF\xBD\xEF\xBF\xBD"},  // not UTF-8: replaced
      {"{x=\"1\"},y", "{x=\"1\"},y"},
  };
  for (const auto& c : commands) {
    metrics_.requestAnswered(c.first, 0, std::chrono::microseconds(5));
  }
  const MetricFamilies page = scrape(DirectoryRegistryLink(), 0, 0);
  for (const auto& c : commands) {
    EXPECT_EQ(metricValue(page, "qorauthd_requests_total", {{"command", c.second}, {"result", "0"}}),
              1.0)
        << c.second;
  }
}

TEST_F(MetricsPage, DirectoryCountsAreTheRegistrysForEveryClient) {
  DirectoryCounts counts;
  counts.known = true;
  counts.directories = 2;
  counts.serviceIdle = 3;
  counts.serviceInUse = 4;
  counts.bindIdle = 5;
  counts.bindInUse = 6;
  counts.waiting = 7;
  counts.serversDown = 1;
  const FixedLink link(counts);
  struct Client {
    const char* who;
    uid_t uid;
    gid_t gid;
  } clients[] = {{"root", 0, 0}, {"a uid without a grant", 12345, 12345}};
  for (const Client& c : clients) {
    const MetricFamilies page = scrape(link, c.uid, c.gid);
    EXPECT_EQ(metricValue(page, "qorauthd_directories"), 2) << c.who;
    const std::vector<std::pair<Labels, double>> connections = {
        {{{"kind", "service"}, {"state", "idle"}}, 3},
        {{{"kind", "service"}, {"state", "in_use"}}, 4},
        {{{"kind", "bind"}, {"state", "idle"}}, 5},
        {{{"kind", "bind"}, {"state", "in_use"}}, 6}};
    for (const auto& series : connections) {
      EXPECT_EQ(metricValue(page, "qorauthd_directory_connections", series.first), series.second)
          << c.who;
    }
    EXPECT_EQ(metricValue(page, "qorauthd_directory_requests_waiting"), 7) << c.who;
    EXPECT_EQ(metricValue(page, "qorauthd_directory_servers_down"), 1) << c.who;
  }
  // Nothing wired: the same families, without samples.
  const MetricFamilies unwired = scrape(DirectoryRegistryLink(), 0, 0);
  for (const char* family : {"qorauthd_directories", "qorauthd_directory_connections",
                             "qorauthd_directory_requests_waiting",
                             "qorauthd_directory_servers_down"}) {
    ASSERT_EQ(unwired.count(family), 1u) << family;
    EXPECT_TRUE(unwired.at(family).samples.empty()) << family;
  }
  // Each scrape is a request like any other, and counted once it is answered.
  EXPECT_EQ(metricValue(unwired, "qorauthd_requests_total", {{"command", "metrics"}, {"result", "0"}}),
            2.0);
}

TEST_F(MetricsPage, OddResultsDoNotGrowThePageWithoutBound) {
  for (int result = 0; result < 2000; ++result) {
    metrics_.requestAnswered("sid", -result, std::chrono::microseconds(result));
  }
  const ServiceMetrics::Requests requests = metrics_.requests();
  EXPECT_LE(requests.byCommandAndResult.size(), ServiceMetrics::kMaxRequestSeries + 1);
  uint64_t counted = 0;
  for (const auto& series : requests.byCommandAndResult) counted += series.second;
  EXPECT_EQ(counted, 2000u);
  EXPECT_EQ(requests.count, 2000u);
  EXPECT_GT(requests.byCommandAndResult.at({"sid", "other"}), 0u);
}

}  // namespace
