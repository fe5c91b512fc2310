/*
 * Turns a request's target and body into named fields of a known kind. readRequestFields splits
 * the target, has readQuery fill the caller's fields, then has readJsonBody parse the body into a
 * separate set, which is merged in last so that a name found in both is noticed. Query values
 * arrive as texts or lists, while JSON values keep their kind through readMember. Each reader
 * stops at the first fault with a message, and what it stored before that stays in its output, so
 * fields count only after a 0.
 */
#include "service/request_fields.h"

#include <rapidjson/document.h>
#include <rapidjson/error/en.h>

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

using Value = rapidjson::Value;

// A text of the body; false for one that holds a NUL, which no word of a request may.
bool textOf(const Value& value, std::string* out) {
  out->assign(value.GetString(), value.GetStringLength());
  return out->find('\0') == std::string::npos;
}

bool textsOf(const Value& array, std::vector<std::string>* out) {
  for (const Value& item : array.GetArray()) {
    std::string text;
    if (!item.IsString() || !textOf(item, &text)) return false;
    out->push_back(std::move(text));
  }
  return true;
}

// One member of the body into its field; false when its kind fits no field.
bool readMember(const Value& value, FieldValue* out) {
  if (value.IsString()) {
    out->kind = FieldValue::Kind::kText;
    return textOf(value, &out->text);
  }
  // Whole numbers within 64 signed bits pass, so 42 becomes the text "42"; 1.5, a larger number
  // and null match no branch and end in the false below.
  if (value.IsInt64()) {
    out->kind = FieldValue::Kind::kNumber;
    out->text = std::to_string(value.GetInt64());
    return true;
  }
  if (value.IsBool()) {
    out->kind = FieldValue::Kind::kFlag;
    out->text = value.GetBool() ? "true" : "false";
    return true;
  }
  if (value.IsArray()) {
    out->kind = FieldValue::Kind::kList;
    return textsOf(value, &out->list);
  }
  if (value.IsObject()) {
    out->kind = FieldValue::Kind::kAttributes;
    for (const auto& member : value.GetObject()) {
      std::vector<std::string> values;
      std::string name;
      if (!textOf(member.name, &name) || !member.value.IsArray() ||
          !textsOf(member.value, &values)) {
        return false;
      }
      out->attributes.emplace_back(std::move(name), std::move(values));
    }
    return true;
  }
  return false;
}

}  // namespace

bool percentDecoded(const std::string& text, bool plusIsSpace, std::string* out) {
  std::string decoded;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      // Both digits must lie inside the text: in "%41" i + 2 is 2 and the size 3, which gives 4 *
      // 16 + 1 = 65, 'A'; "%4" has size 2 and is refused.
      if (i + 2 >= text.size()) return false;
      const int hi = hexValue(text[i + 1]);
      const int lo = hexValue(text[i + 2]);
      if (hi < 0 || lo < 0) return false;
      c = static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (c == '+' && plusIsSpace) {
      c = ' ';
    }
    // Checked after decoding, so that %00 is refused like a raw NUL.
    if (c == '\0') return false;
    decoded.push_back(c);
  }
  *out = std::move(decoded);
  return true;
}

int readQuery(const std::string& query, RequestFields* out, std::string* error) {
  size_t start = 0;
  while (start < query.size()) {
    size_t end = query.find('&', start);
    if (end == std::string::npos) end = query.size();
    const std::string pair = query.substr(start, end - start);
    start = end + 1;
    // Empty parts are skipped, so "a=1&&b=2" and a trailing '&' read without error.
    if (pair.empty()) continue;
    const size_t equals = pair.find('=');
    std::string key, value;
    if (equals == std::string::npos || !percentDecoded(pair.substr(0, equals), true, &key) ||
        !percentDecoded(pair.substr(equals + 1), true, &value)) {
      *error = "the query part '" + pair + "' is not KEY=VALUE with sound percent escapes";
      return -1;
    }
    // A key given again makes its field a list, in the order given.
    auto found = out->values.find(key);
    if (found == out->values.end()) {
      out->values[key].text = value;
      continue;
    }
    FieldValue& field = found->second;
    // The second value turns the text into the list's first item: "a=1&a=2&a=3" gives the text
    // "1", then the list 1, 2, and then 1, 2, 3.
    if (field.kind != FieldValue::Kind::kList) {
      field.kind = FieldValue::Kind::kList;
      field.list.push_back(field.text);
      field.text.clear();
    }
    field.list.push_back(value);
  }
  return 0;
}

