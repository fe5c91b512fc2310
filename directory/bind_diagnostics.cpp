/*
 * Turns the wording of a server's refusal into enum values by matching text, without keeping
 * anything between calls. For a bind, refusedBindVerdict weighs the status first, then the policy
 * answer, and last the code that activeDirectoryDataCode finds in the text and verdictOfDataCode
 * maps. A refused new password goes through passwordRefusalOf, whose result passwordRefusalText
 * puts into words. Text that matches nothing ends as kInvalidCredentials or kNone, not as an
 * error.
 */
#include "directory/bind_diagnostics.h"

#include <strings.h>

#include <cctype>

namespace {

// Compares by explicit length, as a string_view need not end in a NUL. An empty `part` is found in
// every text.
bool containsNoCase(std::string_view text, std::string_view part) {
  if (part.size() > text.size()) return false;
  for (size_t i = 0; i + part.size() <= text.size(); ++i) {
    if (strncasecmp(text.data() + i, part.data(), part.size()) == 0) return true;
  }
  return false;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  // std::tolower is undefined for negative values, which a plain char above 0x7F can be, hence the
  // cast first.
  const char lower = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower >= 'a' && lower <= 'f') return lower - 'a' + 10;
  return -1;
}

AccountVerdict verdictOfDataCode(long code) {
  switch (code) {
    case 0x775:
      return AccountVerdict::kAccountLocked;
    case 0x532:
      return AccountVerdict::kPasswordExpired;
    case 0x533:  // disabled
    case 0x701:  // the account expired
      return AccountVerdict::kAccountDisabled;
    case 0x530:  // not at this time
    case 0x531:  // not from this workstation
      return AccountVerdict::kLoginRestricted;
    case 0x773:
      return AccountVerdict::kMustChange;
    default:  // 525 (no such user), 52e (wrong password) and anything unknown alike
      return AccountVerdict::kInvalidCredentials;
  }
}

}  // namespace

long activeDirectoryDataCode(std::string_view diagnostic) {
  static constexpr std::string_view kMarker = "data ";
  // A marker that fails a test below does not end the search; the next one is tried. In "error,
  // data 52e, v3839" the marker follows a space, the digits add up to 0x52e (1326) and the comma
  // ends them.
  for (size_t at = 0; at + kMarker.size() <= diagnostic.size(); ++at) {
    if (strncasecmp(diagnostic.data() + at, kMarker.data(), kMarker.size()) != 0) continue;
    // A word of its own: "metadata 775" says nothing.
    if (at > 0 && diagnostic[at - 1] != ' ' && diagnostic[at - 1] != ',') continue;
    long code = 0;
    size_t digits = 0;
    size_t i = at + kMarker.size();
    // AD writes at most a few hex digits; more is not a data code, and must not overflow.
    for (; i < diagnostic.size() && hexDigit(diagnostic[i]) >= 0 && digits < 9; ++i, ++digits) {
      code = code * 16 + hexDigit(diagnostic[i]);
    }
    // The digits must run up to a separator or the end of the text: "data 52ex" is passed over,
    // not read as 52e.
    const bool ends = i == diagnostic.size() || diagnostic[i] == ',' || diagnostic[i] == ' ' ||
                      diagnostic[i] == ')';
    if (digits > 0 && digits <= 8 && ends) return code;
  }
  return -1;
}

AccountVerdict refusedBindVerdict(const DirectoryResult& bind, const PasswordPolicyState& policy) {
  if (bind.status == DirectoryStatus::kPasswordMustChange) return AccountVerdict::kMustChange;
  // Any other status, kNoSuchObject included, reads like a wrong password, and neither policy nor
  // text is looked at.
  if (bind.status != DirectoryStatus::kInvalidCredentials) {
    return AccountVerdict::kInvalidCredentials;
  }
  // An answer with one of these three errors wins over the text; any other error falls through to
  // the data code.
  if (policy.answered) {
    switch (policy.error) {
      case PasswordPolicyState::Error::kAccountLocked:
        return AccountVerdict::kAccountLocked;
      case PasswordPolicyState::Error::kPasswordExpired:
        return AccountVerdict::kPasswordExpired;
      case PasswordPolicyState::Error::kChangeAfterReset:
        return AccountVerdict::kMustChange;
      default:
        break;
    }
  }
  // Text without a code gives -1, which lands in the default case as kInvalidCredentials.
  return verdictOfDataCode(activeDirectoryDataCode(bind.text));
}

PasswordRefusal passwordRefusalOf(std::string_view diagnostic) {
  struct Phrase {
    std::string_view words;
    PasswordRefusal refusal;
  };
  static constexpr Phrase kPhrases[] = {
      {"too short", PasswordRefusal::kTooShort},
      {"in history", PasswordRefusal::kInHistory},
      {"too young", PasswordRefusal::kTooYoung},
      {"not being changed from existing value", PasswordRefusal::kUnchanged},
      {"quality", PasswordRefusal::kQuality},
  };
  // The first phrase in table order wins, so a text with both "too short" and "quality" gives the
  // narrower kTooShort.
  for (const Phrase& p : kPhrases) {
    if (containsNoCase(diagnostic, p.words)) return p.refusal;
  }
  // Active Directory's check_password_restrictions: length, complexity or history, not which.
  if (containsNoCase(diagnostic, "0000052D")) return PasswordRefusal::kQuality;
  return PasswordRefusal::kNone;
}

const char* passwordRefusalText(PasswordRefusal refusal) {
  // Without a default case, compilers that check enum switches can point out a new reason that has
  // no text here.
  switch (refusal) {
    case PasswordRefusal::kTooShort:
      return "the new password is too short for the directory's password policy";
    case PasswordRefusal::kInHistory:
      return "the new password was used before (the directory's password history)";
    case PasswordRefusal::kTooYoung:
      return "the password was changed too recently to be changed again";
    case PasswordRefusal::kQuality:
      return "the new password does not meet the directory's password policy";
    case PasswordRefusal::kUnchanged:
      return "the new password is the same as the current one";
    case PasswordRefusal::kNone:
      break;
  }
  return "";
}

std::string durationText(long seconds) {
  if (seconds < 0) seconds = 0;
  struct Unit {
    long seconds;
    const char* name;
  };
  static constexpr Unit kUnits[] = {{86400, "days"}, {3600, "hours"}, {60, "minutes"}};
  for (const Unit& u : kUnits) {
    // Adding half a unit rounds to the nearest. 129600 seconds (36 hours) give 2 and so "2 days";
    // one second less gives 1 there and falls to "36 hours".
    const long rounded = (seconds + u.seconds / 2) / u.seconds;
    if (rounded >= 2) return std::to_string(rounded) + " " + u.name;
  }
  // Reached below 90 seconds, as 90 already rounds to 2 minutes. Only this unit needs a singular,
  // since the larger ones start at 2.
  return std::to_string(seconds) + (seconds == 1 ? " second" : " seconds");
}
