// /metrics as a scraper reads it: the Prometheus client's parser takes the page, label values
// come back as they went in whatever bytes they hold, the directory's servers are shown only to
// a client that may read realms, and no run of odd results grows the page without bound.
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

// A link wired to a registry that reports what the test gives it.
class FixedLink : public DirectoryRegistryLink {
 public:
  explicit FixedLink(std::vector<DirectoryConnectionCount> states) : states_(std::move(states)) {}
  std::vector<DirectoryConnectionCount> connectionStates() const override { return states_; }

 private:
  std::vector<DirectoryConnectionCount> states_;
};

// A configuration whose grants give right 13 (list realms) to the group root (gid 0) alone.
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
    const RequestServices services{*store_, log, metrics_, link};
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
  const std::vector<std::string> servers = {
      "ldap://dir.example.test:389", "ldap://a\"b\\c\nd", "ldap://t\xC3\xA9st",
      std::string("ldap://bad\xFF\xC3", 12), "ldap://{x=\"1\"},y"};
  std::vector<DirectoryConnectionCount> states;
  for (size_t i = 0; i < servers.size(); ++i) states.push_back({servers[i], "idle", i + 1});
  states.push_back({servers[0], "down", 7});
  const FixedLink link(states);
  const MetricFamilies page = scrape(link, 0, 0);
  ASSERT_EQ(page.count("qorauthd_directory_connections"), 1u);
  const MetricFamily& directory = page.at("qorauthd_directory_connections");
  EXPECT_EQ(directory.type, "gauge");
  ASSERT_EQ(directory.samples.size(), states.size());
  for (size_t i = 0; i < states.size(); ++i) {
    std::string expected = states[i].server;
    if (i == 3) expected = "ldap://bad\xEF\xBF\xBD\xEF\xBF\xBD";  // not UTF-8: replaced
    EXPECT_EQ(directory.samples[i].labels.at("server"), expected) << i;
    EXPECT_EQ(directory.samples[i].labels.at("state"), states[i].state) << i;
    EXPECT_EQ(directory.samples[i].value, static_cast<double>(states[i].connections)) << i;
  }
}

TEST_F(MetricsPage, DirectoryServersOnlyForAClientThatMayReadRealms) {
  const FixedLink link({{"ldap://dir.example.test", "busy", 2}});
  struct Case {
    const char* who;
    uid_t uid;
    gid_t gid;
    bool seesServers;
  } cases[] = {
      {"root", 0, 0, true},
      {"a uid without a grant", 12345, 12345, false},
      {"a uid of the granted group", 12345, 0, true},
  };
  for (const Case& c : cases) {
    const MetricFamilies page = scrape(link, c.uid, c.gid);
    // Every client sees the service's own counts, and every family, samples or not.
    EXPECT_EQ(page.count("qorauthd_requests"), 1u) << c.who;
    EXPECT_EQ(page.count("qorauthd_connections_open"), 1u) << c.who;
    ASSERT_EQ(page.count("qorauthd_directory_connections"), 1u) << c.who;
    EXPECT_EQ(page.at("qorauthd_directory_connections").samples.size(), c.seesServers ? 1u : 0u)
        << c.who;
  }
  // Each scrape is a request like any other, and counted once it is answered.
  const MetricFamilies page = scrape(link, 0, 0);
  EXPECT_EQ(metricValue(page, "qorauthd_requests_total", {{"command", "metrics"}, {"result", "0"}}),
            3.0);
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
