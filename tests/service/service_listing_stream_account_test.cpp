// A directory listing larger than a batch through the service: its body goes out in chunks as
// the listing runs, the same bytes as qorauth in-process, for HTTP clients and for qorauth as
// the service's client; a failure after the first batch ends the body with the object that
// says the listing is not complete.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <nlohmann/json.hpp>
#include <regex>
#include <string>

#include "tests/service/service_fixture.h"
#include "tests/support/ldif_generator.h"
#include "tests/support/slapd_server.h"

namespace {

constexpr int kUsers = 1000;  // two pages of 500, four batches of 256

class ServiceListingStream : public ServiceTest {
 protected:
  void startWith(const std::string& sizeLimit) {
    // libldap looks up the host's own name: the fixture's hosts file answers it.
    const char* fixtures = std::getenv("QOR_FIXTURES");
    ASSERT_NE(fixtures, nullptr);
    setenv("NSS_WRAPPER_HOSTS", (std::string(fixtures) + "/hosts").c_str(), 1);
    qor_test::LdifOptions data;
    data.users = kUsers;
    qor_test::LdifGenerator ldif(data);
    qor_test::SlapdOptions options;
    options.ldif = ldif.ldif();
    options.sizeLimit = sizeLimit;
    slapd_ = std::make_unique<qor_test::SlapdServer>(options);
    slapd_->start();
    startService();
    const HttpResponse added =
        call("POST", "/v1/realms",
             "{\"name\": \"Corp\", \"directory\": \"" + slapd_->baseUrl() +
                 "\", \"number\": 0, \"login\": \"" + slapd_->readerDn() + "\", \"password\": \"" +
                 slapd_->readerPassword() + "\"}");
    std::smatch found;
    ASSERT_TRUE(std::regex_search(
        added.body, found,
        std::regex("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}")))
        << added.body;
    realm_ = found.str();
  }

  std::unique_ptr<qor_test::SlapdServer> slapd_;
  std::string realm_;
};

TEST_F(ServiceListingStream, ALargeListingGoesOutInChunksAsInProcess) {
  startWith("unlimited");
  const std::string expected = local({"--json", "users", "--realm", realm_, "--all-attrs"}).out;
  const nlohmann::json reply = nlohmann::json::parse(expected);
  ASSERT_GE(reply["answer"]["principals"].size(), static_cast<size_t>(kUsers));
  const HttpResponse http = get("/v1/users?realm=" + realm_ + "&allAttrs=true");
  EXPECT_EQ(200, http.status);
  EXPECT_EQ("chunked", http.headers.count("transfer-encoding") ? http.headers.at("transfer-encoding") : "");
  EXPECT_TRUE(expected == http.body) << http.body.size() << " bytes beside " << expected.size();

  const qor_test::ProcessResult json = client({"--json", "users", "--realm", realm_, "--all-attrs"});
  EXPECT_EQ(0, json.status) << json.err;
  EXPECT_TRUE(expected == json.out) << json.out.size() << " bytes beside " << expected.size();
  const qor_test::ProcessResult plain = client({"users", "--realm", realm_});
  EXPECT_EQ(0, plain.status) << plain.err;
  EXPECT_TRUE(local({"users", "--realm", realm_}).out == plain.out) << plain.out.size();
}

// slapd's size limit ends the user listing on its second page, after two batches went out.
TEST_F(ServiceListingStream, AFailureAfterTheFirstBatchEndsTheBodyAsQorauthEndsItsOutput) {
  startWith("700");
  const qor_test::ProcessResult expected = local({"--json", "users", "--realm", realm_});
  EXPECT_EQ(1, expected.status);
  const HttpResponse http = get("/v1/users?realm=" + realm_);
  EXPECT_EQ(200, http.status);  // sent before the listing failed
  EXPECT_TRUE(expected.out == http.body) << http.body.substr(0, 300);
  const nlohmann::json reply = nlohmann::json::parse(http.body, nullptr, false);
  ASSERT_FALSE(reply.is_discarded()) << http.body.substr(0, 300);
  EXPECT_EQ(false, reply.value("complete", true));
  EXPECT_NE(0, reply["result"].get<int>());
  EXPECT_GE(reply["answer"]["principals"].size(), 256u);

  const qor_test::ProcessResult json = client({"--json", "users", "--realm", realm_});
  EXPECT_EQ(1, json.status);
  EXPECT_TRUE(expected.out == json.out) << json.out.size() << " beside " << expected.out.size();
  const qor_test::ProcessResult plain = client({"users", "--realm", realm_});
  const qor_test::ProcessResult plainLocal = local({"users", "--realm", realm_});
  EXPECT_EQ(1, plain.status);
  EXPECT_TRUE(plainLocal.out == plain.out) << plain.out.size() << " beside " << plainLocal.out.size();
  EXPECT_NE(std::string::npos, plain.err.find("qorauth: error")) << plain.err;
}

}  // namespace
