// What the directory benchmarks share: a private slapd loaded with generated data
// (tests/support/slapd_server.h, tests/support/ldif_generator.h), a configuration of their own
// with a realm of that directory, and the raw tools (ldapsearch, ldapwhoami) bound the way the
// back end binds. Each side of a case runs as whole processes, one set per iteration.
//
// Passwords reach the tools through files of the scratch folder (-y), never the command line.
// Not safe for concurrent use.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/ldif_generator.h"
#include "tests/support/slapd_server.h"

namespace directory_bench {

using qor_test::DirectorySchema;
using qor_test::ProcessResult;
using qor_test::RunOptions;

// QOR_BENCH_DIRECTORY_SCHEMA=rfc2307bis|ad picks another profile than rfc2307.
inline DirectorySchema schemaFromEnvironment() {
  const char* text = std::getenv("QOR_BENCH_DIRECTORY_SCHEMA");
  const std::string name = text != nullptr ? text : "";
  if (name == "rfc2307bis") return DirectorySchema::kRfc2307bis;
  if (name == "ad") return DirectorySchema::kAd;
  return DirectorySchema::kRfc2307;
}

// A run whose output is counted and dropped, as both sides of a case are run.
inline RunOptions counted() {
  RunOptions o;
  o.keepOutput = false;
  o.timeoutMs = 120000;
  o.unsetEnv = {"LD_PRELOAD"};
  return o;
}

inline RunOptions kept(int timeoutMs) {
  RunOptions o = counted();
  o.keepOutput = true;
  o.timeoutMs = timeoutMs;
  return o;
}

// What a failed process said: its error line, else the start of its output.
inline std::string said(const ProcessResult& r) {
  std::string text = r.err.empty() ? r.out.substr(0, 300) : r.err;
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return (r.timedOut ? "timed out: " : "exit " + std::to_string(r.status) + ": ") + text;
}

// A slapd with generated data and, once addRealm() succeeded, a qorauth configuration that
// holds a realm of it. The destructor stops slapd and removes the scratch folder.
class BenchDirectory {
 public:
  // Throws qor_test::SlapdError when slapd does not start.
  explicit BenchDirectory(const qor_test::LdifOptions& data)
      : data_(std::make_unique<qor_test::LdifGenerator>(data)) {
    char pattern[] = "/tmp/qor-bench-directory-XXXXXX";
    if (mkdtemp(pattern) != nullptr) scratch_ = pattern;
    qor_test::SlapdOptions server;
    server.schema = data.schema;
    server.ldif = data_->ldif();
    server.startTimeoutMs = 180000;  // 100,000 users take seconds to load
    slapd_ = std::make_unique<qor_test::SlapdServer>(server);
    slapd_->start();
    readerPasswordFile_ = secretFile("reader.pw", slapd_->readerPassword());
  }
  ~BenchDirectory() {
    slapd_.reset();  // stops slapd before the folder of the configuration goes
    if (!scratch_.empty()) {
      std::error_code ignored;
      std::filesystem::remove_all(scratch_, ignored);
    }
  }
  BenchDirectory(const BenchDirectory&) = delete;
  BenchDirectory& operator=(const BenchDirectory&) = delete;

  const qor_test::LdifGenerator& data() const { return *data_; }
  const qor_test::SlapdServer& slapd() const { return *slapd_; }
  const std::string& realmId() const { return realmId_; }
  // The bench's scratch folder (empty when none could be made).
  const std::string& folder() const { return scratch_; }
  // The qorauth configuration that holds the realm (and, beside it, its protected storage).
  std::string configPath() const { return scratch_ + "/agent.xml"; }

  // Adds the realm (its id in realmId()); empty on success, else why it could not be added.
  std::string addRealm() {
    if (::access(QORAUTH_BINARY, X_OK) != 0) return std::string(QORAUTH_BINARY) + " is not built";
    if (scratch_.empty()) return "no scratch folder";
    RunOptions add = kept(20000);
    add.input = slapd_->readerPassword() + "\n";
    const ProcessResult r = qor_test::runProcess(
        qorauth({"realms", "add", "--name", "Bench", "--directory", slapd_->baseUrl(), "--number",
                 "0", "--login", slapd_->readerDn(), "--password-stdin"}),
        add);
    if (r.status != 0) return "realms add failed: " + said(r);
    std::smatch id;
    static const std::regex kGuid(
        "[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}");
    if (!std::regex_search(r.out, id, kGuid)) return "realms add printed no realm id: " + r.out;
    realmId_ = id.str();
    return "";
  }

  // qorauth with this configuration.
  std::vector<std::string> qorauth(std::vector<std::string> args) const {
    args.insert(args.begin(), {QORAUTH_BINARY, "--config", configPath()});
    return args;
  }

  // ldapsearch bound as the service account, paged as the back end pages when `pageSize` > 0,
  // asking for `attributes` (none: every user attribute).
  std::vector<std::string> ldapsearch(const std::string& base, const std::string& filter,
                                      int pageSize = 0,
                                      const std::vector<std::string>& attributes = {}) const {
    std::vector<std::string> argv = {
        "ldapsearch",        "-x", "-LLL", "-H", slapd_->url(), "-D", slapd_->readerDn(), "-y",
        readerPasswordFile_, "-b", base};
    if (pageSize > 0) {
      argv.push_back("-E");
      argv.push_back("pr=" + std::to_string(pageSize) + "/noprompt");
    }
    argv.push_back(filter);
    argv.insert(argv.end(), attributes.begin(), attributes.end());
    return argv;
  }

  // ldapwhoami: a simple bind as `dn` with the password in `passwordFile`.
  std::vector<std::string> ldapwhoami(const std::string& dn,
                                      const std::string& passwordFile) const {
    return {"ldapwhoami", "-x", "-H", slapd_->url(), "-D", dn, "-y", passwordFile};
  }

  // A file of the scratch folder (mode 0600) that holds `secret` alone, as -y reads it.
  std::string secretFile(const std::string& name, const std::string& secret) const {
    const std::string path = scratch_ + "/" + name;
    {
      std::ofstream file(path, std::ios::binary | std::ios::trunc);
      file << secret;
    }
    ::chmod(path.c_str(), 0600);
    return path;
  }

 private:
  std::unique_ptr<qor_test::LdifGenerator> data_;
  std::unique_ptr<qor_test::SlapdServer> slapd_;
  std::string scratch_;
  std::string readerPasswordFile_;
  std::string realmId_;
};

}  // namespace directory_bench
