/*
 * Finds what is wrong with the attribute names and the pattern of a listing and words it for the
 * user. Both public checks run textProblem on a name before they quote it in a message, then hold
 * it against the system realm's tables when that realm is asked. The first problem found ends the
 * check.
 */
#include "host/attribute_checks.h"

#include "framework/base/string_util.h"
#include "framework/security/realm.h"
#include "host/text_check.h"
#include "system/principal_attributes.h"

namespace {

template <size_t kCount>
std::string joined(const char* const (&names)[kCount]) {
  std::string text;
  for (const char* n : names) text += (text.empty() ? "" : ", ") + std::string(n);
  return text;
}

template <size_t kCount>
bool holds(const char* const (&names)[kCount], const std::string& name) {
  for (const char* n : names) {
    if (name == n) return true;
  }
  return false;
}

// Selection ignores letter case, unlike the filter check, which goes through the exact comparison
// of holds().
bool isSystemAttribute(const std::string& name) {
  for (const char* a : qor_system_attributes::kAll) {
    if (compareNoCase(name, a, -1) == 0) return true;
  }
  return false;
}

std::string theSystemRealmHas() {
  return "the system realm has the attributes " + systemAttributeList();
}

// A name that fails only by its letter case gets a hint instead of the full lists: "displayName"
// is not in kFilters but its lower-case form is, so the answer suggests 'displayname'. "cn" is an
// attribute but no filter, so it gets both lists.
std::string filterProblem(const std::string& attribute) {
  if (holds(qor_system_attributes::kFilters, attribute)) return std::string();
  const std::string text = "'" + attribute + "' is no attribute that the system realm filters on";
  if (holds(qor_system_attributes::kFilters, toLower(attribute))) {
    return text + " (write it in lower case: '" + toLower(attribute) + "')";
  }
  return text + " (it filters on " + systemFilterList() + "; " + theSystemRealmHas() + ")";
}

}  // namespace

std::string systemAttributeList() { return joined(qor_system_attributes::kAll); }

std::string systemFilterList() { return joined(qor_system_attributes::kFilters); }

std::string attributeSelectionProblem(const QORGUID& realm, const std::vector<std::string>& names) {
  for (const std::string& name : names) {
    const std::string text = textProblem(name);
    if (!text.empty()) return "an attribute name " + text;
    if (realm == QORRealm::systemRealmID && !isSystemAttribute(name)) {
      return "'" + name + "' is no attribute of the system realm (" + theSystemRealmHas() + ")";
    }
  }
  return std::string();
}

std::string matchProblem(const QORGUID& realm, const std::string& attribute,
                         const std::string& pattern) {
  std::string text = textProblem(attribute);
  if (!text.empty()) return "the attribute name " + text;
  if (realm == QORRealm::systemRealmID) {
    text = filterProblem(attribute);
    if (!text.empty()) return text;
  }
  // The pattern is checked for every realm, and its text before its syntax, because the syntax
  // message quotes it.
  text = textProblem(pattern);
  if (!text.empty()) return "the pattern " + text;
  text = patternProblem(pattern);
  if (!text.empty()) return "'" + pattern + "' is no shell pattern: " + text;
  return std::string();
}
