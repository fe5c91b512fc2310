// Plain output of a listing: a member that lies in another realm than its group keeps its
// "@REALM", in the member form of the command line; members of the group's realm stand bare.
#include "host/output_plain.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

QORAuthName named(const std::string& name, const QORGUID& realm) {
  QORAuthName n(name, "");
  n.realmId = realm;
  return n;
}

TEST(PlainOutput, MembersOfAnotherRealmKeepTheirRealm) {
  const QORGUID directory(uint64_t{0xabc}, uint64_t{0xdef});
  PrincipalView group;
  group.name = named("admins", QORRealm::systemRealmID);
  group.memberUsers = {named("bob", QORRealm::systemRealmID), named("carol", directory),
                       named("dave", QORRealm::sqlRealmID)};
  ReplyView reply;
  reply.principals.push_back(group);
  std::ostringstream out;
  printPlain(Options(), reply, out);
  EXPECT_THAT(out.str(), HasSubstr("bob, carol@" + directory.toString() + ", dave@sql"));
  EXPECT_THAT(out.str(), Not(HasSubstr("bob@")));
}

}  // namespace
