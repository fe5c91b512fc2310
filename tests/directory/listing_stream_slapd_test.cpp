// A listing larger than a batch through qorauth against a real slapd: every principal once,
// and a failure after principals were written ends the output explicitly (the principals so
// far, "complete": false, the error; exit 1), plain and JSON.
#include <cstdio>
#include <fstream>
#include <set>
#include <string>

#include "tests/directory/qorauth_directory.h"

namespace {

using qorauth_directory::json;
using qorauth_directory::Outcome;
using qorauth_directory::principalNames;

constexpr int kUsers = 1000;  // two pages of 500, four batches of 256

class ListingStreamTest : public qorauth_directory::DirectoryTest {
 protected:
  void start(const std::string& sizeLimit) {
    qor_test::LdifOptions data;
    data.users = kUsers;
    qor_test::SlapdOptions options;
    options.sizeLimit = sizeLimit;
    startDirectory(data, options);
    realm_ = addRealmForSlapd();
  }

  // Whether the reply passes host/reply.schema.json (through python's jsonschema).
  bool schemaValid(const std::string& reply) {
    const std::string file = (folder_ / "reply.json").string();
    std::ofstream(file) << reply;
    const std::string check =
        "import json,sys,jsonschema; jsonschema.validate(json.load(open(sys.argv[1])), "
        "json.load(open(sys.argv[2])))";
    const qor_test::ProcessResult r =
        qor_test::runProcess({"/usr/bin/python3", "-c", check, file, QOR_REPLY_SCHEMA}, {});
    EXPECT_EQ(0, r.status) << r.err;
    return r.status == 0;
  }

  std::string realm_;
};

TEST_F(ListingStreamTest, ALargeListingHasEveryPrincipalOnceAndIsComplete) {
  start("unlimited");
  const Outcome r = runJson({"users", "--realm", realm_});
  ASSERT_EQ(0, r.status) << r.err;
  const std::vector<std::string> listed = principalNames(r.reply);
  const std::set<std::string> distinct(listed.begin(), listed.end());
  EXPECT_EQ(listed.size(), distinct.size()) << "a principal came twice";
  for (int i = 0; i < kUsers; ++i) EXPECT_EQ(1u, distinct.count(qor_test::LdifGenerator::userName(i)));
  EXPECT_FALSE(r.reply.contains("complete"));
  EXPECT_TRUE(schemaValid(r.out));
}

// slapd's size limit ends the listing on its second page, after two batches were written.
TEST_F(ListingStreamTest, AFailureAfterTheFirstBatchKeepsWhatWasWrittenAndSaysSo) {
  start("700");
  const Outcome j = runJson({"users", "--realm", realm_, "--all-attrs"});
  EXPECT_EQ(1, j.status) << j.err;
  const std::vector<std::string> listed = principalNames(j.reply);
  EXPECT_GE(listed.size(), 256u);
  EXPECT_LT(listed.size(), static_cast<size_t>(kUsers));
  EXPECT_EQ(listed.size(), std::set<std::string>(listed.begin(), listed.end()).size());
  EXPECT_EQ(false, j.reply.value("complete", true));
  EXPECT_NE(0, j.reply["result"].get<int>());
  EXPECT_THAT(j.reply["message"].get<std::string>(), ::testing::HasSubstr("limit"));
  EXPECT_THAT(j.err, ::testing::HasSubstr("qorauth: error"));
  EXPECT_TRUE(schemaValid(j.out));
  // Keys in sorted order: the result is the object's last word.
  EXPECT_LT(j.out.rfind("\"complete\""), j.out.rfind("\"message\""));
  EXPECT_LT(j.out.rfind("\"message\""), j.out.rfind("\"result\""));

  const Outcome plain = run({"users", "--realm", realm_});
  EXPECT_EQ(1, plain.status);
  EXPECT_THAT(plain.out, ::testing::HasSubstr(qor_test::LdifGenerator::userName(0) + "\n"));
  EXPECT_THAT(plain.err, ::testing::HasSubstr("qorauth: error"));
  EXPECT_THAT(plain.err, ::testing::HasSubstr("limit"));
}

}  // namespace
