// An entry as a listing reads it (a view of names and values) and the principal made of it:
// the same attributes, names and values as of the entry's map form, whichever the principal is
// made from, an attribute the server sent twice included; and attributes that outlive the
// principal they were made for.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "directory/entry_view.h"
#include "directory/principal_builder.h"
#include "tests/directory/fake_directory.h"

namespace {

using Attributes = std::map<std::string, std::vector<std::string>>;

Attributes attributesOf(const QORSecurityPrincipal& p) {
  Attributes out;
  for (const auto& a : p.attributes) out[a->getName()].assign(a->get().begin(), a->get().end());
  return out;
}

// uid=anna with cn sent twice, first in lower case, then spelled otherwise.
void readAnna(EntryView* view, const std::vector<std::string>& texts) {
  view->start("uid=anna,ou=people,dc=x");
  view->addAttribute("objectClass");
  view->addValue(texts[0]);
  view->addValue(texts[1]);
  view->addAttribute("cn");
  view->addValue(texts[2]);
  view->addAttribute("uidNumber");
  view->addValue(texts[3]);
  view->addAttribute("userPassword");
  view->addValue(texts[4]);
  view->addAttribute("CN");
  view->addValue(texts[5]);
  view->addAttribute("memberOf");
  view->addValue(texts[6]);
  view->finish();
}

const std::vector<std::string> kTexts = {"inetOrgPerson", "posixAccount", "Anna",   "1001",
                                         "{SSHA}x",       "Anna A.",      "cn=g,dc=x"};

TEST(EntryView, AnAttributeSentTwiceReadsAsOneWithTheValuesOfBoth) {
  EntryView view;
  readAnna(&view, kTexts);
  EXPECT_EQ("uid=anna,ou=people,dc=x", view.dn());
  const EntryView::Values cn = view.values("cn");
  EXPECT_EQ((std::vector<std::string>{"Anna", "Anna A."}),
            std::vector<std::string>(cn.begin(), cn.end()));
  EXPECT_EQ("1001", view.first("uidnumber"));
  EXPECT_TRUE(view.first("mail").empty());

  const DirectoryEntry entry = view.toEntry();
  EXPECT_EQ((std::vector<std::string>{"Anna", "Anna A."}), entry.values("cn"));
  EXPECT_EQ("CN", entry.spellings.at("cn"));
  EXPECT_EQ("uidNumber", entry.spellings.at("uidnumber"));

  // Viewed again from its map form, it makes the same principal.
  EntryView again;
  again.assign(entry);
  const QORAuthName name("anna", "");
  const QORAttributeList everything;
  const AttributeSelection all(&everything);
  const Attributes fromView = attributesOf(*principalOf(view, false, name, std::nullopt, all));
  EXPECT_EQ(fromView, attributesOf(*principalOf(again, false, name, std::nullopt, all)));
  EXPECT_EQ(fromView, attributesOf(*principalOf(entry, false, name, std::nullopt, all)));
  const Attributes expected = {{"cn", {"Anna", "Anna A."}},
                               {"name", {"anna"}},
                               {"objectClass", {"user"}},
                               {"uidNumber", {"1001"}}};
  EXPECT_EQ(expected, fromView);
}

TEST(EntryView, APrincipalsAttributesAreInNameOrderCopiedAndOutliveIt) {
  std::vector<std::string> texts = kTexts;
  EntryView view;
  readAnna(&view, texts);
  const QORAttributeList some = {"UIDNUMBER", "memberof", "userPassword", "name"};
  const AttributeSelection selection(&some);
  auto principal = principalOf(view, false, QORAuthName("anna", ""), std::nullopt, selection);
  std::vector<std::string> order;
  for (const auto& a : principal->attributes) order.push_back(a->getName());
  // Named members are shown; a secret never is.
  EXPECT_EQ((std::vector<std::string>{"memberOf", "name", "uidNumber"}), order);

  const auto kept = *principal->attributes.rbegin();
  principal.reset();
  for (std::string& t : texts) t.assign(t.size(), '#');  // what the view pointed into
  ASSERT_EQ(1u, kept->get().size());
  EXPECT_EQ("uidNumber", kept->getName());
  EXPECT_EQ("1001", kept->get().front());
}

}  // namespace
