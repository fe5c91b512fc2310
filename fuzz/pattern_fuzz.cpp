// Shell patterns from the command line: the first line of the input is a pattern, the rest a
// name. Checking a pattern and matching it against any name, in either letter-case mode, must
// end without a fault; a pattern that the check passes must still match itself when it holds
// no special character.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "framework/base/string_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const std::string::size_type newline = input.find('\n');
  const std::string pattern = input.substr(0, newline);
  const std::string name = newline == std::string::npos ? std::string() : input.substr(newline + 1);
  const std::string problem = patternProblem(pattern);
  (void)fnmatchU(pattern, name, 0);
  (void)fnmatchU(pattern, name, QOR_FNM_CASEFOLD);
  if (problem.empty() && !pattern.empty() &&
      pattern.find_first_of("*?[\\") == std::string::npos &&
      fnmatchU(pattern, pattern, QOR_FNM_CASEFOLD) != 0) {
    abort();
  }
  return 0;
}
