// The demangled dynamic symbols that a shared library defines, as `nm -D --defined-only` and
// c++filt list them: what a program that loads the library can reach.
#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace qor_test {

inline std::vector<std::string> exportedSymbols(const std::string& nm, const std::string& cxxfilt,
                                                const std::string& library) {
  const std::string command = nm + " -D --defined-only '" + library + "' | " + cxxfilt;
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  std::vector<std::string> symbols;
  if (!pipe) return symbols;
  char line[4096];
  while (fgets(line, sizeof line, pipe.get()) != nullptr) {
    std::string text(line);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    // "<address> <kind> <name>"; the name may hold spaces.
    const auto first = text.find(' ');
    const auto second = first == std::string::npos ? first : text.find(' ', first + 1);
    if (second != std::string::npos) symbols.push_back(text.substr(second + 1));
  }
  return symbols;
}

}  // namespace qor_test
