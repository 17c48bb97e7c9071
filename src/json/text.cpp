#include "json/text.h"

#include <cstdint>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace tessmerel::json {
namespace {

bool is_ascii_space(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

bool is_unicode_space(char32_t cp) {
  return cp == 0x85 || cp == 0xA0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) ||
         cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

// Length of the white-space character at the start of `s`, 0 when there is none.
std::size_t space_at_front(std::string_view s) {
  if (s.empty()) return 0;
  auto b0 = static_cast<unsigned char>(s[0]);
  if (is_ascii_space(b0)) return 1;
  if (s.size() >= 2 && b0 == 0xC2) {
    auto b1 = static_cast<unsigned char>(s[1]);
    return (b1 == 0x85 || b1 == 0xA0) ? 2 : 0;
  }
  if (s.size() >= 3 && (b0 == 0xE1 || b0 == 0xE2 || b0 == 0xE3)) {
    auto b1 = static_cast<unsigned char>(s[1]);
    auto b2 = static_cast<unsigned char>(s[2]);
    if ((b1 & 0xC0) != 0x80 || (b2 & 0xC0) != 0x80) return 0;
    char32_t cp = (char32_t(b0 & 0x0F) << 12) | (char32_t(b1 & 0x3F) << 6) | char32_t(b2 & 0x3F);
    return is_unicode_space(cp) ? 3 : 0;
  }
  return 0;
}

std::size_t space_at_back(std::string_view s) {
  if (s.empty()) return 0;
  if (is_ascii_space(static_cast<unsigned char>(s.back()))) return 1;
  for (std::size_t n : {std::size_t{2}, std::size_t{3}}) {
    if (s.size() >= n && space_at_front(s.substr(s.size() - n)) == n) return n;
  }
  return 0;
}

// The code point of the UTF-8 sequence of `n` bytes at the start of `s` (its bytes not checked).
char32_t code_point(std::string_view s, std::size_t n) {
  auto b0 = static_cast<unsigned char>(s[0]);
  char32_t cp = n == 1 ? b0 : n == 2 ? (b0 & 0x1F) : n == 3 ? (b0 & 0x0F) : (b0 & 0x07);
  for (std::size_t i = 1; i < n; ++i) cp = (cp << 6) | (static_cast<unsigned char>(s[i]) & 0x3F);
  return cp;
}

// Length of the valid UTF-8 sequence at the start of `s`, 0 when it does not begin with one.
std::size_t utf8_length(std::string_view s) {
  auto b0 = static_cast<unsigned char>(s[0]);
  std::size_t n = b0 < 0x80 ? 1 : (b0 >> 5) == 0x6 ? 2 : (b0 >> 4) == 0xE ? 3 : (b0 >> 3) == 0x1E ? 4 : 0;
  if (n == 0 || n > s.size()) return 0;
  for (std::size_t i = 1; i < n; ++i)
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) return 0;
  const char32_t cp = code_point(s, n);
  static constexpr char32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kLeast[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

// Characters beyond the C0 and C1 controls that a line shows differently from what it holds:
// the invisible marks and controls of bidirectional text (U+061C, U+200E, U+200F,
// U+202A–U+202E, U+2066–U+2069), which turn what follows them around on screen; the line and
// paragraph separators (U+2028, U+2029), which many viewers and editors break a line at; and
// the byte order mark (U+FEFF), which shows as nothing.
bool is_hidden_control(char32_t cp) {
  return cp == 0x061C || cp == 0x200E || cp == 0x200F || (cp >= 0x202A && cp <= 0x202E) ||
         (cp >= 0x2066 && cp <= 0x2069) || cp == 0x2028 || cp == 0x2029 || cp == 0xFEFF;
}

// Writes the first character of `text` as it stands or as its escape ("\n", "\u001b",
// "\u202e", "\xff") into `out`, and returns how many bytes of `text` it took.
std::size_t escape_first(std::string_view text, std::string& out) {
  auto c = static_cast<unsigned char>(text[0]);
  std::size_t n = utf8_length(text);
  if (n == 0) {
    out += fmt::format("\\x{:02x}", c);
    n = 1;
  } else if (c == '\n') {
    out += "\\n";
  } else if (c == '\r') {
    out += "\\r";
  } else if (c == '\t') {
    out += "\\t";
  } else if (c < 0x20 || c == 0x7F) {
    out += fmt::format("\\u{:04x}", c);
  } else if (c == 0xC2 && static_cast<unsigned char>(text[1]) < 0xA0) {  // U+0080–U+009F
    out += fmt::format("\\u{:04x}", static_cast<unsigned char>(text[1]) & 0xFF);
  } else if (n > 1 && is_hidden_control(code_point(text, n))) {
    out += fmt::format("\\u{:04x}", static_cast<std::uint32_t>(code_point(text, n)));
  } else {
    out.append(text.substr(0, n));
  }
  return n;
}

}  // namespace

std::string excerpt(std::string_view text, std::size_t max_chars) {
  std::string out;
  std::size_t chars = 0;
  while (!text.empty()) {
    if (chars == max_chars) {
      out += "…";
      break;
    }
    text.remove_prefix(escape_first(text, out));
    ++chars;
  }
  return out;
}

std::string escaped_within(std::string_view text, std::size_t max_bytes, std::size_t& taken) {
  std::string out;
  std::string next;
  taken = 0;
  while (taken < text.size()) {
    next.clear();
    const std::size_t n = escape_first(text.substr(taken), next);
    if (out.size() + next.size() > max_bytes) break;
    out += next;
    taken += n;
  }
  return out;
}

std::string one_line(std::string_view text) { return excerpt(text, kOneLineChars); }

std::string_view trim_space(std::string_view text) {
  while (std::size_t n = space_at_front(text)) text.remove_prefix(n);
  while (std::size_t n = space_at_back(text)) text.remove_suffix(n);
  return text;
}

std::vector<std::string_view> lines_backwards(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t end = text.size();
  while (true) {
    std::size_t nl = end == 0 ? std::string_view::npos : text.rfind('\n', end - 1);
    std::size_t start = nl == std::string_view::npos ? 0 : nl + 1;
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    end = nl;
  }
  return lines;
}

std::string quoted(std::string_view text) {
  return nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace tessmerel::json
