// The way between qorauth's command line and the service's resources: a command line becomes an
// HTTP request (host/api_request.h), which the service reads back into the same words
// (service/api_routes.h); what arrives must be the request that was typed, whatever its texts
// hold. And what fits no resource is refused with the status that says why.
#include <gtest/gtest.h>

#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "host/api_request.h"
#include "host/command_line.h"
#include "service/api_routes.h"
#include "service/request_options.h"
#include "service/request_fields.h"

namespace {

// Every field of the options, so that two requests compare as texts.
std::string describe(const Options& o) {
  // Puts present texts in brackets, so a present empty text prints as [] and an absent one as -,
  // and leading or trailing spaces show in a failure. Tests that compare by this text see just
  // what is printed here: a field added to Options but not to this function can get lost on the
  // way without any of them failing.
  std::ostringstream s;
  auto opt = [&s](const char* n, const auto& v) {
    s << n << "=" << (v.isPresent() ? "[" + std::string(v.get()) + "]" : "-") << " ";
  };
  s << "command=" << static_cast<int>(o.command) << " name=[" << o.name << "] ";
  opt("domain", o.domain);
  s << "realm=" << o.realmId.toString() << " given=" << o.realmGiven << " sid=" << o.sid.toString()
    << " match=" << o.match << "[" << o.matchAttribute << "][" << o.matchPattern << "] sel="
    << static_cast<int>(o.attributeSelection) << " attrs=";
  for (const auto& a : o.attributes) s << "[" << a << "]";
  s << " names=";
  for (const auto& n : o.names) s << "[" << n.name.get() << "@" << n.realmId.toString() << "]";
  s << " members=";
  for (const auto& n : o.members) s << "[" << n.name.get() << "@" << n.realmId.toString() << "]";
  s << " change=" << o.realmToChange.toString() << " ";
  opt("realmName", o.realmName);
  opt("directory", o.directory);
  // The number is an integer, so it can't go through opt, which builds a std::string from the
  // value. A present 0 prints as number=0 and an absent one as number=-, which keeps "--number 0"
  // apart from no --number at all.
  s << "number=" << (o.directoryNumber.isPresent() ? std::to_string(o.directoryNumber.get()) : "-")
    << " ";
  opt("login", o.login);
  opt("newName", o.newName);
  s << "changes=";
  // Changes and their values print in the order they are held, so two requests with the same
  // changes in another order count as different.
  for (const auto& c : o.attributeChanges) {
    s << "{" << c.op << " " << c.attribute;
    for (const auto& v : c.values) s << " [" << v << "]";
    s << "}";
  }
  // Whether a password is needed is worked out from the options, not read from a field, so it also
  // checks that both sides lead to the same decision.
  s << " needsPassword=" << commandNeedsPassword(o) << " reset=" << o.reset;
  return s.str();
}

// Uses EXPECT because gtest's ASSERT macros can't stand in a function that returns a value. After
// a failed parse the test goes on with whatever the options hold by then.
Options parsed(std::vector<std::string> words) {
  Options o;
  std::string error;
  EXPECT_EQ(parseRequestWords(words, &o, &error), 0) << error;
  return o;
}

// What the service makes of the HTTP request of `typed`.
Options throughTheService(const Options& typed, RoutedRequest* routed) {
  // The space and the quotes have to be escaped in a JSON body and come back unchanged. The
  // password is handed over for every command, even one that needs none; the check of
  // passwordGiven below then shows whether a body carries it without need.
  SecretText password;
  for (char c : std::string("s3cret \"x\"")) password.append(c);
  ApiRequest request;
  apiRequestOf(typed, password, &request);
  RequestFields fields;
  std::string error;
  // The target is cut at the first question mark: the query is read from the character after it,
  // and the path is what comes before. Without one, question is npos, and substr(0, npos) gives
  // the whole target as the path.
  const size_t question = request.target.find('?');
  if (question != std::string::npos) {
    EXPECT_EQ(readQuery(request.target.substr(question + 1), &fields, &error), 0) << error;
  }
  std::string body = request.body.str();
  if (!body.empty()) {
    // The reader gets a pointer and no length, so the text must end in a NUL. It works on this
    // copy, and the failure message takes the body from the request again.
    body.push_back('\0');
    EXPECT_EQ(readJsonBody(&body[0], &fields, &error), 0) << error << " in " << request.body.str();
    EXPECT_EQ(fields.passwordGiven, commandNeedsPassword(typed));
    if (fields.passwordGiven) {
      EXPECT_EQ(fields.password.get(), password.get());
    }
  }
  *routed = routeRequest(request.method, request.target.substr(0, question), fields);
  Options arrived;
  EXPECT_EQ(routed->refusal, 0) << routed->error << " for " << request.method << " "
                                << request.target;
  // The words are worth reading only if the route was accepted. After a refusal the caller gets
  // default options back, so its own comparison most likely fails as well, next to the refusal's
  // text reported above.
  if (routed->refusal == 0) {
    EXPECT_EQ(requestOptions(routed->words, &arrived, &error), 0) << error;
  }
  return arrived;
}

TEST(ApiMapping, EveryCommandArrivesAsItWasTyped) {
  const std::string id = "24306e6a-d0c9-4df5-81a7-7ef73a4ef343";
  // Many rows hold characters that mean something in a URL or in JSON: &, =, + and % in names, a
  // slash inside a group name, a leading dash, non-ASCII letters. For example "name+plus%25" must
  // arrive with its plus and its three characters %25; a missing escape would turn them into a
  // space and a single percent sign.
  const std::vector<std::vector<std::string>> commands = {
      {"authenticate", "jdoe"},
      {"authenticate", "j doe&x=1", "--domain", "TESTHOST", "--realm", "system"},
      {"sid", "--", "-dash"},
      {"sid", "name+plus%25", "--realm", id},
      {"name", "S-1-22-1-1000"},
      {"name", "S-1-22-1-1000", "--realm", "system"},
      {"token", "S-1-9-1-2-3"},
      {"users"},
      {"users", "josé", "--attrs", "objectSid,cn"},
      {"groups", "--match", "name=o*[a=b]", "--all-attrs", "--realm", "sql"},
      {"realms", "list"},
      {"realms", "add", "--name", "Corp & Co", "--directory", "ldap://h/dc=x????x-starttls",
       "--number", "0", "--login", "cn=r,dc=x"},
      {"realms", "add", "--name", "N", "--directory", "ldap://h", "--number", "389"},
      {"realms", "set", id, "--name", "Renamed"},
      {"realms", "set", id, "--password-stdin"},
      {"realms", "del", id},
      {"user", "add", "new user", "--realm", id, "--description", "D=1", "--attr", "mail=a@b",
       "--attr", "mail=c@d"},
      {"user", "edit", "u", "--realm", id, "--new-name", "v", "--attr", "x=1", "--add-value",
       "y=2", "--del-value", "z", "--del-value", "w=3", "--password-stdin"},
      {"user", "edit", "u", "--realm", id, "--description", "only"},
      {"user", "del", "a", "b c", "--realm", id},
      {"group", "add", "g", "--realm", id},
      {"group", "edit", "g/slash", "--realm", id, "--add-value", "member=uid=x,dc=y"},
      {"group", "del", "g1", "g2"},
      {"group", "add-member", "g", "m1", "m2@system", "odd@sql@" + id, "jdoe@testhost",
       "--realm", id},
      {"group", "del-member", "g", "m1", "m2@system"},
      {"faillock"},
      {"faillock", "j doe&x", "--realm", "system"},
      {"faillock", "--reset"},
      {"faillock", "--reset", "jdoe", "--realm", id},
  };
  for (const auto& words : commands) {
    // The two sides are compared as options and not as words, because the service may spell the
    // same request differently, such as --realm=sql for --realm sql.
    const Options typed = parsed(words);
    RoutedRequest routed;
    const Options arrived = throughTheService(typed, &routed);
    EXPECT_EQ(describe(arrived), describe(typed)) << words[0] << " " << words[1];
  }
}

// The lookups' routed words are read without the command line's parser: each must read into
// the options the parser makes of the same words, and whatever the parser refuses must reach
// the parser (so the refusal is its text), never pass the direct reader.
TEST(ApiMapping, LookupsReadDirectlyAsTheParserReadsThem) {
  const std::string id = "24306e6a-d0c9-4df5-81a7-7ef73a4ef343";
  // The rows the direct reader takes share one shape: the command, options written as
  // --option=value, a "--", then exactly one text. Whatever follows that first "--" is the text
  // itself, even if it is "--" again or looks like an option.
  struct Case {
    std::vector<std::string> words;
    bool direct;  // the direct reader takes them
  };
  const std::vector<Case> cases = {
      {{"sid", "--", "jdoe"}, true},
      {{"sid", "--domain=TESTHOST", "--realm=sql", "--", "-dash=x --realm=y"}, true},
      {{"sid", "--realm=" + id, "--", " josé "}, true},
      {{"authenticate", "--", "jdoe"}, true},
      {{"authenticate", "--realm=auto", "--domain=a=b", "--", "j doe&x=1"}, true},
      {{"name", "--", "S-1-22-1-1000"}, true},
      {{"name", "--realm=system", "--", "S-1-5-21-1-2-3-500"}, true},
      {{"token", "--", "S-1-9-1-2-3"}, true},
      {{"sid", "--domain='d'", "--", "\"quoted\""}, true},
      {{"sid", "--", "--"}, true},
      {{"sid", "--", "--realm=sql"}, true},
      // Refused by the parser: the direct reader must pass each on.
      {{"sid", "--", ""}, false},
      {{"sid", "--", "a\x1b[2Jb"}, false},
      {{"sid", "--", "\xff\xfe"}, false},
      {{"sid", "--domain=\x07", "--", "jdoe"}, false},
      {{"sid", "--domain=", "--", "jdoe"}, false},
      {{"sid", "--realm=nowhere", "--", "jdoe"}, false},
      {{"sid", "--realm=", "--", "jdoe"}, false},
      {{"sid", "--realm=sql", "--realm=system", "--", "jdoe"}, false},
      {{"sid", "--attrs=cn", "--", "jdoe"}, false},
      {{"sid", "--", "a", "b"}, false},
      {{"sid", "jdoe"}, false},
      {{"authenticate", "--password-stdin", "--", "jdoe"}, false},
      {{"name", "--", "jdoe"}, false},
      {{"name", "--domain=x", "--", "S-1-22-1-1000"}, false},
      {{"token", "--realm=system", "--", "S-1-22-1-1000"}, false},
      {{"token", "--", "S-1-x"}, false},
      {{"users", "--", "jdoe"}, false},
  };
  for (const Case& c : cases) {
    const std::string shown = c.words[0] + " " + c.words[c.words.size() - 1];
    Options direct;
    // A false return means that the reader leaves the words to the parser. What it may have put
    // into direct by then is not looked at.
    EXPECT_EQ(readLookupWords(c.words, &direct), c.direct) << shown;
    Options viaParser, viaService;
    std::string parserError, serviceError;
    const int parserRc = parseRequestWords(c.words, &viaParser, &parserError);
    // requestOptions is the path the service takes, whichever reader ends up doing the work. It
    // must give the parser's return code and error text for accepted and refused words alike, so a
    // caller can't tell which one read them.
    EXPECT_EQ(requestOptions(c.words, &viaService, &serviceError), parserRc) << shown;
    EXPECT_EQ(serviceError, parserError) << shown;
    // This asks the parser's own result and not c.direct: words that the direct reader passes on
    // may still be good ones for the parser, and then the options must agree too.
    if (parserRc == 0) {
      EXPECT_EQ(describe(viaService), describe(viaParser)) << shown;
    }
    if (c.direct) {
      EXPECT_EQ(describe(direct), describe(viaParser)) << shown;
    }
  }
}

// The service reads every request's words with parsers that it keeps and starts over: nothing
// a request read, nor a request refused half-way, may carry over into the next. Each request
// must read as a parser built for it alone reads it (qorauth's own command line), in whatever
// order the others came before it. qorauth's own parser holds only the command its words name
// (the whole tree where they name none), so the same table holds it to the whole parser's
// reading and to its error texts.
TEST(ApiMapping, WordsReadAlikeAfterAnyOtherRequest) {
  const std::string id = "24306e6a-d0c9-4df5-81a7-7ef73a4ef343";
  // Several rows set many options and are followed by the same command with few or none, such as
  // groups with --match, --all-attrs and --realm and then groups alone. A value left over in a
  // kept parser would show up in the second one. Others break off in an error, to leave a parser
  // in the middle of its work.
  const std::vector<std::vector<std::string>> requests = {
      {"user", "edit", "u", "--realm", id, "--new-name", "v", "--attr", "x=1", "--add-value",
       "y=2", "--del-value", "z", "--password-stdin"},
      {"user", "edit", "u"},
      {"groups", "--match", "name=o*", "--all-attrs", "--realm", "sql"},
      {"groups"},
      {"users", "--attrs", "objectSid,cn", "--", "jdoe"},
      {"users", "--attrs", "bogus"},
      {"users", "--", "alice"},
      {"realms", "add", "--name", "N", "--directory", "ldap://h", "--number", "389", "--login",
       "cn=x"},
      {"realms", "add", "--name", "N"},
      {"realms", "set", id, "--name", "R"},
      {"realms", "set", id},
      {"group", "add-member", "g", "m1", "m2@system", "--realm", id},
      {"group", "del", "g1"},
      {"authenticate", "--domain", "D", "--realm", "system", "--", "jdoe"},
      {"authenticate", "--", "jdoe"},
      {"sid", "--nosuch", "x"},
      {"sid", "--", "jdoe"},
      {"nothing"},
      {"name", "--", "S-1-22-1-1000"},
      {"--config", "sid", "users", "jdoe"},
      {"--config=users", "sid", "jdoe", "--json"},
      {"sid", "jdoe", "users"},
      {"sidd", "jdoe"},
      {"realms", "lst"},
      {"realms"},
      {"user", "--json", "add"},
      {"group", "add-member", "g"},
      {"users", "--attrs", "cn", "--all-attrs"},
      {"token", "not-a-sid"},
      {"--local", "plugins", "extra"},
  };
  // Reads the words as main would get them: the program's name first and a null pointer after the
  // last argument, which the count leaves out. The pointers lead into the by-value copy of the
  // words, so that vector must not change once argv is filled.
  const auto asTyped = [](std::vector<std::string> words) {
    words.insert(words.begin(), "qorauth");
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(&w[0]);
    argv.push_back(nullptr);
    Options o;
    std::ostringstream shown;
    // Catches what the parser writes to standard error. The old buffer has to be put back before
    // shown goes out of scope, or std::cerr would keep writing into a destroyed one.
    std::streambuf* const terminal = std::cerr.rdbuf(shown.rdbuf());
    const int rc = parseCommandLine(static_cast<int>(words.size()), argv.data(), &o, nullptr);
    std::cerr.rdbuf(terminal);
    // Here -1 is the result that stands for words that were read and can be carried out; every
    // other code becomes "refused". asRequest below gives the same two kinds of text, so the
    // results compare directly.
    return std::make_pair(rc == -1 ? describe(o) : std::string("refused"), shown.str());
  };
  const auto asRequest = [](const std::vector<std::string>& words, std::string* error) {
    Options o;
    return parseRequestWords(words, &o, error) == 0 ? describe(o) : std::string("refused");
  };
  // expected and shown grow in the order of requests, so one index fits them all. errors gets its
  // full size at once because it is filled by index.
  std::vector<std::string> expected, shown, errors(requests.size());
  for (const auto& words : requests) {
    auto [reading, text] = asTyped(words);
    expected.push_back(reading);
    shown.push_back(text);
  }
  // The first round runs forwards and the second backwards, so the requests meet different
  // predecessors. The bare groups, for instance, comes after the groups with --match in the first
  // round and after a users request in the second. The last request runs twice in a row, at the
  // end of one round and the start of the next.
  for (int round = 0; round < 2; ++round) {
    for (size_t i = 0; i < requests.size(); ++i) {
      const size_t at = round == 0 ? i : requests.size() - 1 - i;
      std::string error;
      EXPECT_EQ(asRequest(requests[at], &error), expected[at])
          << requests[at][0] << " " << requests[at].size();
      // The first round stores each error text, and the comparison below the block then holds the
      // second round to it; in the first round that comparison can't fail. Where error is empty,
      // find returns 0 and not npos, so a request without an error passes the check against the
      // shown text.
      if (round == 0) {
        errors[at] = error;
        // The command line says on standard error what the request's refusal says.
        EXPECT_NE(shown[at].find(error), std::string::npos) << shown[at] << " / " << error;
      }
      EXPECT_EQ(error, errors[at]) << requests[at][0] << " " << requests[at].size();
    }
  }
}

TEST(ApiMapping, WhatFitsNoResourceIsRefusedWithItsStatus) {
  // These rows go straight to routeRequest with fields filled by hand, so neither the query nor
  // the body reader takes part. The text in says need only occur somewhere in the error.
  struct Case {
    const char* method;
    const char* path;
    std::vector<std::pair<std::string, std::string>> query;
    int status;
    const char* says;
  };
  // The statuses follow how far a request gets: 404 if the path names no resource, 405 if it does
  // but not for this method, with the allowed methods in the text, and 400 if path and method fit
  // but the fields don't. The doubled slash in /v1//sid is not skipped over, so it is a 404.
  const std::vector<Case> cases = {
      {"GET", "/v2/sid", {}, 404, "under /v1/"},
      {"GET", "/v1/nothing", {}, 404, "no resource"},
      {"GET", "/v1//sid", {}, 404, "no resource"},
      {"PUT", "/v1/realms", {}, 405, "GET, POST"},
      {"GET", "/v1/authenticate", {}, 405, "POST"},
      {"GET", "/v1/sid", {}, 400, "'name' is required"},
      {"GET", "/v1/sid", {{"name", "x"}, {"password", "p"}}, 400, "unknown field 'password'"},
      {"GET", "/v1/users", {{"allAttrs", "maybe"}}, 400, "true or false"},
      {"DELETE", "/v1/users", {}, 400, "'name' is required"},
      {"DELETE", "/v1/groups/g/members", {}, 400, "'member' is required"},
  };
  for (const Case& c : cases) {
    RequestFields fields;
    for (const auto& q : c.query) fields.values[q.first].text = q.second;
    const RoutedRequest routed = routeRequest(c.method, c.path, fields);
    EXPECT_EQ(routed.refusal, c.status) << c.method << " " << c.path;
    EXPECT_NE(routed.error.find(c.says), std::string::npos) << routed.error;
  }
}

TEST(ApiMapping, BodiesAndQueriesOfTheWrongShapeAreRefusedClearly) {
  struct Case {
    std::string body;
    const char* says;
  };
  const std::vector<Case> bodies = {
      {"{\"name\": ", "not JSON"},
      {"[1, 2]", "not a JSON object"},
      {"{\"name\": \"a\"} trailing", "not JSON"},
      {"{\"name\": \"\xff\"}", "not JSON"},
      {"{\"name\": \"a\", \"name\": \"b\"}", "given twice"},
      {"{\"password\": 5}", "'password' is not a text"},
      {"{\"name\": \"a\\u0000b\"}", "NUL"},
      {"{\"attributes\": {\"x\": [1]}}", "kind"},
  };
  for (const Case& c : bodies) {
    // Works on a copy, as the row is const and the added NUL should stay out of the failure
    // messages, which print c.body.
    std::string body = c.body;
    body.push_back('\0');
    RequestFields fields;
    std::string error;
    EXPECT_EQ(readJsonBody(&body[0], &fields, &error), -1) << c.body;
    EXPECT_NE(error.find(c.says), std::string::npos) << c.body << ": " << error;
  }
  // In turn: an escape with no hex digits, an escape cut short, a part without an equals sign, and
  // an escape that would decode to a NUL.
  for (const char* query : {"a=%zz", "a=%4", "noequals", "a=%00"}) {
    RequestFields fields;
    std::string error;
    EXPECT_EQ(readQuery(query, &fields, &error), -1) << query;
  }
  RequestFields fields;
  std::string error;
  // A name given twice is fine in a query, unlike in a JSON body: its values gather in list, in
  // their order, while a field given once is read from text. Both %20 and + decode to a space, so
  // 1+2 reads as "1 2".
  ASSERT_EQ(readQuery("name=a&name=b%20c&realm=system&x=1+2", &fields, &error), 0);
  EXPECT_EQ(fields.values["name"].list, (std::vector<std::string>{"a", "b c"}));
  EXPECT_EQ(fields.values["x"].text, "1 2");
}

}  // namespace
