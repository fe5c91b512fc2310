/*
 * Turns a reply into readable text by testing the root for the elements it may hold and printing a
 * section for each one found. Labelled lines are gathered in a Lines object and reach the
 * OutputBuffer as a block; unlabelled text and the empty lines between blocks go to the buffer
 * directly. Gathered lines must therefore be flushed before anything is written past them, which
 * happens at the end of each principal and when a local Lines goes out of scope. Principals arrive
 * either as message elements, read into a PrincipalView, or as batch records read in place, and
 * both paths share the same helpers so that their text agrees.
 */
#include "host/output_plain.h"

#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "framework/base/result_codes.h"
#include "framework/messages/message_tags.h"
#include "host/cache_answer.h"
#include "host/faillock_answer.h"
#include "host/principal_view.h"
#include "host/text_escapes.h"

namespace {

// Counts the label without its indent: "realm" gets 9 spaces after it, so below a two-space indent
// its value starts after 16 characters.
constexpr size_t kLabelWidth = 14;

// Lines of one block, gathered in one text that is handed to the buffer as a whole.
class Lines {
 public:
  explicit Lines(OutputBuffer& out) : out_(out) {}
  // The functions with a local Lines rely on this: their block is in the buffer before the caller
  // writes its next separator or section.
  ~Lines() { flush(); }

  // Hands the lines gathered so far to the buffer; the room stays for the next block.
  void flush() {
    out_.append(text_);
    text_.clear();
  }

  // "INDENT LABEL   VALUE"; `value` is already printable.
  void line(std::string_view indent, std::string_view label, std::string_view value) {
    startLine(indent, label);
    text_.append(value);
    text_.push_back('\n');
  }
  // The same with account text, escaped.
  void textLine(std::string_view indent, std::string_view label, std::string_view value) {
    startLine(indent, label);
    appendPrintable(&text_, value);
    text_.push_back('\n');
  }
  // For lines without a label, such as a principal's name. The caller escapes what needs it and
  // adds the line end itself.
  std::string& raw() { return text_; }

 private:
  // A line's start is short: put together where it stands and appended once, not in three.
  void startLine(std::string_view indent, std::string_view label) {
    // Sizes are unsigned, so the comparison comes first: a label longer than the width would
    // otherwise wrap to a huge padding. "memberOf" has 8 characters and gets 6 spaces.
    const size_t padding = label.size() < kLabelWidth ? kLabelWidth - label.size() : 0;
    char start[kStartRoom];
    // Attribute types are used as labels and can have any length, so the total is checked before
    // the copies into the fixed array. With indent 2 and "memberOf" it is 2 + 8 + 6 = 16 and fits;
    // a label of 40 takes the slower path.
    if (indent.size() + label.size() + padding > sizeof start) {
      text_.append(indent).append(label).append(padding, ' ');
      return;
    }
    std::memcpy(start, indent.data(), indent.size());
    std::memcpy(start + indent.size(), label.data(), label.size());
    std::memset(start + indent.size() + label.size(), ' ', padding);
    text_.append(start, indent.size() + label.size() + padding);
  }

  static constexpr size_t kStartRoom = 32;

  OutputBuffer& out_;
  std::string text_;
};

// The id stands alone when realmText has no other text for it; otherwise the line reads "ID
// (TEXT)".
std::string realmLabel(std::string_view id) {
  const std::string text = realmText(id);
  return text == id ? text : std::string(id) + " (" + text + ")";
}

// "DOMAIN\name", or "name" without a domain; "@REALM" follows when the name lies in another
// realm than `home` (the member form of the command line).
void appendName(std::string* out, const NameParts& parts, std::string_view home) {
  if (!parts.domain.empty()) {
    appendPrintable(out, parts.domain);
    out->push_back('\\');
  }
  appendPrintable(out, parts.name);
  if (parts.realmId != home) {
    out->push_back('@');
    out->append(realmText(parts.realmId));
  }
}

// `partsOf` reads each name of `list` as printed parts: a view's are parts already, a record's
// are read in place.
template <class Names, class PartsOf>
void memberLine(Lines& lines, std::string_view label, const Names& list, PartsOf partsOf,
                std::string_view home, std::string* scratch) {
  // An empty list gives no line at all, not a label without a value.
  if (list.empty()) return;
  scratch->clear();
  for (const auto& name : list) {
    if (!scratch->empty()) scratch->append(", ");
    appendName(scratch, partsOf(name), home);
  }
  lines.line("  ", label, *scratch);
}

// Prints the principals of a listing one block each. One printer serves the whole listing,
// so that its texts and the label of the last realm are made once, not per principal.
class PrincipalPrinter {
 public:
  explicit PrincipalPrinter(OutputBuffer& out) : lines_(out) {}

