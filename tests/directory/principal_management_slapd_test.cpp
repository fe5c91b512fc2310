// Users, groups, memberships and passwords changed in a directory realm, end to end: qorauth
// with the directory plug-in and the fixture's writer account against a real slapd, every
// change read back with ldapsearch as the root DN (the server's view, not the back end's).
#include <sodium.h>

#include <future>
#include <map>
#include <set>

#include "tests/directory/qorauth_directory.h"

namespace {

using namespace qorauth_directory;
using qor_test::DirectorySchema;
using qor_test::LdifGenerator;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

// One entry of ldapsearch's LDIF: attributes by lower-case name, base64 values decoded.
struct Ldif {
  std::string dn;
  std::map<std::string, std::vector<std::string>> values;
  const std::vector<std::string>& operator[](const std::string& lower) const {
    static const std::vector<std::string> kNone;
    auto found = values.find(lower);
    return found == values.end() ? kNone : found->second;
  }
};

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string base64Decoded(const std::string& text) {
  std::string out(text.size(), '\0');
  size_t length = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(&out[0]), out.size(), text.c_str(),
                        text.size(), nullptr, &length, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0) {
    ADD_FAILURE() << "bad base64 " << text;
  }
  out.resize(length);
  return out;
}

std::vector<Ldif> parseLdif(const std::string& text) {
  std::vector<Ldif> entries;
  std::stringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    const size_t colon = line.find(':');
    if (colon == std::string::npos || line[0] == '#') continue;
    const std::string name = lower(line.substr(0, colon));
    const bool encoded = colon + 1 < line.size() && line[colon + 1] == ':';
    std::string value = line.substr(colon + (encoded ? 2 : 1));
    if (!value.empty() && value[0] == ' ') value.erase(0, 1);
    if (encoded) value = base64Decoded(value);
    if (name == "dn") {
      entries.emplace_back();
      entries.back().dn = value;
    } else if (!entries.empty()) {
      entries.back().values[name].push_back(value);
    }
  }
  return entries;
}

class PrincipalManagementTest : public DirectoryTest {
 protected:
  void start(DirectorySchema schema, std::vector<std::string> overlays = {}) {
    qor_test::LdifOptions data;
    data.schema = schema;
    data.users = 6;
    data.groups = 3;
    data.groupsPerUser = 2;
    qor_test::SlapdOptions options;
    options.writer = true;
    options.overlays = std::move(overlays);
    startDirectory(data, options);
    realm_ = addRealm(slapd_->baseUrl(), slapd_->writerDn(), slapd_->writerPassword());
  }

  // ldapsearch as the root DN: every attribute, userPassword included, and entryCSN.
  std::vector<Ldif> search(const std::string& filter, const std::string& base = "",
                           const std::string& scope = "sub") {
    const qor_test::ProcessResult r = slapd_->runTool(
        "ldapsearch", {"-D", slapd_->rootDn(), "-w", slapd_->rootPassword(), "-LLL", "-o",
                       "ldif-wrap=no", "-b", base.empty() ? slapd_->suffix() : base, "-s", scope,
                       filter, "*", "entryCSN"});
    EXPECT_TRUE(r.status == 0 || r.status == 32) << r.describe();
    return parseLdif(r.out);
  }
  Ldif one(const std::string& filter) {
    std::vector<Ldif> found = search(filter);
    EXPECT_EQ(1u, found.size()) << filter;
    return found.empty() ? Ldif() : found.front();
  }
  Outcome ok(std::vector<std::string> args, const std::string& input = "") {
    args.insert(args.end(), {"--realm", realm_});
    Outcome r = run(args, input);
    EXPECT_EQ(0, r.status) << r.err;
    return r;
  }
  Outcome refused(std::vector<std::string> args, const std::string& input = "") {
    args.insert(args.end(), {"--realm", realm_});
    Outcome r = run(args, input);
    EXPECT_EQ(1, r.status) << r.out << r.err;
    return r;
  }
  bool authenticates(const std::string& name, const std::string& password) {
    const Outcome r =
        run({"authenticate", name, "--realm", realm_, "--password-stdin"}, password + "\n");
    return r.status == 0;
  }
  std::string dnOf(const std::string& attribute, const std::string& name,
                   const std::string& container) {
    return attribute + "=" + qor_test::escapeDnValue(name) + "," + container + "," +
           slapd_->suffix();
  }

  std::string realm_;
};

// A user's whole life in the two layouts of a non-AD server: added with a password, a
// description and an attribute, edited (attributes, password, rename), put into groups and
// taken out, removed — each step as the server holds it.
class UserLifecycleTest : public PrincipalManagementTest,
                          public ::testing::WithParamInterface<DirectorySchema> {};

