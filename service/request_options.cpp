#include "service/request_options.h"

#include <cstring>

#include "framework/security/realm.h"
#include "host/argument_values.h"
#include "host/text_check.h"

namespace {

// The options a lookup command takes, and what its one positional is.
struct LookupShape {
  const char* command;
  Command kind;
  bool takesDomain;
  bool takesRealm;
  bool positionalIsSid;  // else a principal name
};

const LookupShape kLookups[] = {
    {"sid", Command::kSid, true, true, false},
    {"authenticate", Command::kAuthenticate, true, true, false},
    {"name", Command::kName, false, true, true},
    {"token", Command::kToken, false, false, true},
};

const LookupShape* shapeOf(const std::string& command) {
  for (const LookupShape& shape : kLookups) {
    if (command == shape.command) return &shape;
  }
  return nullptr;
}

// The value of "--NAME=VALUE" when `word` is that option; at most once each.
bool optionValue(const std::string& word, const char* name, bool* seen, std::string* value) {
  const size_t length = std::strlen(name);
  if (word.compare(0, length, name) != 0 || word.size() <= length || word[length] != '=') {
    return false;
  }
  if (*seen) return false;
  *seen = true;
  value->assign(word, length + 1, std::string::npos);
  return true;
}

// A text the command line's text check takes; empty ones are left to the parser, which says
// what it makes of them.
bool soundText(const std::string& text) { return !text.empty() && textProblem(text).empty(); }

}  // namespace

bool readLookupWords(const std::vector<std::string>& words, Options* out) {
  if (words.size() < 3) return false;
  const LookupShape* shape = shapeOf(words[0]);
  if (shape == nullptr) return false;
  // The routed form: options, then "--" and one positional as the last word.
  const size_t separator = words.size() - 2;
  if (words[separator] != "--") return false;
  std::string domain, realm;
  bool domainSeen = false, realmSeen = false;
  for (size_t i = 1; i < separator; ++i) {
    const std::string& word = words[i];
    const bool known =
        (shape->takesDomain && optionValue(word, "--domain", &domainSeen, &domain)) ||
        (shape->takesRealm && optionValue(word, "--realm", &realmSeen, &realm));
    if (!known) return false;
  }
  Options o;
  o.command = shape->kind;
  o.realmId = shape->kind == Command::kAuthenticate ? QORRealm::autoRealmID
                                                    : QORRealm::systemRealmID;
  if (domainSeen) {
    if (!soundText(domain)) return false;
    o.domain.set(domain);
  }
  if (realmSeen && !parseRealmArgument(realm, &o.realmId)) return false;
  o.realmGiven = realmSeen;
  const std::string& positional = words.back();
  if (shape->positionalIsSid) {
    if (!parseSidArgument(positional, &o.sid)) return false;
  } else {
    if (!soundText(positional)) return false;
    o.name = positional;
  }
  *out = std::move(o);
  return true;
}

int requestOptions(const std::vector<std::string>& words, Options* out, std::string* usageText) {
  if (readLookupWords(words, out)) return 0;
  return parseRequestWords(words, out, usageText);
}
