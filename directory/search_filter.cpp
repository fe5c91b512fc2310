/*
 * Turns outside text into pieces of LDAP filters and DNs by escaping it byte by byte. The equality
 * and pattern builders pass each value through escapeFilterValue but insert the attribute as it
 * stands, so isAttributeName has to be asked first. Their finished filters are then combined by
 * anyOf and allOf, which escape nothing.
 */
#include "directory/search_filter.h"

#include <cctype>

namespace {

const char kHex[] = "0123456789abcdef";

// The byte must be unsigned: a negative char shifted right would index outside kHex. For example
// "*" (0x2a) becomes "\2a".
void appendEscaped(std::string* out, unsigned char byte) {
  out->push_back('\\');
  out->push_back(kHex[byte >> 4]);
  out->push_back(kHex[byte & 0x0f]);
}

bool isAsciiAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isAsciiDigit(char c) { return c >= '0' && c <= '9'; }

// Where a bracket expression that opens at `open` closes, or npos when it does not (fnmatch then
// takes the "[" literally). A "]" right after "[" or "[!" belongs to the set.
size_t bracketEnd(const std::string& pattern, size_t open) {
  size_t i = open + 1;
  if (i < pattern.size() && (pattern[i] == '!' || pattern[i] == '^')) ++i;
  if (i < pattern.size() && pattern[i] == ']') ++i;
  for (; i < pattern.size(); ++i) {
    if (pattern[i] == ']') return i;
  }
  return std::string::npos;
}

// Each item must already be a complete parenthesized filter, since the items are simply run
// together after the operator.
std::string joined(char op, const std::vector<std::string>& filters) {
  if (filters.size() == 1) return filters.front();
  std::string text = std::string("(") + op;
  for (const std::string& f : filters) text += f;
  return text + ")";
}

}  // namespace

std::string escapeFilterValue(const std::string& value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte > 0x7e || c == '*' || c == '(' || c == ')' || c == '\\') {
      appendEscaped(&out, byte);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string escapeDnValue(const std::string& value) {
  std::string out;
  out.reserve(value.size());
  for (size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    const bool edgeSpace = c == ' ' && (i == 0 || i + 1 == value.size());
    if (c == '\0') {
      appendEscaped(&out, 0);
    } else if (edgeSpace || (c == '#' && i == 0) || c == '"' || c == '+' || c == ',' || c == ';' ||
               c == '<' || c == '>' || c == '\\' || c == '=') {
      out.push_back('\\');
      out.push_back(c);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

bool isAttributeName(const std::string& text) {
  if (text.empty() || !isAsciiAlpha(text[0])) return false;
  for (char c : text) {
    // The ";" of an option is refused too, so "cn;binary" is no name here.
    if (!isAsciiAlpha(c) && !isAsciiDigit(c) && c != '-') return false;
  }
  return true;
}

std::string equalityFilter(const std::string& attribute, const std::string& value) {
  return "(" + attribute + "=" + escapeFilterValue(value) + ")";
}

std::string patternFilter(const std::string& attribute, const std::string& pattern) {
  // The assertion so far, and the literal run since the last wildcard (escaped when it ends).
  // A pattern without wildcards becomes an equality filter, one of wildcards only a presence
  // filter "(attribute=*)".
  std::string assertion;
  std::string literal;
  // Closes the literal run and adds a wildcard unless one already ends the assertion. A "*" at the
  // end can only be a wildcard, since a literal one was escaped to "\2a". So "a?[bc]d" on cn gives
  // "(cn=a*d)".
  auto wildcard = [&]() {
    assertion += escapeFilterValue(literal);
    literal.clear();
    if (assertion.empty() || assertion.back() != '*') assertion.push_back('*');
  };
  for (size_t i = 0; i < pattern.size(); ++i) {
    const char c = pattern[i];
    if (c == '*' || c == '?') {
      wildcard();
    } else if (c == '[' && bracketEnd(pattern, i) != std::string::npos) {
      wildcard();
      // Jumps to the closing bracket, so that the loop's increment goes on after it and the set's
      // characters never enter the literal.
      i = bracketEnd(pattern, i);
    } else if (c == '\\' && i + 1 < pattern.size()) {
      // The escaped character loses its backslash here and joins the literal, so "\*" ends up as
      // "\2a", not as a wildcard. A lone backslash at the end of the pattern stands for itself.
      literal.push_back(pattern[++i]);
    } else {
      literal.push_back(c);
    }
  }
  assertion += escapeFilterValue(literal);
  return "(" + attribute + "=" + assertion + ")";
}

std::string anyOf(const std::vector<std::string>& filters) { return joined('|', filters); }

std::string allOf(const std::vector<std::string>& filters) { return joined('&', filters); }
