/*
 * Writes replies as indented JSON, each object followed by a newline. A single reply or failure
 * uses a JsonReply for one call, while JsonListingWriter keeps one alive across batches: the head
 * leaves an array open, batches add principals to it, and the tail closes it. All of these end in
 * JsonReply::finish, which writes the message and result and closes the outermost object. The
 * fixed keys of an object are written in alphabetical order, so a new key has to be put in its
 * place by hand.
 */
#include "host/output_json.h"

#include <memory>
#include <string>
#include <string_view>

#include "host/json_writer.h"

#include "framework/base/result_codes.h"
#include "framework/messages/message_tags.h"
#include "host/cache_answer.h"
#include "host/faillock_answer.h"
#include "host/principal_view.h"
#include "host/text_escapes.h"

namespace {

using Writer = JsonWriter;

}  // namespace

// One instance writes one outermost object, since writer_ holds the nesting reached so far. Each
// method that writes a value leaves the nesting as it found it; listingHead, listingTail and
// finish do not, and have to be paired.
class JsonReply {
 public:
  explicit JsonReply(OutputBuffer& out) : writer_(out) { writer_.SetIndent(' ', 2); }

  // Bytes that are UTF-8 are written without a copy; others go through a copy with the bad bytes
  // replaced, because JSON text must be valid Unicode.
  void text(std::string_view value) {
    if (isUtf8(value)) {
      writer_.String(value.data(), static_cast<rapidjson::SizeType>(value.size()));
      return;
    }
    const std::string replaced = replacingBadUtf8(value);
    writer_.String(replaced.data(), static_cast<rapidjson::SizeType>(replaced.size()));
  }
  void key(std::string_view name) {
    writer_.Key(name.data(), static_cast<rapidjson::SizeType>(name.size()));
  }
  // The reply's own keys, string literals: written without a look at their bytes.
  template <size_t N>
  void key(const char (&literal)[N]) {
    writer_.Key(literal);
  }
  // For texts where empty means there is none.
  void textOrNull(std::string_view value) {
    if (value.empty()) {
      writer_.Null();
    } else {
      text(value);
    }
  }

  void name(const QORMessageNode* element) {
    if (element == nullptr) {
      writer_.Null();
      return;
    }
    name(nameParts(*element));
  }

  // An empty domain or name becomes null, while an empty realm id stays an empty string.
  void name(const NameParts& parts) {
    writer_.StartObject();
    key("domain");
    textOrNull(parts.domain);
    key("name");
    textOrNull(parts.name);
    key("realmId");
    text(parts.realmId);
    writer_.EndObject();
  }

  void names(const std::vector<NameParts>& list) {
    writer_.StartArray();
    for (const NameParts& parts : list) name(parts);
    writer_.EndArray();
  }

  // In a token that is present, groupSids is an array even when there are no groups, and a missing
  // user SID is null.
  void token(const QORMessageNode* token) {
    if (token == nullptr) {
      writer_.Null();
      return;
    }
    writer_.StartObject();
    key("groupSids");
    writer_.StartArray();
    const QORMessageNode* groups = token->child(qor_tag::kTokenGroupSids);
    for (const QORMessageNode* c = groups ? groups->firstChild() : nullptr; c; c = c->nextSibling()) {
      // Children with another tag are passed over.
      if (c->tag() == qor_tag::kTokenGroupSid) text(c->value());
    }
    writer_.EndArray();
    key("name");
    name(token->child(qor_tag::kTokenName));
    key("userSid");
    const QORMessageNode* user = token->child(qor_tag::kTokenUserSid);
    if (user != nullptr) {
      text(user->value());
    } else {
      writer_.Null();
    }
    writer_.EndObject();
  }

  // The values of all attributes lie in one list, and each attribute names its stretch: firstValue
  // 3 with valueCount 2 takes values[3] and values[4]. A single value is still written as an
  // array.
  void attributes(const PrincipalView& p) {
    writer_.StartObject();
    for (const PrincipalView::Attribute& a : p.attributes) {
      key(a.type);
      writer_.StartArray();
      for (size_t i = 0; i < a.valueCount; ++i) {
        // scratch_ is lent to attributeText for each value, so a text has to be written before the
        // next one is made.
        text(attributeText(a.type, p.values[a.firstValue + i], &scratch_));
      }
      writer_.EndArray();
    }
    writer_.EndObject();
  }

  void principal(const PrincipalView& p) {
    writer_.StartObject();
    key("attributes");
    attributes(p);
    key("memberGroups");
    names(p.memberGroups);
    key("memberOf");
    names(p.memberOf);
    key("memberUsers");
    names(p.memberUsers);
    key("name");
    name(p.name);
    writer_.EndObject();
  }

  // No answer gives an empty array, not null.
  void principals(const ReplyToPrint& reply) {
    writer_.StartArray();
    if (reply.answer != nullptr) principalsOf(reply.answer->root());
    writer_.EndArray();
  }

