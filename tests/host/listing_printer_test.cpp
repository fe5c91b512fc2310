// A listing's batch printed from its records says byte for byte what the same batch says
// written into a message, plain and JSON: the two roads of ListingPrinter (a back end's batch,
// the rest of a reply) must not tell the same principals apart.
#include "host/listing_printer.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <boost/make_shared.hpp>

#include "framework/messages/message_tags.h"
#include "framework/security/realm.h"
#include "framework/security/sid.h"

namespace {

QORAuthName named(const std::string& name, const std::string& domain, const QORGUID& realm) {
  QORAuthName n(name, domain);
  n.realmId = realm;
  return n;
}

boost::shared_ptr<QORNamedOpStrListProperty> attribute(const std::string& name,
                                                       std::vector<std::string> values) {
  auto a = boost::make_shared<QORNamedOpStrListProperty>(name);
  a->set(std::move(values));
  return a;
}

// Principals that use every part a printer shows: domains present, empty and absent, members
// of other realms, SID bytes, several values, none, text to escape and bytes that are not UTF-8.
QORPrincipalBatch principals() {
  const QORGUID directory(uint64_t{0xabc}, uint64_t{0xdef});
  const QORGUID system = QORRealm::systemRealmID;
  auto user = boost::make_shared<QORSecurityPrincipal>();
  user->name = named("jdoe", "", directory);
  user->memberOf = {named("admins", "", directory), named("wheel", "", system)};
  user->attributes = {
      attribute("objectSid", {QORSID(22, {1, 1000}).toBinary()}),
      attribute("description", {"line\none", "caf\xc3\xa9", "bad \xff byte"}),
      attribute("mail", {}),
  };
  auto group = boost::make_shared<QORSecurityPrincipal>();
  group->name = named("admins", "CORP", directory);
  group->memberGroups = {named("ops", "CORP", directory)};
  group->memberUsers = {named("jdoe", "", directory), named("carol", "", QORRealm::sqlRealmID)};
  auto bare = boost::make_shared<QORSecurityPrincipal>();
  bare->name.name.set("nobody");
  bare->name.realmId = system;
  return {user, group, bare};
}

std::string printedFromRecords(const Options& options, const QORPrincipalBatch& batch) {
  std::string text;
  {
    OutputBuffer out(&text);
    ListingPrinter printer(options, out);
    EXPECT_EQ(0, printer.takeRecords(batch, qor_tag::kUserAnswer));
    EXPECT_EQ(0, printer.takeRecords(batch, qor_tag::kUserAnswer));
    printer.finish(nullptr, 0, "");
  }
  return text;
}

std::string printedFromMessage(const Options& options, const QORPrincipalBatch& batch) {
  QORMessage message;
  {
    std::unique_ptr<QORMessageIterator> it = message.createIterator();
    for (const auto& p : batch) EXPECT_EQ(0, QORSecurityPrincipal::Writer::write(*it, qor_tag::kUserAnswer, *p));
  }
  std::string text;
  {
    OutputBuffer out(&text);
    ListingPrinter printer(options, out);
    EXPECT_EQ(0, printer.take(message));
    EXPECT_EQ(0, printer.take(message));
    printer.finish(nullptr, 0, "");
  }
  return text;
}

TEST(ListingPrinter, RecordsPrintTheBytesOfTheirMessage) {
  for (bool json : {false, true}) {
    SCOPED_TRACE(json ? "json" : "plain");
    Options options;
    options.command = Command::kUsers;
    options.json = json;
    const QORPrincipalBatch batch = principals();
    const std::string fromRecords = printedFromRecords(options, batch);
    EXPECT_EQ(printedFromMessage(options, batch), fromRecords);
    // The parts that only some principals carry are there at all.
    EXPECT_NE(std::string::npos, fromRecords.find("S-1-22-1-1000"));
    EXPECT_NE(std::string::npos, fromRecords.find(json ? "\"CORP\"" : "CORP\\admins"));
  }
}

}  // namespace
