// What the end-to-end directory tests share: a slapd of the fixture (tests/support/slapd_server.h)
// with generated data, a configuration folder of the test's own, and qorauth run against both as
// a whole process with a time bound. qorauth sees the fixture accounts through nss_wrapper (and
// pam_wrapper where a test asks for the system realm's passwords), never the machine's.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/ldif_generator.h"
#include "tests/support/slapd_server.h"

namespace qorauth_directory {

using nlohmann::json;

// NAME=VALUE entries joined with "|" by CMake.
inline std::vector<std::string> splitEnv(const std::string& joined) {
  std::vector<std::string> entries;
  std::stringstream in(joined);
  std::string entry;
  while (std::getline(in, entry, '|')) {
    if (!entry.empty()) entries.push_back(entry);
  }
  return entries;
}

struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
  double seconds = 0;
  long maxRssKb = 0;  // qorauth's peak resident memory
  json reply;  // with --json
};

class DirectoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "qorauth-directory-XXXXXX").string();
    ASSERT_NE(mkdtemp(&pattern[0]), nullptr);
    folder_ = pattern;
    config_ = (folder_ / "agent.xml").string();
    env_ = splitEnv(QOR_NSS_ENV);
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }

  // A slapd with the generator's data and the awkward entries; the data stays readable in
  // data_ and the server in slapd_.
  void startDirectory(qor_test::LdifOptions data, qor_test::SlapdOptions options = {}) {
    data_ = std::make_unique<qor_test::LdifGenerator>(data);
    options.schema = data.schema;
    options.ldif = data_->ldif() + qor_test::awkwardLdif(*data_);
    slapd_ = std::make_unique<qor_test::SlapdServer>(options);
    slapd_->start();
  }

  // qorauth with this test's configuration, environment and a bound.
  Outcome run(std::vector<std::string> args, const std::string& input = "",
              const std::vector<std::string>& extraEnv = {}, int timeoutMs = 20000) {
    std::vector<std::string> argv = {QORAUTH_BINARY, "--config", config_};
    argv.insert(argv.end(), args.begin(), args.end());
    qor_test::RunOptions options;
    options.input = input;
    options.env = env_;
    options.env.insert(options.env.end(), extraEnv.begin(), extraEnv.end());
    options.timeoutMs = timeoutMs;
    const auto start = std::chrono::steady_clock::now();
    const qor_test::ProcessResult r = qor_test::runProcess(argv, options);
    Outcome result;
    result.seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    result.status = r.timedOut ? -2 : r.status;
    result.out = r.out;
    result.err = r.err;
    result.maxRssKb = r.maxRssKb;
    if (!args.empty() && args.front() == "--json") {
      result.reply = json::parse(r.out, nullptr, false);
      EXPECT_FALSE(result.reply.is_discarded()) << "not JSON: " << r.out << r.err;
    }
    return result;
  }
  Outcome runJson(std::vector<std::string> args, const std::string& input = "",
                  const std::vector<std::string>& extraEnv = {}) {
    args.insert(args.begin(), "--json");
    return run(args, input, extraEnv);
  }

  // Adds a directory realm; its id.
  std::string addRealm(const std::string& directory, const std::string& login,
                       const std::string& password, const std::string& name = "Corp",
                       int number = 0) {
    std::vector<std::string> args = {
        "realms",          "add",     "--name",   name,
        "--directory",     directory, "--number", std::to_string(number),
        "--password-stdin"};
    if (!login.empty()) args.insert(args.end(), {"--login", login});
    const Outcome r = run(args, password + "\n");
    EXPECT_EQ(0, r.status) << r.err;
    std::string id = r.out;
    while (!id.empty() && (id.back() == '\n' || id.back() == '\r')) id.pop_back();
    return id;
  }
  std::string addRealmForSlapd() {
    return addRealm(slapd_->baseUrl(), slapd_->readerDn(), slapd_->readerPassword());
  }

  std::filesystem::path folder_;
  std::string config_;
  std::vector<std::string> env_;
  std::unique_ptr<qor_test::LdifGenerator> data_;
  std::unique_ptr<qor_test::SlapdServer> slapd_;
};

inline std::vector<std::string> names(const json& list) {
  std::vector<std::string> result;
  for (const json& n : list) result.push_back(n.at("name").get<std::string>());
  return result;
}

// The names of the principals of a users/groups reply.
inline std::vector<std::string> principalNames(const json& reply) {
  std::vector<std::string> result;
  for (const json& p : reply["answer"]["principals"]) result.push_back(p["name"]["name"]);
  return result;
}

// The principal of that name in a users/groups reply, or null.
inline json principal(const json& reply, const std::string& name) {
  for (const json& p : reply["answer"]["principals"]) {
    if (p["name"]["name"] == name) return p;
  }
  return json();
}

}  // namespace qorauth_directory
