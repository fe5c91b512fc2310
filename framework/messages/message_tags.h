// Numeric element tags of messages: every tag of the system in one place, so that no two
// meanings share a number. Tags of the agent configuration and of answers are fixed by what
// peers read; the inner layouts of value elements are this framework's own.
#pragma once

#include <cstdint>

namespace qor_tag {

// Agent configuration.
constexpr uint32_t kAgentSection = 1307;
constexpr uint32_t kAuthSection = 1858;
constexpr uint32_t kAuthConfig = 1021;
constexpr uint32_t kBuiltinRealmId = 2016;
constexpr uint32_t kRealmList = 1960;
constexpr uint32_t kRealm = 1957;
constexpr uint32_t kRealmId = 1010;

// Environments, inside 1307.
constexpr uint32_t kLocalEnvironmentId = 1101;
constexpr uint32_t kEnvironmentList = 1102;
constexpr uint32_t kEnvironment = 1103;
constexpr uint32_t kEnvironmentId = 1104;
constexpr uint32_t kEnvironmentParentId = 1105;
constexpr uint32_t kEnvironmentHostname = 1106;

// Rights granted to local users and groups by the host program, inside 1307.
constexpr uint32_t kRightsSection = 1200;
constexpr uint32_t kRightsGrant = 1201;
constexpr uint32_t kRightsUser = 1202;
constexpr uint32_t kRightsGroup = 1203;
constexpr uint32_t kRightsNumber = 1204;

// Answers.
constexpr uint32_t kUserAnswer = 1025;
constexpr uint32_t kGroupAnswer = 1029;
constexpr uint32_t kSidAnswer = 1911;
constexpr uint32_t kTokenAnswer = 1944;
constexpr uint32_t kAuthNameAnswer = 2045;
constexpr uint32_t kAuthNameTypeAnswer = 1007;
// The agent service's counts of failed logins (qorauth faillock): one 2101 per name, each with
// 2102 name, 2103 realm, 2104 failures, 2105 seconds it stays locked (0: not locked); 2106 how
// many a reset cleared.
constexpr uint32_t kFaillockAnswer = 2100;
constexpr uint32_t kFaillockEntry = 2101;
constexpr uint32_t kFaillockName = 2102;
constexpr uint32_t kFaillockRealm = 2103;
constexpr uint32_t kFaillockFailures = 2104;
constexpr uint32_t kFaillockLockedFor = 2105;
constexpr uint32_t kFaillockCleared = 2106;

// Fields of realm records (inside 1957, beside 1010).
constexpr uint32_t kRealmType = 1011;
constexpr uint32_t kRealmName = 1012;
constexpr uint32_t kRealmBuiltin = 1013;
constexpr uint32_t kRealmDirectory = 1014;
constexpr uint32_t kRealmDirectoryNumber = 1015;
constexpr uint32_t kRealmLogin = 1016;
constexpr uint32_t kRealmOwnId = 1017;

// Fields of a principal name element.
constexpr uint32_t kNameText = 1040;
constexpr uint32_t kNameDomain = 1041;
constexpr uint32_t kNameRealmId = 1042;

// Fields of a token element.
constexpr uint32_t kTokenUserSid = 1050;
constexpr uint32_t kTokenGroupSids = 1051;
constexpr uint32_t kTokenGroupSid = 1052;
constexpr uint32_t kTokenName = 1053;

// Fields of a security principal element.
constexpr uint32_t kPrincipalName = 1060;
constexpr uint32_t kPrincipalMemberOf = 1061;
constexpr uint32_t kPrincipalMemberGroups = 1062;
constexpr uint32_t kPrincipalMemberUsers = 1063;
constexpr uint32_t kPrincipalMember = 1064;  // one name inside the three lists above
constexpr uint32_t kPrincipalAttributes = 1065;
constexpr uint32_t kPrincipalAttribute = 1066;  // type name: the attribute's name
constexpr uint32_t kPrincipalAttributeValue = 1067;

}  // namespace qor_tag
