// 16-byte identifiers: realm ids (QORGUID) and environment ids (QOREID).
//
// Text form: the 32 hex digits of the bytes in order, as 8-4-4-4-12 in lower case
// ("00000000-0000-0000-0000-000000000010"); parsing takes either letter case and nothing else
// (no braces, no surrounding space). The all-zero value is empty and not valid.
//
// Threads: plain values; one writer at a time. generate() may be called from several threads.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "framework/base/export.h"

class QORMessageIterator;

class QOR_FRAMEWORK_API QORGUIDBase {
 public:
  using Bytes = std::array<uint8_t, 16>;

  constexpr QORGUIDBase() : bytes_{} {}
  // From two 64-bit halves: `high` gives bytes 0-7 and `low` bytes 8-15, big-endian. Constant
  // so that fixed ids are ready before any other library's static initialisers use them.
  constexpr QORGUIDBase(uint64_t high, uint64_t low) : bytes_{} {
    for (int i = 0; i < 8; ++i) {
      bytes_[i] = static_cast<uint8_t>(high >> (56 - 8 * i));
      bytes_[8 + i] = static_cast<uint8_t>(low >> (56 - 8 * i));
    }
  }
  constexpr explicit QORGUIDBase(const Bytes& bytes) : bytes_(bytes) {}
  // From 16 raw bytes at `data`.
  static QORGUIDBase fromBytes(const uint8_t* data);

  // Fills the id with a new random value from the system's cryptographic source; 0 on success.
  int generate();
  // Not all zero.
  bool isValid() const;
  std::string toString() const;
  // The same text into a buffer of the caller's, without a string.
  static constexpr size_t kTextSize = 36;
  void formatText(char (&out)[kTextSize]) const;
  // Parses the text form into *out; 0 on success, -1 (and *out untouched) on malformed text.
  static int fromString(std::string_view text, QORGUIDBase* out);

  const Bytes& bytes() const { return bytes_; }
  uint64_t high() const;
  uint64_t low() const;

  bool operator==(const QORGUIDBase& o) const { return bytes_ == o.bytes_; }
  bool operator!=(const QORGUIDBase& o) const { return bytes_ != o.bytes_; }
  // Total order: bytes compared lexicographically.
  bool operator<(const QORGUIDBase& o) const { return bytes_ < o.bytes_; }

 protected:
  Bytes bytes_;
};

class QOR_FRAMEWORK_API QORGUID : public QORGUIDBase {
 public:
  using QORGUIDBase::QORGUIDBase;
  constexpr QORGUID() = default;
  constexpr QORGUID(const QORGUIDBase& base) : QORGUIDBase(base) {}  // NOLINT: a GUID is its base

  // Reads an id from the current element of a message (an element of type "guid");
  // 0 on success, -1 when the element is not a well-formed id (*out untouched).
  struct QOR_FRAMEWORK_API Reader {
    static int read(const QORMessageIterator& it, QORGUID* out);
  };
  // Writes an id as a new child element `tag` of the current element; the cursor stays where
  // it was. 0 on success.
  struct QOR_FRAMEWORK_API Writer {
    static int write(QORMessageIterator& it, uint32_t tag, const QORGUID& value);
  };
};

// Environment id.
class QOR_FRAMEWORK_API QOREID : public QORGUIDBase {
 public:
  using QORGUIDBase::QORGUIDBase;
  constexpr QOREID() = default;
  constexpr explicit QOREID(const QORGUIDBase& base) : QORGUIDBase(base) {}
  // Names no environment (the empty id).
  static const QOREID EID_INVALID;
};
