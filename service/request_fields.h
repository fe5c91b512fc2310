// The fields of a request to the agent service, from its query (GET, DELETE) or its JSON body
// (POST, PATCH), each checked for its kind before any route reads it. A password in a body is
// taken straight into a SecretText and nowhere else: the body is parsed in place (RapidJSON's
// in-situ mode, so that no parser keeps a copy of its strings) and the caller wipes the body
// afterwards.
//
// Threads: one request's fields belong to the thread that reads them.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "host/password_input.h"
#include "service/wiping_allocator.h"

// One field's value: a text, or a list of texts, or a map of attribute names to value lists.
struct FieldValue {
  enum class Kind { kText, kNumber, kFlag, kList, kAttributes };
  Kind kind = Kind::kText;
  std::string text;                // kText, kNumber (its digits), kFlag ("true" / "false")
  std::vector<std::string> list;   // kList; a query key given several times
  std::vector<std::pair<std::string, std::vector<std::string>>> attributes;  // kAttributes
};

struct RequestFields {
  std::map<std::string, FieldValue> values;
  bool passwordGiven = false;
  SecretText password;
};

// Reads a query ("a=1&b=x%20y", without the '?'): every value a text, a key given again a
// list. 0, or -1 with *error (a bad percent escape, a key without '=', a NUL).
int readQuery(const std::string& query, RequestFields* out, std::string* error);

// Reads a JSON object body in place: `body` must end with a NUL byte, and is changed. 0, or
// -1 with *error (not JSON, not an object, not UTF-8, a field of a kind no field has).
int readJsonBody(char* body, RequestFields* out, std::string* error);

// `text` with its percent escapes decoded ('+' a space too in a query, never in a path); false
// for a broken escape or a NUL.
bool percentDecoded(const std::string& text, bool plusIsSpace, std::string* out);

// The fields of a whole request: the query of `target` (*path gets the target without it), and
// for POST and PATCH the JSON body (Content-Type application/json, or none), which is parsed in
// place and so changed (a NUL is added to its end); the caller wipes it. A field given in both
// is refused. 0, or -1 with *error saying what does not read.
int readRequestFields(const std::string& method, const std::string& target,
                      const std::string& contentType, WipingString* body, std::string* path,
                      RequestFields* fields, std::string* error);
