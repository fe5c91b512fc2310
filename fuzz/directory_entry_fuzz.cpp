// What a directory entry's values make of a principal: its SID (objectSid bytes, sambaSID text,
// POSIX ids) and its name (RDN and naming values). Whatever a server sends, the SID either is
// refused or lies in one of the realm's domains, and the name is one of the entry's values; the
// view a listing reads of the entry says the same.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "directory/directory_sid.h"
#include "directory/entry_view.h"
#include "directory/principal_name.h"
#include "framework/security/guid.h"

namespace {

// Splits the input into up to six fields at NUL bytes.
std::vector<std::string> fieldsOf(const uint8_t* data, size_t size) {
  std::vector<std::string> fields(1);
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0 && fields.size() < 6) {
      fields.emplace_back();
    } else {
      fields.back().push_back(static_cast<char>(data[i]));
    }
  }
  fields.resize(6);
  return fields;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<std::string> f = fieldsOf(data, size);
  DirectoryEntry entry;
  entry.dn = f[0];
  entry.attributes["uid"] = {f[1], f[2]};
  entry.attributes["objectsid"] = {f[3]};
  entry.attributes["sambasid"] = {f[4]};
  entry.attributes["uidnumber"] = {f[5]};
  entry.attributes["gidnumber"] = {f[5]};

  QORGUID ownId;
  DirectorySidRule rule(ownId);
  QORSID domain;
  if (QORSID::fromString("S-1-5-21-1-2-3", &domain) == 0) rule.setDirectoryDomain(domain);
  for (bool group : {false, true}) {
    // A refused entry names the SID it was refused for; any other SID may come from here.
    const DirectorySidRule::Judgement judged = rule.judge(entry, group);
    if (judged.refused && (!judged.sid || rule.mayClaim(*judged.sid))) abort();
    if (!judged.refused && judged.sid && !rule.mayClaim(*judged.sid)) abort();
    if (rule.sidOf(entry, group).has_value() != (!judged.refused && judged.sid)) abort();
  }
  const std::string name = namingValueOf(entry, "uid");
  if (!name.empty() && name != f[1] && name != f[2]) abort();
  // A listing reads the same entry as a view: the same name and judgement.
  EntryView view;
  view.assign(entry);
  if (namingValueOf(view, "uid") != name) abort();
  for (bool group : {false, true}) {
    const DirectorySidRule::Judgement a = rule.judge(entry, group);
    const DirectorySidRule::Judgement b = rule.judge(view, group);
    if (a.refused != b.refused || a.sid != b.sid) abort();
  }
  if (!name.empty() && !sameName(name, name)) abort();
  return 0;
}