int readJsonBody(char* body, RequestFields* out, std::string* error) {
  rapidjson::Document document;
  // Strings are unescaped inside `body` and the document points at them there, so what is kept is
  // copied out before returning. The flag makes bytes that are not valid UTF-8 a parse error.
  document.ParseInsitu<rapidjson::kParseValidateEncodingFlag>(body);
  if (document.HasParseError()) {
    *error = std::string("the body is not JSON: ") + rapidjson::GetParseError_En(document.GetParseError()) +
             " (at byte " + std::to_string(document.GetErrorOffset()) + ")";
    return -1;
  }
  if (!document.IsObject()) {
    *error = "the body is not a JSON object";
    return -1;
  }
  for (const auto& member : document.GetObject()) {
    const std::string name(member.name.GetString(), member.name.GetStringLength());
    if (name == "password") {
      if (!member.value.IsString()) {
        *error = "the field 'password' is not a text";
        return -1;
      }
      // Goes character by character from the body into the SecretText, so that no std::string in
      // between holds a copy.
      const char* p = member.value.GetString();
      for (rapidjson::SizeType i = 0; i < member.value.GetStringLength(); ++i) {
        if (p[i] == '\0') {
          *error = "the password holds a NUL character";
          return -1;
        }
        if (!out->password.append(p[i])) {
          *error = "the password is too long";
          return -1;
        }
      }
      out->passwordGiven = true;
      continue;
    }
    // The parser accepts repeated names, so the check is made here, before values[name] below
    // creates the entry.
    if (out->values.count(name) != 0) {
      *error = "the field '" + name + "' is given twice";
      return -1;
    }
    if (!readMember(member.value, &out->values[name])) {
      *error = "the field '" + name +
               "' is of a kind that no field has, or holds a NUL character";
      return -1;
    }
  }
  return 0;
}

int readRequestFields(const std::string& method, const std::string& target,
                      const std::string& contentType, WipingString* body, std::string* path,
                      RequestFields* fields, std::string* error) {
  const size_t question = target.find('?');
  *path = target.substr(0, question);
  if (question != std::string::npos &&
      readQuery(target.substr(question + 1), fields, error) != 0) {
    return -1;
  }
  // Without a body neither the method nor the content type is checked, so a POST may carry its
  // fields in the query alone.
  if (body->empty()) return 0;
  if (method == "GET" || method == "DELETE") {
    *error = method + " takes its fields in the query, not in a body";
    return -1;
  }
  // Parameters are cut off: "application/json; charset=utf-8" compares as "application/json".
  const std::string type = contentType.substr(0, contentType.find(';'));
  if (!type.empty() && type != "application/json") {
    *error = "the body must be application/json, not " + type;
    return -1;
  }
  RequestFields fromBody;
  body->push_back('\0');  // the in-place parser reads up to a NUL
  // The address is taken after push_back, which may move the text to new storage.
  const int rc = readJsonBody(&(*body)[0], &fromBody, error);
  if (rc != 0) return -1;
  for (auto& entry : fromBody.values) {
    // emplace leaves an existing entry as it was and reports false, which is how a name already
    // read from the query shows up.
    if (!fields->values.emplace(entry.first, std::move(entry.second)).second) {
      *error = "the field '" + entry.first + "' is given in the query and in the body";
      return -1;
    }
  }
  if (fromBody.passwordGiven) {
    fields->passwordGiven = true;
    for (char c : fromBody.password.get()) fields->password.append(c);
  }
  return 0;
}