TEST_P(UserLifecycleTest, AddEditRenameMembershipsAndRemoval) {
  start(GetParam());
  const bool bis = GetParam() == DirectorySchema::kRfc2307bis;
  ok({"user", "add", "alice", "--description", "first of all", "--attr", "mail=a@example.test",
      "--password-stdin"},
     "alice-secret-1\n");
  Ldif alice = one("(uid=alice)");
  EXPECT_EQ(dnOf("uid", "alice", "ou=people"), alice.dn);
  EXPECT_THAT(alice["objectclass"], Contains("posixAccount"));
  EXPECT_THAT(alice["description"], ElementsAre("first of all"));
  EXPECT_THAT(alice["mail"], ElementsAre("a@example.test"));
  EXPECT_THAT(alice["homedirectory"], ElementsAre("/home/alice"));
  // Above every id in use (the awkward users hold 15000 and up), and never stored in clear.
  ASSERT_EQ(1u, alice["uidnumber"].size());
  EXPECT_GT(std::stoul(alice["uidnumber"][0]), 15000u);
  ASSERT_EQ(1u, alice["userpassword"].size());
  EXPECT_THAT(alice["userpassword"][0], StartsWith("{"));
  EXPECT_TRUE(authenticates("alice", "alice-secret-1"));

  ok({"user", "edit", "alice", "--attr", "description=second", "--add-value",
      "mail=b@example.test", "--password-stdin"},
     "alice-secret-2\n");
  ok({"user", "edit", "alice", "--del-value", "mail=a@example.test"});
  alice = one("(uid=alice)");
  EXPECT_THAT(alice["description"], ElementsAre("second"));
  EXPECT_THAT(alice["mail"], ElementsAre("b@example.test"));
  EXPECT_TRUE(authenticates("alice", "alice-secret-2"));
  EXPECT_FALSE(authenticates("alice", "alice-secret-1"));

  // Memberships: a second add and a removal of an absent member change nothing and succeed.
  const std::string group = LdifGenerator::groupName(0);
  const std::string memberAttribute = bis ? "member" : "memberuid";
  ok({"group", "add-member", group, "alice"});
  ok({"group", "add-member", group, "alice"});
  Ldif g = one("(cn=" + group + ")");
  const std::string aliceValue = bis ? alice.dn : "alice";
  EXPECT_EQ(1, std::count(g[memberAttribute].begin(), g[memberAttribute].end(), aliceValue));

  // A rename moves the entry and the member values with it.
  ok({"user", "edit", "alice", "--new-name", "alicia"});
  EXPECT_THAT(search("(uid=alice)"), IsEmpty());
  const Ldif alicia = one("(uid=alicia)");
  EXPECT_EQ(dnOf("uid", "alicia", "ou=people"), alicia.dn);
  g = one("(cn=" + group + ")");
  EXPECT_THAT(g[memberAttribute], Contains(bis ? alicia.dn : "alicia"));
  EXPECT_THAT(g[memberAttribute], Not(Contains(aliceValue)));
  EXPECT_TRUE(authenticates("alicia", "alice-secret-2"));

  ok({"group", "del-member", group, "alicia"});
  ok({"group", "del-member", group, "alicia"});
  EXPECT_THAT(one("(cn=" + group + ")")[memberAttribute],
              Not(Contains(bis ? alicia.dn : "alicia")));

  // Removal takes the user out of every group that lists it.
  ok({"group", "add-member", LdifGenerator::groupName(1), "alicia"});
  ok({"user", "del", "alicia"});
  EXPECT_THAT(search("(uid=alicia)"), IsEmpty());
  EXPECT_THAT(search("(|(memberUid=alicia)(member=" + alicia.dn + "))"), IsEmpty());
  const Outcome gone = refused({"user", "edit", "alicia", "--attr", "description=x"});
  EXPECT_THAT(gone.err, HasSubstr("Cannot find principal alicia."));
}

INSTANTIATE_TEST_SUITE_P(Profiles, UserLifecycleTest,
                         ::testing::Values(DirectorySchema::kRfc2307,
                                           DirectorySchema::kRfc2307bis),
                         [](const auto& info) {
                           return std::string(qor_test::schemaName(info.param));
                         });