  // The principal elements below `root`, inside an array begun.
  void principalsOf(const QORMessageNode& root) {
    for (const QORMessageNode* c = root.firstChild(); c; c = c->nextSibling()) {
      // Elements that are neither a user nor a group are skipped, so the root may hold others as
      // well.
      if (c->tag() == qor_tag::kUserAnswer || c->tag() == qor_tag::kGroupAnswer) {
        principal(views_.read(*c));
      }
    }
  }

  // The records of a batch, inside an array begun.
  void records(const QORPrincipalBatch& batch) {
    for (const auto& record : batch) principal(views_.read(*record));
  }

  // A listing's object up to its array of principals, which batches fill.
  void listingHead() {
    // Leaves the outer object, the answer object and the array open; listingTail must close them
    // in reverse order.
    writer_.StartObject();
    key("answer");
    writer_.StartObject();
    key("principals");
    writer_.StartArray();
  }

  // The rest after the last batch; a listing that failed says it is not complete.
  void listingTail(int result, const std::string& message) {
    writer_.EndArray();
    writer_.EndObject();
    // The key appears only on failure: a listing without it is whole. It is written here to stand
    // between "answer" and "message".
    if (result != qor_result::kOk) {
      key("complete");
      writer_.Bool(false);
    }
    finish(result, message, QORLoginNotice());
  }

  void realm(const QORRealm& realm) {
    // Only a directory realm has the keys directory, directoryNumber and login; for other realms
    // they are left out, not null. The test is made twice below to keep the keys in order.
    const auto* directory = dynamic_cast<const QORDirRealm*>(&realm);
    writer_.StartObject();
    key("builtin");
    writer_.Bool(realm.builtin != 0);
    if (directory != nullptr) {
      key("directory");
      text(directory->directory);
      key("directoryNumber");
      writer_.Int64(directory->directoryNumber);
    }
    key("id");
    text(realm.id.toString());
    if (directory != nullptr) {
      key("login");
      // Of the credentials only the login is written.
      if (directory->credentials.login.isPresent()) {
        text(directory->credentials.login.get());
      } else {
        writer_.Null();
      }
    }
    key("name");
    text(realm.name);
    key("type");
    writer_.Int64(realm.type);
    writer_.EndObject();
  }

  void realms(const ReplyToPrint& reply) {
    writer_.StartArray();
    for (const auto& r : reply.realms) {
      // Empty pointers in the list are skipped.
      if (r) realm(*r);
    }
    writer_.EndArray();
  }

  void valueText(const QORMessageNode* element) {
    if (element == nullptr) {
      writer_.Null();
    } else {
      text(element->value());
    }
  }

  // An element that is missing or does not read as an integer gives null, so 0 always means a
  // value of 0 was read.
  void integer(const QORMessageNode* element) {
    int64_t value = 0;
    if (element == nullptr ||
        QORMessageIterator(const_cast<QORMessageNode&>(*element)).getInt(&value) != 0) {
      writer_.Null();
    } else {
      writer_.Int64(value);
    }
  }

  // Null means no readable answer; an answer read without rows gives an empty array.
  void faillock(const QORMessageNode* answer) {
    std::vector<FaillockRow> rows;
    if (answer == nullptr || !readFaillockAnswer(*answer, &rows)) {
      writer_.Null();
      return;
    }
    writer_.StartArray();
    for (const FaillockRow& row : rows) {
      writer_.StartObject();
      key("failures");
      writer_.Int64(row.failures);
      key("lockedForSeconds");
      writer_.Int64(row.lockedForSeconds);
      key("name");
      text(row.name);
      key("realm");
      text(row.realm);
      writer_.EndObject();
    }
    writer_.EndArray();
  }

  // The keys of `command` (see the header), null for a failed request.
  void answer(Command command, const ReplyToPrint& reply) {
    const bool ok = reply.result == qor_result::kOk;
    // Gives null for a failed request, which token, name, valueText, integer and faillock each
    // write as null. The list commands test `ok` themselves, because their writers would turn a
    // missing answer into an empty array, as if nothing had been found.
    const auto element = [&](uint32_t tag) { return ok ? answerElement(reply, tag) : nullptr; };
    writer_.StartObject();
    switch (command) {
      case Command::kAuthenticate:
      case Command::kToken:
        key("token");
        token(element(qor_tag::kTokenAnswer));
        break;
      case Command::kSid:
        key("sid");
        valueText(element(qor_tag::kSidAnswer));
        break;
      case Command::kName:
        key("name");
        name(element(qor_tag::kAuthNameAnswer));
        key("type");
        integer(element(qor_tag::kAuthNameTypeAnswer));
        break;
      case Command::kUsers:
      case Command::kGroups:
        key("principals");
        if (ok) {
          principals(reply);
        } else {
          writer_.Null();
        }
        break;
      case Command::kRealmsList:
        key("realms");
        if (ok) {
          realms(reply);
        } else {
          writer_.Null();
        }
        break;
      case Command::kRealmsAdd:
        key("id");
        valueText(element(qor_tag::kRealmId));
        break;
      case Command::kCacheList:
        key("entries");
        if (ok) {
          cacheEntries(reply);
        } else {
          writer_.Null();
        }
        break;
      case Command::kCacheFlush:
        key("flushed");
        integer(element(qor_cache_tag::kCacheFlushed));
        break;
      case Command::kFaillock:
        key("cleared");
        integer(element(qor_tag::kFaillockCleared));
        key("faillock");
        faillock(element(qor_tag::kFaillockAnswer));
        break;
      // Other commands get an empty answer object.
      default:
        break;
    }
    writer_.EndObject();
  }

