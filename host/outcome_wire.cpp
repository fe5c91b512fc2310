/*
 * Turns a RequestOutcome into bytes and back, either alone or as the frames of a stream. The
 * encoder and the decoder must keep the same field order, since nothing in the bytes names a
 * field. Reading checks each length against the bytes left before it moves on. A frame wraps one
 * whole encoded outcome, and takeFrames leaves an unfinished frame in the caller's string, so that
 * it can be called again when more bytes have come.
 */
#include "host/outcome_wire.h"

#include <cstdint>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>

#include "framework/messages/message.h"

namespace {

constexpr char kMagic[] = "QOROUT2\n";
// Without the literal's closing zero, so 8 bytes go on the wire.
constexpr size_t kMagicSize = sizeof kMagic - 1;
// As deep as a message file may nest: the tree is walked recursively both ways.
constexpr int kMaxDepth = 256;
// The least an element takes: tag, two text lengths, child count.
constexpr size_t kSmallestElement = 16;

// Lowest byte first, whatever the machine's own order: 0x0102 goes out as 02 01 00 00.
void putU32(std::string* out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out->push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

void putText(std::string* out, std::string_view text) {
  putU32(out, static_cast<uint32_t>(text.size()));
  out->append(text);
}

// Writes a node ahead of its children, depth first. The child count comes before them because no
// mark ends the list.
void putElement(std::string* out, const QORMessageNode& node) {
  putU32(out, node.tag());
  putText(out, node.type());
  putText(out, node.value());
  putU32(out, static_cast<uint32_t>(node.childCount()));
  for (const QORMessageNode* c = node.firstChild(); c != nullptr; c = c->nextSibling()) {
    putElement(out, *c);
  }
}

// A cursor over bytes it does not own: the views that text() gives point into them, so the bytes
// must outlive both. at_ never passes the end, which keeps size() - at_ from wrapping around.
// After a read that answers false the position may have moved, so decoding has to stop there.
class Reader {
 public:
  explicit Reader(std::string_view bytes) : bytes_(bytes) {}

  bool u32(uint32_t* out) {
    if (bytes_.size() - at_ < 4) return false;
    uint32_t value = 0;
    for (int i = 0; i < 4; ++i) {
      // The step through unsigned char matters where char is signed: a byte of 0x80 would
      // otherwise fill the higher bits with ones.
      value |= static_cast<uint32_t>(static_cast<unsigned char>(bytes_[at_ + i])) << (8 * i);
    }
    at_ += 4;
    *out = value;
    return true;
  }
  bool i32(int* out) {
    uint32_t value = 0;
    if (!u32(&value)) return false;
    *out = static_cast<int>(static_cast<int32_t>(value));
    return true;
  }
  bool text(std::string_view* out) {
    uint32_t size = 0;
    // The size is compared with what is left, not added to at_: with 10 bytes left, a size of 11
    // is refused.
    if (!u32(&size) || bytes_.size() - at_ < size) return false;
    *out = bytes_.substr(at_, size);
    at_ += size;
    return true;
  }
  bool byte(unsigned char* out) {
    if (at_ == bytes_.size()) return false;
    *out = static_cast<unsigned char>(bytes_[at_++]);
    return true;
  }
  bool magic() {
    if (bytes_.size() < kMagicSize || bytes_.substr(0, kMagicSize) != kMagic) return false;
    // Sets the position instead of advancing it, so this has to be the first read.
    at_ = kMagicSize;
    return true;
  }
  size_t left() const { return bytes_.size() - at_; }

  // The offline byte must be 1, since encodeOutcome writes a note only for an offline outcome. The
  // age comes low half first: low 5 and high 1 make 4294967301.
  bool cacheNote(CacheNote* out) {
    unsigned char mark = 0, offline = 0, login = 0, incomplete = 0;
    uint32_t low = 0, high = 0;
    if (!byte(&mark) || mark != 'C' || !byte(&offline) || !byte(&login) || !byte(&incomplete) ||
        offline != 1 || login > 1 || incomplete > 1 || !u32(&low) || !u32(&high)) {
      return false;
    }
    out->offline = true;
    out->offlineLogin = login == 1;
    out->incomplete = incomplete == 1;
    out->ageSeconds = static_cast<int64_t>((static_cast<uint64_t>(high) << 32) | low);
    // A high half of 0x80000000 or more gives a negative age, which is refused.
    return out->ageSeconds >= 0;
  }

  // The element's content into `at` (tag already set by the caller for children).
  bool element(QORMessageIterator& at, int depth) {
    // The root has depth 0, so the first element refused is one at depth 257. The bound also
    // limits how much stack the recursion can take.
    if (depth > kMaxDepth) return false;
    uint32_t tag = 0, children = 0;
    std::string_view type, value;
    if (!u32(&tag) || !text(&type) || !text(&value) || !u32(&children)) return false;
    if (!type.empty() || !value.empty()) at.setValue(type, value);
    // A count that the bytes left cannot hold is refused before anything is made for it.
    if (children > left() / kSmallestElement) return false;
    // The count fits the bytes by now: with 40 left, 2 children are the most that get here.
    for (uint32_t i = 0; i < children; ++i) {
      // addChild needs the tag before the child exists, so it is read ahead; the position then
      // goes back, because the recursive call reads the element from its tag on.
      const size_t mark = at_;
      uint32_t childTag = 0;
      if (!u32(&childTag)) return false;
      at_ = mark;
      at.addChild(childTag);
      if (!element(at, depth + 1)) return false;
      // Back to the parent; otherwise the next child would be added below this one.
      at.up();
    }
    return true;
  }

 private:
  std::string_view bytes_;
  size_t at_ = 0;
};

}  // namespace

// The login notice goes between the reply message and the answered byte: state, text, then its two
// counts. A count of -1 travels as 0xffffffff and comes back as -1.
std::string encodeOutcome(const RequestOutcome& outcome) {
  std::string out(kMagic, kMagicSize);
  putU32(&out, static_cast<uint32_t>(outcome.result));
  putU32(&out, static_cast<uint32_t>(outcome.refusedRight));
  putText(&out, outcome.usageError);
  putText(&out, outcome.reply.message);
  putText(&out, outcome.reply.notice.state);
  putText(&out, outcome.reply.notice.text);
  putU32(&out, static_cast<uint32_t>(outcome.reply.notice.graceLoginsLeft));
  putU32(&out, static_cast<uint32_t>(outcome.reply.notice.secondsBeforeExpiry));
  // Both conditions, because the decoder expects an element after a 1.
  const bool answered = outcome.reply.answered && outcome.reply.answer;
  out.push_back(answered ? '\1' : '\0');
  if (answered) putElement(&out, outcome.reply.answer->root());
  const CacheNote& note = outcome.cache;
  // Without a note nothing is written at all; the decoder knows one by the bytes left after the
  // answer.
  if (note.offline) {
    out.push_back('C');
    for (bool flag : {note.offline, note.offlineLogin, note.incomplete}) {
      out.push_back(flag ? '\1' : '\0');
    }
    const uint64_t age = static_cast<uint64_t>(note.ageSeconds);
    putU32(&out, static_cast<uint32_t>(age & 0xffffffffu));
    putU32(&out, static_cast<uint32_t>(age >> 32));
  }
  return out;
}

// Builds a local outcome and moves it out at the very end, so that *out is untouched on failure.
// The texts stay views into `bytes` until all of it has been checked.
int decodeOutcome(std::string_view bytes, RequestOutcome* out, std::string* error) {
  Reader in(bytes);
  RequestOutcome outcome;
  std::string_view usage, message, noticeState, noticeText;
  int grace = -1, expiry = -1;
  unsigned char answered = 0;
  // The chain stops at the first read that fails, and its order is the layout of the bytes.
  bool ok = in.magic() && in.i32(&outcome.result) && in.i32(&outcome.refusedRight) &&
            in.text(&usage) && in.text(&message) && in.text(&noticeState) &&
            in.text(&noticeText) && in.i32(&grace) && in.i32(&expiry) && in.byte(&answered) &&
            answered <= 1;
  if (ok && answered == 1) {
    try {
      auto answer = std::make_shared<QORMessage>();
      QORMessageIterator root(answer->root());
      ok = in.element(root, 0);
      outcome.reply.answer = std::move(answer);
      outcome.reply.answered = true;
    } catch (const std::exception&) {  // a message past its size limit, or no memory for it
      ok = false;
    }
  }
  // Only a cache note may follow the answer; bytes beyond the note fail the next check.
  if (ok && in.left() != 0) ok = in.cacheNote(&outcome.cache);
  if (!ok || in.left() != 0) {
    *error = "the agent service's answer is not a request outcome";
    return -1;
  }
  outcome.usageError = std::string(usage);
  outcome.reply.message = std::string(message);
  outcome.reply.notice.state = std::string(noticeState);
  outcome.reply.notice.text = std::string(noticeText);
  // Any negative count becomes -1.
  outcome.reply.notice.graceLoginsLeft = grace < 0 ? -1 : grace;
  outcome.reply.notice.secondsBeforeExpiry = expiry < 0 ? -1 : expiry;
  // The result travels once but is kept in both the outcome and its reply.
  outcome.reply.result = outcome.result;
  *out = std::move(outcome);
  return 0;
}

namespace {

constexpr char kBatchFrame = 'B';
constexpr char kEndFrame = 'E';
// The kind byte and the four bytes of the length.
constexpr size_t kFrameHead = 5;

// Content of 300 bytes after kind 'B' gets the head 'B' 2c 01 00 00.
std::string frame(char kind, const std::string& content) {
  std::string out(1, kind);
  putU32(&out, static_cast<uint32_t>(content.size()));
  out += content;
  return out;
}

}  // namespace

// The batch need only live through this call, which copies its elements into the frame.
std::string encodeBatchFrame(const QORMessage& batch) {
  RequestOutcome part;
  part.reply.answered = true;
  // The outcome form's answer, without a copy of the batch: the pointer does not own it.
  part.reply.answer = std::shared_ptr<QORMessage>(std::shared_ptr<QORMessage>(),
                                                  const_cast<QORMessage*>(&batch));
  return frame(kBatchFrame, encodeOutcome(part));
}

std::string encodeEndFrame(const RequestOutcome& outcome) {
  return frame(kEndFrame, encodeOutcome(outcome));
}

// Walks the frames with `at` and erases them together at the end, so the string is not shifted for
// each one. Batches handed over before an error stay handed over.
int takeFrames(std::string* bytes, const std::function<int(const QORMessage&)>& batch,
               RequestOutcome* end, bool* ended, std::string* error) {
  size_t at = 0;
  while (!*ended && bytes->size() - at >= kFrameHead) {
    const char kind = (*bytes)[at];
    Reader head(std::string_view(*bytes).substr(at + 1, 4));
    uint32_t size = 0;
    // The head is judged before its content is waited for, so a wrong kind or an excessive size
    // fails at once.
    if ((kind != kBatchFrame && kind != kEndFrame) || !head.u32(&size) ||
        size > kMaxFrameBytes) {
      *error = "the agent service's answer is not a stream of request outcomes";
      return -1;
    }
    // With 12 bytes in hand and a size of 10, only 7 follow the head: all 12 stay for the next
    // call.
    if (bytes->size() - at - kFrameHead < size) break;  // the rest of it is still on the way
    RequestOutcome part;
    if (decodeOutcome(std::string_view(*bytes).substr(at + kFrameHead, size), &part, error) != 0)
      return -1;
    at += kFrameHead + size;
    if (kind == kEndFrame) {
      *end = std::move(part);
      *ended = true;
    } else if (!part.reply.answer || batch(*part.reply.answer) != 0) {
      *error = part.reply.answer ? "the listing could not be printed"
                                 : "the agent service sent a batch without principals";
      return -1;
    }
  }
  bytes->erase(0, at);
  // Also reached by a call made with *ended already set, which takes no frame and accepts no
  // further byte.
  if (*ended && !bytes->empty()) {
    *error = "the agent service sent more after the end of its answer";
    return -1;
  }
  return 0;
}
