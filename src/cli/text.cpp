/*
 * Decodes UTF-8 one code point at a time so that white space outside ASCII is recognised, and uses
 * that to split or trim text. Both public functions step a byte index through next_code_point and
 * cut only at code point boundaries.
 */
#include "cli/text.h"

namespace tessmerel::cli {
namespace {

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// Decodes one code point of valid UTF-8 at `i`; returns it and advances `i`.
char32_t next_code_point(std::string_view s, std::size_t& i) {
  // The lead byte gives the length, and each following byte adds six bits: C2 A0 gives 2, then (2
  // << 6) | 0x20 = 0xA0, a space.
  const auto b = static_cast<unsigned char>(s[i]);
  std::size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
  char32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (std::size_t k = 1; k < len && i + k < s.size(); ++k)
    c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += len;
  return c;
}

}  // namespace

std::vector<std::string> split_unicode_space(std::string_view s) {
  std::vector<std::string> words;
  std::string cur;
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t start = i;
    const char32_t c = next_code_point(s, i);
    if (is_unicode_space(c)) {
      if (!cur.empty()) words.push_back(std::move(cur));
      // A moved-from string has an unspecified value, so it is cleared before the next word.
      cur.clear();
    } else {
      cur.append(s.substr(start, i - start));
    }
  }
  if (!cur.empty()) words.push_back(std::move(cur));
  return words;
}

std::string_view trim_unicode_space(std::string_view s) {
  std::size_t first = s.size();
  std::size_t end = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t start = i;
    if (!is_unicode_space(next_code_point(s, i))) {
      // s.size() means "no word seen yet"; for " a b " first becomes 1 and end finishes at 4,
      // giving "a b".
      if (first == s.size()) first = start;
      end = i;
    }
  }
  if (first == s.size()) return {};
  return s.substr(first, end - first);
}

}  // namespace tessmerel::cli
