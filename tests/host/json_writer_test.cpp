// The JSON writer's strings are the bytes RapidJSON's own writer makes, for every byte value
// and for escapes at every place of the eight-byte scan (its start, its end, a run's last
// bytes), as values and as keys: the output of a listing must not change with the writer.
#include "host/json_writer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>

namespace {

template <class Writer>
void writeObject(Writer& writer, const std::string& text) {
  writer.SetIndent(' ', 2);
  writer.StartObject();
  writer.Key(text.data(), static_cast<rapidjson::SizeType>(text.size()));
  writer.StartArray();
  writer.String(text.data(), static_cast<rapidjson::SizeType>(text.size()));
  writer.String("", 0);
  writer.EndArray();
  writer.Key("memberOf");  // a literal key, which the writer takes as it is
  writer.Null();
  writer.EndObject();
}

std::string rapidJsonBytes(const std::string& text) {
  rapidjson::StringBuffer buffer;
  rapidjson::PrettyWriter<rapidjson::StringBuffer> writer(buffer);
  writeObject(writer, text);
  return std::string(buffer.GetString(), buffer.GetSize());
}

std::string ourBytes(const std::string& text) {
  std::string written;
  {
    OutputBuffer out(&written, 16);  // small, so that escapes meet the buffer's end too
    JsonWriter writer(out);
    writeObject(writer, text);
  }
  return written;
}

std::vector<std::string> texts() {
  std::vector<std::string> all = {"", "plain", "uid=jdoe,ou=people,dc=example,dc=com",
                                  "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "a/b\x7f"};
  for (int c = 0; c < 256; ++c) all.push_back(std::string(1, static_cast<char>(c)));
  for (const char special : {'"', '\\', '\n', '\x01', '\x1f', '\t'}) {
    for (size_t at = 0; at < 19; ++at) {
      std::string text(19, 'x');
      text[at] = special;
      all.push_back(text);
      all.push_back(text + std::string(1, special) + "0123456789abcdef");
    }
  }
  // Bytes just above the escaped ones, which a careless word test takes for them.
  all.push_back(std::string("!#]^ \x20\x21\x5b\x5d\xa2\xdc\x80\xff", 13) + "12345678");
  return all;
}

TEST(JsonWriter, WritesTheBytesOfRapidJsonsWriter) {
  for (const std::string& text : texts()) {
    EXPECT_EQ(ourBytes(text), rapidJsonBytes(text)) << "text of " << text.size() << " bytes";
  }
}

}  // namespace