  void reply(Command command, const ReplyToPrint& reply) {
    writer_.StartObject();
    key("answer");
    answer(command, reply);
    // The "cache" key is there only for an offline answer, so its "offline" is true whenever it is
    // written.
    if (reply.cache.offline) cacheNote(reply.cache);
    finish(reply.result, reply.message, reply.notice);
  }

  // The command is not known here, so the answer is an empty object without the keys that a failed
  // reply would show as null.
  void failure(int result, const std::string& message) {
    writer_.StartObject();
    key("answer");
    writer_.StartObject();
    writer_.EndObject();
    finish(result, message, QORLoginNotice());
  }

 private:
  void cacheEntries(const ReplyToPrint& reply) {
    writer_.StartArray();
    for (const QORMessageNode* c = reply.answer ? reply.answer->root().firstChild() : nullptr; c;
         c = c->nextSibling()) {
      // The root's other elements are not entries and are passed over.
      if (c->tag() != qor_cache_tag::kCacheEntry) continue;
      writer_.StartObject();
      key("ageSeconds");
      integer(c->child(qor_cache_tag::kAgeSeconds));
      key("kind");
      valueText(c->child(qor_cache_tag::kKind));
      key("live");
      // A flag by presence: the element's own value is not looked at. notFound works the same way.
      writer_.Bool(c->child(qor_cache_tag::kLive) != nullptr);
      key("notFound");
      writer_.Bool(c->child(qor_cache_tag::kNotFound) != nullptr);
      key("realmId");
      valueText(c->child(qor_tag::kRealmId));
      key("subject");
      valueText(c->child(qor_cache_tag::kSubject));
      writer_.EndObject();
    }
    writer_.EndArray();
  }

  void cacheNote(const CacheNote& note) {
    key("cache");
    writer_.StartObject();
    key("ageSeconds");
    writer_.Int64(note.ageSeconds);
    key("incomplete");
    writer_.Bool(note.incomplete);
    key("offline");
    writer_.Bool(note.offline);
    key("offlineLogin");
    writer_.Bool(note.offlineLogin);
    writer_.EndObject();
  }

  // A negative count stands for none given and becomes null; 0 is a real count and is written.
  void intOrNull(long value) {
    if (value < 0) {
      writer_.Null();
    } else {
      writer_.Int64(value);
    }
  }

  // Only a login that a realm said something about carries it.
  void notice(const QORLoginNotice& notice) {
    if (notice.empty()) return;
    key("passwordPolicy");
    writer_.StartObject();
    key("graceLoginsLeft");
    intOrNull(notice.graceLoginsLeft);
    key("secondsBeforeExpiry");
    intOrNull(notice.secondsBeforeExpiry);
    key("state");
    text(notice.state);
    key("text");
    text(notice.text);
    writer_.EndObject();
  }

  // The last call for any object: it closes the outermost one, so nothing but the newline may
  // follow.
  void finish(int result, const std::string& message, const QORLoginNotice& said) {
    key("message");
    text(message);
    notice(said);
    key("result");
    writer_.Int(result);
    writer_.EndObject();
  }

  Writer writer_;
  // Kept with scratch_ for the whole reply, so that both serve one principal after another.
  PrincipalViewReader views_;
  std::string scratch_;
};

JsonListingWriter::JsonListingWriter(OutputBuffer& out) : out_(out) {}

// Defined here because destroying reply_ needs the complete JsonReply.
JsonListingWriter::~JsonListingWriter() = default;

// Writes the head on first use. As finish comes through here too, a listing without a batch still
// gives a complete object with an empty array.
JsonReply& JsonListingWriter::begun() {
  if (!reply_) {
    reply_ = std::make_unique<JsonReply>(out_);
    reply_->listingHead();
  }
  return *reply_;
}

void JsonListingWriter::principals(const QORMessageNode& root) { begun().principalsOf(root); }

void JsonListingWriter::records(const QORPrincipalBatch& batch) { begun().records(batch); }

// To be called once, after the last batch: the array is closed afterwards, and reply_ stays set,
// so no new head would be written.
void JsonListingWriter::finish(int result, const std::string& message) {
  begun().listingTail(result, message);
  out_.Put('\n');
}

void printJson(const Options& options, const ReplyToPrint& reply, OutputBuffer& out) {
  JsonReply(out).reply(options.command, reply);
  out.Put('\n');
}

void printJsonFailure(int result, const std::string& text, OutputBuffer& out) {
  JsonReply(out).failure(result, text);
  out.Put('\n');
}
