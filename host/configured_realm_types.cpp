/*
 * Walks one iterator down to the realm list and gathers the realms' types in a set, so two realms
 * of one type give one entry.
 */
#include "host/configured_realm_types.h"

#include <cstdint>

#include "framework/messages/message_tags.h"

bool configuredRealmTypes(const QORMessage& configuration, std::set<int>* types) {
  types->clear();
  QORMessageIterator it(const_cast<QORMessageNode&>(configuration.root()));
  if (it.enterChild(qor_tag::kAgentSection) != 0 || it.enterChild(qor_tag::kAuthSection) != 0 ||
      it.enterChild(qor_tag::kAuthConfig) != 0) {
    return false;
  }
  // A configuration without a realm list has only the built-in realms.
  if (it.enterChild(qor_tag::kRealmList) != 0) return true;
  if (it.enterFirstChildTagged(qor_tag::kRealm) != 0) return true;
  do {
    int64_t type = 0;
    // One unreadable type voids the whole answer, though *types may already hold those of earlier
    // realms.
    if (it.readInt(qor_tag::kRealmType, &type) != 0) return false;
    types->insert(static_cast<int>(type));
  } while (it.nextSiblingTagged(qor_tag::kRealm) == 0);
  return true;
}
