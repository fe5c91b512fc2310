// PrincipalView: one principal as the printers show it, read in place either from a reply
// element (reply_layout.h) or from a listing's record (principal_batches.h), so that both print
// the same bytes through one printer, and a streamed batch is printed from the records the back
// end made without a message built and walked in between.
//
// A view points into what it was read from, and into the reader's texts of realm ids: it is
// good until the next read by the same reader and while its source lives. One reader serves a
// whole listing, so its lists keep their room from principal to principal.
//
// Threads: one reader per thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <map>
#include <vector>

#include "framework/messages/message.h"
#include "framework/security/guid.h"
#include "framework/security/security_principal.h"
#include "host/reply_layout.h"

struct PrincipalView {
  struct Attribute {
    std::string_view type;
    size_t firstValue = 0;  // into values
    size_t valueCount = 0;
  };

  NameParts name;
  std::vector<NameParts> memberOf;
  std::vector<NameParts> memberGroups;
  std::vector<NameParts> memberUsers;
  std::vector<Attribute> attributes;
  std::vector<std::string_view> values;  // of every attribute, one after another
};

class PrincipalViewReader {
 public:
  // A principal element that checkAnswer found in the writers' layout.
  const PrincipalView& read(const QORMessageNode& element);
  // A record of a listing.
  const PrincipalView& read(const QORSecurityPrincipal& record);
  // The parts of one name of a record, for a printer that reads the record itself; its realm
  // id text is good while the reader lives.
  NameParts partsOf(const QORAuthName& name);

 private:
  void clear();
  std::string_view realmIdText(const QORGUID& id);

  PrincipalView view_;
  // Realm ids as text, made once per realm: a listing names few realms, many times.
  std::map<QORGUID, std::string> realmTexts_;
  const std::pair<const QORGUID, std::string>* lastRealm_ = nullptr;
};
