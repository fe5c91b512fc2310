// Plain output of a listing: a member that lies in another realm than its group keeps its
// "@REALM", in the member form of the command line; members of the group's realm stand bare.
// Account text is escaped byte for byte as it is printed.
#include "host/output_plain.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <string>

#include <boost/make_shared.hpp>

#include "framework/messages/message_tags.h"
#include "framework/messages/msg_writer.h"
#include "host/reply_layout.h"
#include "host/text_escapes.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

QORAuthName named(const std::string& name, const QORGUID& realm) {
  QORAuthName n(name, "");
  n.realmId = realm;
  return n;
}

// What printPlain writes for `reply`, read back from a temporary file.
std::string printed(const Options& options, ReplyToPrint* reply) {
  std::string error;
  EXPECT_EQ(0, checkAnswer(reply, &error)) << error;
  FILE* file = std::tmpfile();
  {
    OutputBuffer out(fileno(file));
    printPlain(options, *reply, out);
  }
  std::rewind(file);
  std::string text;
  char chunk[4096];
  for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, file)) > 0;) text.append(chunk, n);
  std::fclose(file);
  return text;
}

TEST(PlainOutput, MembersOfAnotherRealmKeepTheirRealm) {
  const QORGUID directory(uint64_t{0xabc}, uint64_t{0xdef});
  auto group = boost::make_shared<QORSecurityPrincipal>();
  group->name = named("admins", QORRealm::systemRealmID);
  group->memberUsers = {named("bob", QORRealm::systemRealmID), named("carol", directory),
                        named("dave", QORRealm::sqlRealmID)};
  QORPrincipalSet set;
  set.insert(group);
  QORMessage message;
  std::unique_ptr<QORMessageIterator> it = message.createIterator();
  ASSERT_EQ(0, qorWriteValue(*it, qor_tag::kGroupAnswer, set));

  Options options;
  options.command = Command::kGroups;
  ReplyToPrint reply;
  reply.answer = &message;
  const std::string out = printed(options, &reply);
  EXPECT_THAT(out, HasSubstr("bob, carol@" + directory.toString() + ", dave@sql"));
  EXPECT_THAT(out, Not(HasSubstr("bob@")));
}

// Plain text is looked at eight bytes at a time: every byte that is not printable ASCII must
// be caught wherever it stands in a word, at a word's edge and in the tail after the last
// whole word, and every printable one must pass as it is.
TEST(PlainOutput, EveryByteIsEscapedOrKeptWhereverItStands) {
  constexpr size_t kLength = 17;  // two whole words and a tail
  for (int byte = 0; byte < 256; ++byte) {
    const char c = static_cast<char>(byte);
    const bool plain = byte >= 0x20 && byte < 0x7f;
    char hex[5];
    std::snprintf(hex, sizeof hex, "\\x%02x", byte);
    for (size_t at = 0; at < kLength; ++at) {
      std::string text(kLength, 'a');
      text[at] = c;
      const std::string expected =
          plain ? text : std::string(at, 'a') + hex + std::string(kLength - at - 1, 'a');
      ASSERT_EQ(expected, printable(text)) << "byte " << byte << " at " << at;
    }
  }
}

}  // namespace