  void print(const PrincipalView& p) {
    // The view's names are NameParts already, so this hands them through and lets memberLine serve
    // both kinds of principal.
    const auto same = [](const NameParts& parts) { return parts; };
    const std::string_view home = header(p.name);
    memberLine(lines_, "memberOf", p.memberOf, same, home, &scratch_);
    memberLine(lines_, "memberGroups", p.memberGroups, same, home, &scratch_);
    memberLine(lines_, "memberUsers", p.memberUsers, same, home, &scratch_);
    for (const PrincipalView::Attribute& a : p.attributes) {
      // The values of all attributes lie one after another in p.values, and each attribute marks
      // its run: firstValue 3 with valueCount 2 covers values[3] and values[4]. Pointer arithmetic
      // instead of indexing keeps an empty run at the very end valid.
      const std::string_view* first = p.values.data() + a.firstValue;
      attributeLines(a.type, first, first + a.valueCount);
    }
    // The caller puts the empty line between blocks straight into the buffer. Lines held back here
    // would come out after that separator.
    lines_.flush();
  }

  // The same block read from a listing's record in place: no view is gathered first.
  void print(const QORSecurityPrincipal& record, PrincipalViewReader& names) {
    // Must print the same members and attributes in the same order as the overload above, since a
    // listing gives the same bytes from records as from elements.
    const auto partsOf = [&names](const QORAuthName& name) { return names.partsOf(name); };
    const std::string_view home = header(names.partsOf(record.name));
    memberLine(lines_, "memberOf", record.memberOf, partsOf, home, &scratch_);
    memberLine(lines_, "memberGroups", record.memberGroups, partsOf, home, &scratch_);
    memberLine(lines_, "memberUsers", record.memberUsers, partsOf, home, &scratch_);
    for (const auto& attribute : record.attributes) {
      if (!attribute) continue;
      const QORNamedOpStrListProperty::Values& values = attribute->get();
      attributeLines(attribute->getName(), values.data(), values.data() + values.size());
    }
    lines_.flush();
  }

 private:
  // The name line and the realm line; answers the principal's realm, the home of its members.
  std::string_view header(const NameParts& name) {
    // The name's own realm is passed as its home, so no "@REALM" follows it; the realm has its own
    // line below.
    appendName(&lines_.raw(), name, name.realmId);
    lines_.raw().push_back('\n');
    lines_.line("  ", "realm", realmLabelOf(name.realmId));
    return name.realmId;
  }

  // One line per value, with the type only on the first and blanks of the same width on the
  // others. An attribute without values prints nothing.
  template <class Value>
  void attributeLines(std::string_view type, const Value* first, const Value* last) {
    label_.clear();
    // The label is escaped here because textLine escapes only its value. It has a text of its own,
    // since attributeText is given scratch_ while the label is still in use.
    appendPrintable(&label_, type);
    for (const Value* v = first; v != last; ++v) {
      lines_.textLine("  ", v == first ? std::string_view(label_) : "",
                      attributeText(type, *v, &scratch_));
    }
  }

  const std::string& realmLabelOf(std::string_view home) {
    // The flag matters for the first principal: an empty realm id would equal the still empty
    // realm_ and be given a label that was never made. The id is copied because the principal it
    // came from may be gone by the next call.
    if (!realmKnown_ || home != realm_) {
      realm_.assign(home);
      realmLabel_ = realmLabel(home);
      realmKnown_ = true;
    }
    return realmLabel_;
  }

  Lines lines_;
  std::string scratch_;
  std::string label_;
  std::string realm_;
  std::string realmLabel_;
  bool realmKnown_ = false;
};

}  // namespace

// One printer for the whole listing, so that blocks stand apart by one empty line across
// batches as within one.
class PlainListingWriter::Printer {
 public:
  explicit Printer(OutputBuffer& out) : out_(out), principals_(out) {}

  // Looks at direct children only and passes over other tags, so the root of any answer can be
  // handed in; without principals nothing is written.
  void principals(const QORMessageNode& root) {
    for (const QORMessageNode* c = root.firstChild(); c; c = c->nextSibling()) {
      if (c->tag() == qor_tag::kUserAnswer || c->tag() == qor_tag::kGroupAnswer) {
        block(views_.read(*c));
      }
    }
  }