TEST_F(PrincipalManagementTest, GroupsNestAndLetGoOfRemovedGroupsInRfc2307bis) {
  start(DirectorySchema::kRfc2307bis);
  ok({"group", "add", "staff", "--description", "all of us"});
  Ldif staff = one("(cn=staff)");
  EXPECT_EQ(dnOf("cn", "staff", "ou=groups"), staff.dn);
  EXPECT_THAT(staff["objectclass"], Contains("groupOfNames"));
  ASSERT_EQ(1u, staff["gidnumber"].size());
  EXPECT_GT(std::stoul(staff["gidnumber"][0]), 25000u);
  ok({"group", "add", "admins"});
  ok({"group", "add-member", "staff", "admins"});
  ok({"group", "add-member", "admins", LdifGenerator::userName(1)});
  const Outcome token = run({"--json", "groups", "staff", "--realm", realm_});
  EXPECT_THAT(names(principal(token.reply, "staff")["memberGroups"]), ElementsAre("admins"));
  EXPECT_THAT(one("(cn=staff)")["member"], Contains(dnOf("cn", "admins", "ou=groups")));

  ok({"group", "del", "admins"});
  EXPECT_THAT(search("(cn=admins)"), IsEmpty());
  EXPECT_THAT(one("(cn=staff)")["member"], Not(Contains(dnOf("cn", "admins", "ou=groups"))));
  // A name taken is refused by name, whatever container holds it.
  const Outcome taken = refused({"group", "add", "staff"});
  EXPECT_THAT(taken.err, HasSubstr("exists already"));
}

// Active Directory's layout: cn=NAME,cn=Users, sAMAccountName, no POSIX ids, member DNs.
TEST_F(PrincipalManagementTest, ActiveDirectoryEntriesAndMembers) {
  start(DirectorySchema::kAd);
  ok({"user", "add", "carol", "--password-stdin"}, "carol-pw\n");
  ok({"group", "add", "pilots"});
  ok({"group", "add-member", "pilots", "carol"});
  const Ldif carol = one("(sAMAccountName=carol)");
  EXPECT_EQ(dnOf("cn", "carol", "cn=Users"), carol.dn);
  EXPECT_THAT(carol["objectclass"], Contains("user"));
  EXPECT_THAT(carol["uidnumber"], IsEmpty());
  EXPECT_THAT(search("(cn=next-*)"), IsEmpty());  // no id counter where there are no ids
  // slapd gives no objectSid, so the back end has no token for carol; the server takes the bind.
  EXPECT_EQ(0, slapd_->runTool("ldapwhoami", {"-D", carol.dn, "-w", "carol-pw"}).status);
  EXPECT_THAT(one("(sAMAccountName=pilots)")["member"], ElementsAre(carol.dn));
  ok({"user", "del", "carol"});
  EXPECT_THAT(one("(sAMAccountName=pilots)")["member"], IsEmpty());
}

TEST_F(PrincipalManagementTest, AReadOnlyLoginGetsInsufficientAccess) {
  start(DirectorySchema::kRfc2307);
  realm_ = addRealm(slapd_->baseUrl(), slapd_->readerDn(), slapd_->readerPassword(), "Reader");
  const std::string user = LdifGenerator::userName(2);
  int other = 0;  // a group that user 2 is not in
  while (std::count(data_->groupsOfUser(2).begin(), data_->groupsOfUser(2).end(), other)) ++other;
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"group", "add", "readers"},
        std::vector<std::string>{"user", "edit", user, "--attr", "description=x"},
        std::vector<std::string>{"group", "add-member", LdifGenerator::groupName(other), user},
        std::vector<std::string>{"user", "del", user}}) {
    const Outcome r = refused(args);
    EXPECT_THAT(r.err, HasSubstr("insufficient access")) << args[0] << " " << args[1];
    EXPECT_THAT(r.err, HasSubstr(slapd_->readerDn()));
  }
  EXPECT_EQ(1u, search("(uid=" + user + ")").size());
}

// Names and descriptions with every character that a DN must escape make exactly the entry
// asked for: its DN escaped as RFC 4514 says, its name and description as given. Such a name
// makes no home directory, so each is given one.
TEST_F(PrincipalManagementTest, NamesThatNeedDnEscapingMakeExactlyTheEntryAskedFor) {
  start(DirectorySchema::kRfc2307);
  const std::vector<std::string> awkward = {
      "comma,name", "plus+name", "quote\"name", "back\\slash", "<angle>", "semi;colon",
      "#pound",      " space",    "eq=uals"};
  for (const std::string& name : awkward) {
    ok({"user", "add", name, "--description", name + " (" + name + ")", "--attr",
        "homeDirectory=/home/awkward", "--password-stdin"},
       "pw-" + name + "\n");
    const std::vector<Ldif> found =
        search("(objectClass=*)", dnOf("uid", name, "ou=people"), "base");
    ASSERT_EQ(1u, found.size()) << name;
    EXPECT_THAT(found[0]["uid"], ElementsAre(name));
    EXPECT_THAT(found[0]["description"], ElementsAre(name + " (" + name + ")"));
    EXPECT_TRUE(authenticates(name, "pw-" + name)) << name;
  }
  ok({"group", "add", "odd,group+"});
  ok({"group", "add-member", "odd,group+", "comma,name"});
  EXPECT_THAT(one("(cn=odd,group+)")["memberuid"], ElementsAre("comma,name"));
  ok({"user", "del", "comma,name"});
  EXPECT_THAT(one("(cn=odd,group+)")["memberuid"], IsEmpty());
  EXPECT_EQ(awkward.size() - 1, search("(description=*)", "ou=people," + slapd_->suffix()).size());
}

