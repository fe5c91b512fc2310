// The framing of the two streams that the hostile-path fixtures read without decoding them: an
// LDAP message (a BER SEQUENCE: tag, length in the short or long form, content) and a TLS record
// (type, version, 16-bit length, body). Each answers what it reads (a frame's size, an LDAP
// message's protocol tag) once `head`, the first bytes of a frame, holds enough of it, and
// nothing before. Pure; safe for concurrent use.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace qor_test {

// The size of the LDAP message that begins with `head` (header and content).
inline std::optional<size_t> ldapFrameSize(const std::string& head) {
  if (head.size() < 2) return std::nullopt;
  const unsigned char first = static_cast<unsigned char>(head[1]);
  if (first < 0x80) return 2 + static_cast<size_t>(first);
  const size_t lengthBytes = first & 0x7f;
  if (head.size() < 2 + lengthBytes) return std::nullopt;
  size_t length = 0;
  for (size_t i = 0; i < lengthBytes; ++i) {
    length = (length << 8) | static_cast<unsigned char>(head[2 + i]);
  }
  return 2 + lengthBytes + length;
}

// The protocol tag of the LDAP message that begins with `head` (what follows its message id),
// once `head` reaches it.
inline std::optional<unsigned char> ldapAnswerTag(const std::string& head) {
  if (head.size() < 2) return std::nullopt;
  const unsigned char first = static_cast<unsigned char>(head[1]);
  const size_t id = 2 + (first < 0x80 ? 0 : (first & 0x7f));  // the message id's INTEGER
  if (head.size() < id + 2) return std::nullopt;
  const size_t tag = id + 2 + static_cast<unsigned char>(head[id + 1]);
  if (head.size() <= tag) return std::nullopt;
  return static_cast<unsigned char>(head[tag]);
}

constexpr unsigned char kTlsApplicationData = 23;

// The size of the TLS record that begins with `head` (its 5-byte header and body).
inline std::optional<size_t> tlsFrameSize(const std::string& head) {
  if (head.size() < 5) return std::nullopt;
  const size_t length = (static_cast<size_t>(static_cast<unsigned char>(head[3])) << 8) |
                        static_cast<unsigned char>(head[4]);
  return 5 + length;
}

}  // namespace qor_test
