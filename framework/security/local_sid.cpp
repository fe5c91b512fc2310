// SIDs of principals of agent-managed environments (encoding in local_sid.h).
#include "framework/security/local_sid.h"

#include <vector>

namespace {

constexpr uint64_t kLocalAuthority = 9;
constexpr size_t kEnvironmentWords = 4;
constexpr size_t kSubCount = kEnvironmentWords + 2;

bool isKnownType(int type) {
  return type == QORLocalSID::kUser || type == QORLocalSID::kGroup ||
         type == QORLocalSID::kSecondUser;
}

}  // namespace

QORLocalSID::QORLocalSID(const QORSID& sid) : sid_(sid) {
  const std::vector<uint32_t>& sub = sid.subAuthorities();
  if (sid.authority() != kLocalAuthority || sub.size() != kSubCount) return;
  const int type = static_cast<int>(sub[kEnvironmentWords]);
  if (sub[kEnvironmentWords] > 3 || !isKnownType(type)) return;
  QORGUIDBase::Bytes bytes{};
  for (size_t w = 0; w < kEnvironmentWords; ++w) {
    for (int i = 0; i < 4; ++i) bytes[4 * w + i] = static_cast<uint8_t>(sub[w] >> (24 - 8 * i));
  }
  eid_ = QOREID(QORGUIDBase(bytes));
  type_ = type;
  id_ = sub[kEnvironmentWords + 1];
}

QORLocalSID::QORLocalSID(uint32_t id, int principalType, const QOREID& eid) {
  // An unknown type has no encoding; the result is the empty local SID rather than one that
  // would decode to something else.
  if (!isKnownType(principalType)) return;
  std::vector<uint32_t> sub;
  const QORGUIDBase::Bytes& bytes = eid.bytes();
  for (size_t w = 0; w < kEnvironmentWords; ++w) {
    uint32_t word = 0;
    for (int i = 0; i < 4; ++i) word = (word << 8) | bytes[4 * w + i];
    sub.push_back(word);
  }
  sub.push_back(static_cast<uint32_t>(principalType));
  sub.push_back(id);
  sid_ = QORSID(kLocalAuthority, std::move(sub));
  eid_ = eid;
  type_ = principalType;
  id_ = id;
}