TEST_F(PrincipalManagementTest, EmptyNamesAndForeignMembersAreRefusedWithClearErrors) {
  start(DirectorySchema::kRfc2307);
  const Outcome empty = run({"group", "add", "", "--realm", realm_});
  EXPECT_EQ(2, empty.status) << empty.err;
  const Outcome foreign =
      refused({"group", "add-member", LdifGenerator::groupName(0), "root@system"});
  EXPECT_THAT(foreign.err, HasSubstr("own directory"));
  const Outcome secret = refused({"user", "edit", LdifGenerator::userName(0), "--attr",
                                  "userPassword=clear"});
  EXPECT_THAT(secret.err, HasSubstr("passwords are set with the password"));
  // A name beyond plain ASCII makes no home directory (homeDirectory is ASCII only): one is
  // asked for, and with it the user is added.
  const Outcome home = refused({"user", "add", "jos\xc3\xa9", "--password-stdin"}, "pw\n");
  EXPECT_THAT(home.err, HasSubstr("give one with --attr homeDirectory=PATH"));
  ok({"user", "add", "jos\xc3\xa9", "--attr", "homeDirectory=/home/jose", "--password-stdin"},
     "pw\n");
  EXPECT_THAT(one("(uid=jos\\c3\\a9)")["homedirectory"], ElementsAre("/home/jose"));
}

// Many more adders than cores, each its own qorauth process and all at once, end with as many
// distinct POSIX ids as users: with a unique constraint on the server (its refusal makes the
// loser retry) and without one, where only the id counter's atomic step can keep two adders
// apart (a check after the add does not settle every interleaving).
class ConcurrentAddTest : public PrincipalManagementTest,
                          public ::testing::WithParamInterface<bool> {};

TEST_P(ConcurrentAddTest, ManyProcessesAtOnceGetDistinctIds) {
  start(DirectorySchema::kRfc2307,
        GetParam() ? std::vector<std::string>{"unique"} : std::vector<std::string>{});
  constexpr int kAdders = 60;
  // One thread per process, so that all of them run at once. runProcess may run in several
  // threads here: its pipes are close-on-exec and it waits for its own child by process id.
  auto adder = [&](int i) {
    std::vector<std::string> argv = {QORAUTH_BINARY, "--config", config_, "user", "add",
                                     "racer" + std::to_string(i), "--realm", realm_,
                                     "--password-stdin"};
    qor_test::RunOptions options;
    options.input = "racer-pw\n";
    options.env = env_;
    // In the sanitizer build, LeakSanitizer's tracer now and then dies of SIGSEGV in one of
    // many processes exiting at once on a busy machine; the leak check of qorauth is the other
    // tests' to make, this one counts ids.
    options.env.push_back("ASAN_OPTIONS=detect_leaks=0:abort_on_error=1");
    options.timeoutMs = 60000;
    return qor_test::runProcess(argv, options);
  };
  std::vector<std::future<qor_test::ProcessResult>> adders;
  for (int i = 0; i < kAdders; ++i) adders.push_back(std::async(std::launch::async, adder, i));
  std::vector<std::string> failures;
  for (auto& a : adders) {
    const qor_test::ProcessResult r = a.get();
    if (r.status != 0) failures.push_back(r.describe());
  }
  EXPECT_THAT(failures, IsEmpty());
  std::map<std::string, std::vector<std::string>> holders;  // uidNumber -> users
  for (const Ldif& e : search("(uid=racer*)", "ou=people," + slapd_->suffix())) {
    ASSERT_EQ(1u, e["uidnumber"].size()) << e.dn;
    holders[e["uidnumber"][0]].push_back(e.dn);
  }
  size_t users = 0;
  for (const auto& h : holders) {
    users += h.second.size();
    EXPECT_EQ(1u, h.second.size()) << "uidNumber " << h.first << " held " << h.second.size()
                                   << " times";
  }
  EXPECT_EQ(static_cast<size_t>(kAdders), users);
}

INSTANTIATE_TEST_SUITE_P(UniqueConstraint, ConcurrentAddTest, ::testing::Bool(),
                         [](const auto& info) {
                           return std::string(info.param ? "ServerChecks" : "BackEndChecks");
                         });

}  // namespace