  void records(const QORPrincipalBatch& batch) {
    for (const auto& record : batch) {
      // Skipped before separate(), so that a null record leaves no stray empty line.
      if (!record) continue;
      separate();
      principals_.print(*record, views_);
    }
  }

 private:
  void block(const PrincipalView& principal) {
    separate();
    principals_.print(principal);
  }

  // Writes the empty line before a block, not after it, so the listing does not end in one. Both
  // kinds of input go through here and share first_, which lasts as long as the writer.
  void separate() {
    if (!first_) out_.Put('\n');
    first_ = false;
  }

  OutputBuffer& out_;
  PrincipalPrinter principals_;
  PrincipalViewReader views_;
  bool first_ = true;
};

PlainListingWriter::PlainListingWriter(OutputBuffer& out)
    : printer_(std::make_unique<Printer>(out)) {}

// Defined here because the unique_ptr needs the complete Printer to delete it, and the header only
// declares that class.
PlainListingWriter::~PlainListingWriter() = default;

void PlainListingWriter::principals(const QORMessageNode& root) { printer_->principals(root); }

void PlainListingWriter::records(const QORPrincipalBatch& batch) { printer_->records(batch); }

namespace {

// The range check guards the table index, and a number outside it is printed bare: 2 gives "2
// (group)", 9 gives "9".
std::string typeText(int64_t type) {
  static const char* const kNames[] = {"unknown", "user",  "group",
                                       "domain",  "alias", "well-known group"};
  const std::string number = std::to_string(type);
  if (type < 0 || type > 5) return number;
  return number + " (" + kNames[type] + ")";
}

// The presence of the child decides, not its text: an absent name or domain has no line, while one
// present but empty keeps its label. The realm line is printed in either case.
void printName(Lines& lines, const QORMessageNode& element) {
  if (element.child(qor_tag::kNameText) != nullptr)
    lines.textLine("", "name", nameParts(element).name);
  if (element.child(qor_tag::kNameDomain) != nullptr)
    lines.textLine("", "domain", nameParts(element).domain);
  lines.line("", "realm", realmLabel(nameParts(element).realmId));
}

void printToken(OutputBuffer& out, const QORMessageNode& token) {
  Lines lines(out);
  if (const QORMessageNode* user = token.child(qor_tag::kTokenUserSid))
    lines.textLine("", "user", user->value());
  if (const QORMessageNode* name = token.child(qor_tag::kTokenName)) printName(lines, *name);
  const QORMessageNode* groups = token.child(qor_tag::kTokenGroupSids);
  bool first = true;
  // A token without the groups element skips the loop. Only the first SID carries the label, so
  // `first` is cleared after a line is printed and not by children with other tags.
  for (const QORMessageNode* c = groups ? groups->firstChild() : nullptr; c; c = c->nextSibling()) {
    if (c->tag() != qor_tag::kTokenGroupSid) continue;
    lines.textLine("", first ? "groups" : "", c->value());
    first = false;
  }
}

void printNameAnswer(OutputBuffer& out, const QORMessageNode& name, const QORMessageNode* type) {
  Lines lines(out);
  printName(lines, name);
  int64_t number = 0;
  // The iterator takes a non-const node, hence the cast; it is used here only to read. A type that
  // is absent or does not read as an integer leaves its line out.
  if (type != nullptr && QORMessageIterator(const_cast<QORMessageNode&>(*type)).getInt(&number) == 0)
    lines.line("", "type", typeText(number));
}

void printRealm(OutputBuffer& out, const QORRealm& realm) {
  Lines lines(out);
  lines.raw().append(realm.id.toString()).push_back('\n');
  lines.textLine("  ", "name", realm.name);
  const char* kind = realm.type == qor_auth_type::kSystemAccounts ? " (system accounts)"
                     : realm.type == qor_auth_type::kDirectory    ? " (directory)"
                                                                  : "";
  lines.line("  ", "type", std::to_string(realm.type) + kind);
  lines.line("  ", "builtin", realm.builtin != 0 ? "yes" : "no");
  // The object's class decides here, not its type number: a realm that is no QORDirRealm gives
  // null and ends after the builtin line.
  if (const auto* directory = dynamic_cast<const QORDirRealm*>(&realm)) {
    lines.textLine("  ", "directory", directory->directory);
    lines.line("  ", "number", std::to_string(directory->directoryNumber));
    if (directory->credentials.login.isPresent())
      lines.textLine("  ", "login", directory->credentials.login.get());
  }
}


// One line per name: NAME  REALM  N failures[, locked for S s]; after a reset, how many went.
void printFaillock(OutputBuffer& out, const QORMessageNode& counts, const QORMessageNode* cleared) {
  std::vector<FaillockRow> rows;
  // Rows that cannot be read end the output here, before the cleared count as well.
  if (!readFaillockAnswer(counts, &rows)) return;
  for (const FaillockRow& row : rows) {
    std::string line = printable(row.name) + "  " + printable(row.realm) + "  " +
                       std::to_string(row.failures) +
                       (row.failures == 1 ? " failure" : " failures");
    if (row.lockedForSeconds > 0) {
      line += ", locked for " + std::to_string(row.lockedForSeconds) + " s";
    }
    out.append(line);
    out.Put('\n');
  }
  if (cleared != nullptr) {
    out.append("cleared " + std::string(cleared->value()));
    out.Put('\n');
  }
}

}  // namespace

