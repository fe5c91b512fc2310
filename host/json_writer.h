// RapidJSON's pretty writer with its keys and strings written run by run: the same bytes (the
// escapes RapidJSON makes: \" \\ \b \f \n \r \t, \u00XX with upper-case hex for the other
// control characters, every other byte as it is), but a run of text that needs no escape is
// found eight bytes at a time and copied at once, where RapidJSON tests and copies each byte
// on its own. That was most of the JSON of a directory listing (about 1.5 KB of values a user).
// The text must already be UTF-8 (text_escapes.h); nothing here checks or replaces it.
//
// Threads: one writer.
#pragma once

#include <cstddef>
#include <string_view>

#include <rapidjson/prettywriter.h>

#include "host/output_buffer.h"

// `text` as a quoted JSON string.
void putJsonString(OutputBuffer& out, std::string_view text);

class JsonWriter : public rapidjson::PrettyWriter<OutputBuffer> {
 public:
  explicit JsonWriter(OutputBuffer& out) : PrettyWriter(out) {}

  bool String(const char* text, rapidjson::SizeType length, bool copy = false) {
    (void)copy;
    PrettyPrefix(rapidjson::kStringType);
    putJsonString(*os_, std::string_view(text, length));
    return true;
  }
  bool Key(const char* text, rapidjson::SizeType length, bool copy = false) {
    return String(text, length, copy);
  }
  // A key the program names itself: a string literal, which needs no escape and is not
  // looked at. (Text from elsewhere goes through the Key above.)
  template <size_t N>
  bool Key(const char (&literal)[N]) {
    PrettyPrefix(rapidjson::kStringType);
    os_->Reserve(N + 1);
    os_->PutUnsafe('"');
    os_->append(std::string_view(literal, N - 1));
    os_->PutUnsafe('"');
    return true;
  }
};
