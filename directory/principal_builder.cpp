#include "directory/principal_builder.h"

#include <algorithm>
#include <string_view>

#include <boost/container/small_vector.hpp>
#include <boost/make_shared.hpp>

#include "directory/entry_view.h"
#include "directory/search_filter.h"
#include "framework/base/string_util.h"

namespace {

// Attributes that the engine names itself, by their lower-case names and their spelling.
// `fromEntry`: shown as the entry holds it; the others the engine makes itself.
struct EngineAttribute {
  std::string_view key;  // asked of every attribute of every entry: lengths compare first
  const char* spelling;
  bool fromEntry;
};
const EngineAttribute kEngineAttributes[] = {
    {"objectsid", "objectSid", false},     {"name", "name", false},
    {"objectclass", "objectClass", false}, {"cn", "cn", true},
    {"description", "description", true}, {"displayname", "displayName", true},
};

bool isEngineAttribute(std::string_view key) {
  for (const EngineAttribute& a : kEngineAttributes) {
    if (key == a.key) return true;
  }
  return false;
}

bool isMembershipAttribute(std::string_view key) {
  using namespace std::string_view_literals;
  return key == "member"sv || key == "uniquemember"sv || key == "memberuid"sv ||
         key == "memberof"sv;
}

// One attribute of the principal as it is planned: its name as shown, and its values, views
// into the entry or into what the engine made.
struct Planned {
  std::string_view name;
  EntryView::Values values;
};
// Entries of most directories hold fewer attributes: the plan stays on the stack.
using Plan = boost::container::small_vector<Planned, 32>;

void plan(Plan* out, std::string_view name, EntryView::Values values) {
  if (!values.empty()) out->push_back(Planned{name, values});
}

void lowerInto(std::string* out, std::string_view name) {
  out->assign(name.data(), name.size());
  for (char& c : *out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
}

using Attribute = boost::shared_ptr<QORNamedOpStrListProperty>;
// The attributes of one principal, in one block that the principal's set points into (each
// pointer shares the block's ownership), where a block of its own for each cost a listing more
// than reading the entry.
using AttributeBlock = std::vector<QORNamedOpStrListProperty>;

// The principal's set in name order at once: the plan is sorted, so each goes at the end.
void fill(QORAttributeSet* set, Plan& planned) {
  // In the set's order (std::string's, bytes unsigned); most names differ in their first.
  std::sort(planned.begin(), planned.end(), [](const Planned& a, const Planned& b) {
    if (!a.name.empty() && !b.name.empty() && a.name[0] != b.name[0]) {
      return static_cast<unsigned char>(a.name[0]) < static_cast<unsigned char>(b.name[0]);
    }
    return a.name < b.name;
  });
  auto block = boost::make_shared<AttributeBlock>();
  block->reserve(planned.size());
  for (const Planned& p : planned) {
    block->emplace_back(std::string(p.name));
    block->back().assign(p.values.begin(), p.values.end());
  }
  set->reserve(block->size());
  for (QORNamedOpStrListProperty& attribute : *block) {
    set->insert(set->end(), Attribute(block, &attribute));
  }
}

}  // namespace

AttributeSelection::AttributeSelection(const QORAttributeList* attributes) {
  if (attributes == nullptr) return;
  all_ = attributes->empty();
  for (const std::string& a : *attributes) named_.insert(toLower(a));
}

std::vector<std::string> AttributeSelection::directoryAttributes() const {
  std::vector<std::string> attributes;
  if (all_) return attributes;
  for (const std::string& name : named_) {
    if (isSecretAttribute(name) || !isAttributeName(name)) continue;
    if (name == "objectsid" || name == "objectclass" || name == "name") continue;
    attributes.push_back(name);
  }
  return attributes;
}

boost::shared_ptr<QORSecurityPrincipal> principalOf(const EntryView& entry, bool group,
                                                    const QORAuthName& name,
                                                    const std::optional<QORSID>& sid,
                                                    const AttributeSelection& selection) {
  auto principal = boost::make_shared<QORSecurityPrincipal>();
  principal->name = name;
  Plan planned;
  const std::string sidBytes =
      selection.wants("objectsid") && sid ? sid->toBinary() : std::string();
  const std::string_view engineValues[] = {sidBytes, name.name.get(), group ? "group" : "user"};
  if (!sidBytes.empty()) plan(&planned, "objectSid", EntryView::Values(&engineValues[0], 1));
  if (selection.wants("name")) plan(&planned, "name", EntryView::Values(&engineValues[1], 1));
  if (selection.wants("objectclass")) {
    plan(&planned, "objectClass", EntryView::Values(&engineValues[2], 1));
  }
  for (const EngineAttribute& a : kEngineAttributes) {
    if (a.fromEntry && selection.wants(a.key)) plan(&planned, a.spelling, entry.values(a.key));
  }
  std::string key;
  for (const EntryView::Attribute& attribute : entry.attributes()) {
    lowerInto(&key, attribute.name);
    if (isEngineAttribute(key) || isSecretAttribute(key) || !selection.wants(key)) continue;
    // Members are the principal's membership sets; asked for by name, they are shown as well.
    if (selection.all() && isMembershipAttribute(key)) continue;
    plan(&planned, attribute.name, entry.values(attribute));
  }
  fill(&principal->attributes, planned);
  return principal;
}

boost::shared_ptr<QORSecurityPrincipal> principalOf(const DirectoryEntry& entry, bool group,
                                                    const QORAuthName& name,
                                                    const std::optional<QORSID>& sid,
                                                    const AttributeSelection& selection) {
  EntryView view;
  view.assign(entry);
  return principalOf(view, group, name, sid, selection);
}