// REALM KIND SUBJECT AGE live|stale [not found]
void printCacheEntry(OutputBuffer& out, const QORMessageNode& entry) {
  // A child the entry lacks is printed as "-", so the later columns keep their place.
  const auto part = [&](uint32_t tag) {
    const QORMessageNode* c = entry.child(tag);
    return c == nullptr ? std::string("-") : printable(c->value());
  };
  out.append(part(qor_tag::kRealmId) + " " + part(qor_cache_tag::kKind) + " " +
             part(qor_cache_tag::kSubject) + " " + part(qor_cache_tag::kAgeSeconds) + "s " +
             (entry.child(qor_cache_tag::kLive) != nullptr ? "live" : "stale") +
             (entry.child(qor_cache_tag::kNotFound) != nullptr ? " not-found" : "") + "\n");
}

// Each section is tested on its own, so the order of the tests is the order of the output. The
// root's elements decide what is printed, not the command, which is why the options go unused.
void printPlain(const Options& /*options*/, const ReplyToPrint& reply, OutputBuffer& out) {
  if (reply.answer == nullptr) return;
  const QORMessageNode& root = reply.answer->root();
  if (const QORMessageNode* token = root.child(qor_tag::kTokenAnswer)) printToken(out, *token);
  if (const QORMessageNode* sid = root.child(qor_tag::kSidAnswer)) {
    out.append(printable(sid->value()));
    out.Put('\n');
  }
  if (const QORMessageNode* name = root.child(qor_tag::kAuthNameAnswer))
    printNameAnswer(out, *name, root.child(qor_tag::kAuthNameTypeAnswer));
  PlainListingWriter(out).principals(root);
  // Realms come from the reply's own list and not from the message tree, and keep their own
  // separator flag; null entries are skipped before it is touched.
  bool first = true;
  for (const auto& realm : reply.realms) {
    if (!realm) continue;
    if (!first) out.Put('\n');
    first = false;
    printRealm(out, *realm);
  }
  if (const QORMessageNode* id = root.child(qor_tag::kRealmId)) {
    out.append(id->value());
    out.Put('\n');
  }
  for (const QORMessageNode* c = root.firstChild(); c; c = c->nextSibling()) {
    if (c->tag() == qor_cache_tag::kCacheEntry) printCacheEntry(out, *c);
  }
  if (const QORMessageNode* flushed = root.child(qor_cache_tag::kCacheFlushed)) {
    out.append("flushed ");
    out.append(flushed->value());
    out.Put('\n');
  }
  if (const QORMessageNode* counts = root.child(qor_tag::kFaillockAnswer)) {
    printFaillock(out, *counts, root.child(qor_tag::kFaillockCleared));
  }
  if (reply.cache.offline) out.append(cacheNoteLine(reply.cache));
}

// An offline login takes precedence, and its text does not mention `incomplete`. Otherwise an age
// of 90 with `incomplete` set gives "cache: answered from the cache, 90 s old (the directory
// cannot be reached; may be incomplete)". The line end is part of the result.
std::string cacheNoteLine(const CacheNote& note) {
  const std::string age = std::to_string(note.ageSeconds) + " s old";
  if (note.offlineLogin) {
    return "cache: offline login (the directory cannot be reached; the login's token is " + age +
           ")\n";
  }
  return std::string("cache: answered from the cache, ") + age +
         " (the directory cannot be reached" + (note.incomplete ? "; may be incomplete" : "") +
         ")\n";
}
