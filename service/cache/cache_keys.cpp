/*
 * Turns a lookup or a login into the text under which its record is kept, and splits such a text
 * back into kind, subject and name. Both directions rely on the same one-letter prefixes and
 * backslashes, so a change to one needs the other changed with it.
 */
#include "service/cache/cache_keys.h"

#include <algorithm>
#include <vector>

std::string lowercased(std::string text) {
  // Only ASCII letters change, whatever the locale; the bytes of UTF-8 letters stay as they are.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
  });
  return text;
}

namespace {

std::string attributeKey(const Options& o) {
  switch (o.attributeSelection) {
    case AttributeSelection::kAll:
      return "*";
    case AttributeSelection::kDefault:
      return "";
    case AttributeSelection::kNamed:
      break;
  }
  std::vector<std::string> names;
  for (const auto& a : o.attributes) names.push_back(lowercased(a));
  // Sorted so that the order asked in does not matter: "Mail" then "cn" gives "cn,mail,".
  // Duplicates stay.
  std::sort(names.begin(), names.end());
  std::string key;
  for (const std::string& n : names) key += n + ",";
  return key;
}

}  // namespace

std::string lookupKey(const Options& o) {
  const std::string domain = o.domain.isPresent() ? lowercased(o.domain.get()) : std::string();
  const std::string name = domain + "\\" + lowercased(o.name);
  switch (o.command) {
    case Command::kSid:
      return "s:" + name;
    case Command::kName:
      return "n:" + o.sid.toString();
    case Command::kToken:
      return "t:" + o.sid.toString();
    case Command::kUsers:
      return "u:" + attributeKey(o) + "\\" + name;
    case Command::kGroups:
      return "g:" + attributeKey(o) + "\\" + name;
    default:
      return std::string();
  }
}

std::string loginKey(const std::string& name) { return "l:" + lowercased(name); }

std::string loginEntryKey(const std::string& name) { return "e:" + lowercased(name); }

bool cacheKeyParts(const std::string& key, CacheKeyParts* out) {
  if (key.size() < 2 || key[1] != ':') return false;
  std::string rest = key.substr(2);
  switch (key[0]) {
    case 's':
      out->kind = "sid";
      break;
    case 'n':
      out->kind = "name";
      break;
    case 't':
      out->kind = "token";
      break;
    case 'u':
    case 'g':
      out->kind = key[0] == 'u' ? "user" : "group";
      // Without a backslash find gives npos, and npos + 1 wraps to 0, so the whole text stays.
      // "cn,\corp\ann" becomes "corp\ann".
      rest = rest.substr(std::min(rest.size(), rest.find('\\') + 1));  // past ATTRS
      break;
    case 'l':
      out->kind = "login";
      break;
    case 'e':
      out->kind = "entry";
      break;
    default:
      return false;
  }
  const bool named = key[0] == 's' || key[0] == 'u' || key[0] == 'g';
  if (named && !rest.empty() && rest[0] == '\\') rest.erase(0, 1);  // no domain
  out->subject = rest;
  // Login and entry names are never split: "corp\ann" stays whole there.
  const size_t slash = named ? rest.rfind('\\') : std::string::npos;
  out->name = slash == std::string::npos ? rest : rest.substr(slash + 1);
  return true;
}
