// The fixture account databases read straight from their files, so that tests compare what the
// framework reports through NSS with what the files say.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace fixture {

struct Line {
  std::vector<std::string> fields;  // colon-separated
};

inline std::vector<Line> read(const std::string& file) {
  const char* dir = std::getenv("QOR_FIXTURES");
  std::vector<Line> lines;
  if (dir == nullptr) return lines;
  std::ifstream in(std::string(dir) + "/" + file);
  std::string text;
  while (std::getline(in, text)) {
    if (text.empty() || text[0] == '#') continue;
    Line line;
    std::stringstream s(text);
    std::string field;
    while (std::getline(s, field, ':')) line.fields.push_back(field);
    if (!text.empty() && text.back() == ':') line.fields.push_back("");
    lines.push_back(line);
  }
  return lines;
}

struct Account {
  std::string name;
  uint32_t id;
};

// name and numeric id (field 2 of passwd and group lines)
inline std::vector<Account> accounts(const std::string& file) {
  std::vector<Account> out;
  for (const Line& l : read(file))
    out.push_back({l.fields.at(0), static_cast<uint32_t>(std::stoul(l.fields.at(2)))});
  return out;
}

}  // namespace fixture
