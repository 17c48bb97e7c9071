#include "json/escape.h"

#include <cstdint>

namespace tessmerel::json {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// The length of the well-formed UTF-8 sequence at the start of `s` (s[0] >= 0x80), or 0 when
// it is not one; `bad` is then the length of its maximal invalid subpart (at least 1).
std::size_t utf8_sequence(std::string_view s, std::size_t& bad) {
  const auto b = [&](std::size_t i) { return static_cast<std::uint8_t>(s[i]); };
  const std::uint8_t lead = b(0);
  std::size_t need;
  std::uint8_t lo = 0x80, hi = 0xBF;  // the range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 3;
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 4;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
  } else {
    bad = 1;
    return 0;
  }
  std::size_t i = 1;
  for (; i < need && i < s.size(); ++i) {
    const std::uint8_t c = b(i);
    const bool ok = i == 1 ? (c >= lo && c <= hi) : (c >= 0x80 && c <= 0xBF);
    if (!ok) break;
  }
  if (i == need) return need;
  bad = i;
  return 0;
}

enum class Mode { Json, SingleQuotedJs };

// Per byte: true when the byte is copied as it is in that mode. ASCII letters, digits and most
// punctuation are; controls, the quotation mark of the mode, `\` and every byte of a multi-byte
// sequence (checked as a whole) are not, nor `<` in script text.
struct PlainBytes {
  bool json[256];
  bool js[256];
  constexpr PlainBytes() : json(), js() {
    for (int c = 0x20; c < 0x80; ++c) {
      json[c] = c != '"' && c != '\\';
      js[c] = c != '\'' && c != '\\' && c != '<';
    }
  }
};
constexpr PlainBytes kPlain;

void append_control(std::string& out, std::uint8_t c) {
  static constexpr char kHex[] = "0123456789abcdef";
  switch (c) {
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    default: break;
  }
  out += "\\u00";
  out += kHex[c >> 4];
  out += kHex[c & 0xF];
}

void append_escaped(std::string& out, std::string_view text, Mode mode) {
  const bool js = mode == Mode::SingleQuotedJs;
  const bool* plain = js ? kPlain.js : kPlain.json;
  const char quote = js ? '\'' : '"';
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    // Copy a run of bytes that need nothing in one go.
    std::size_t run = i;
    while (run < n && plain[static_cast<std::uint8_t>(text[run])]) ++run;
    out.append(text.data() + i, run - i);
    i = run;
    if (i == n) break;
    const auto c = static_cast<std::uint8_t>(text[i]);
    if (c == static_cast<std::uint8_t>(quote) || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
      ++i;
    } else if (c < 0x20) {
      append_control(out, c);
      ++i;
    } else if (c == '<') {
      out += "\\u003c";
      ++i;
    } else {
      std::size_t bad = 0;
      const std::size_t len = utf8_sequence(text.substr(i), bad);
      if (len == 0) {
        out += kReplacement;
        i += bad;
      } else if (js && len == 3 && c == 0xE2 && text[i + 1] == '\x80' &&
                 (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {
        out += text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
        i += 3;
      } else {
        out.append(text.data() + i, len);
        i += len;
      }
    }
  }
}

}  // namespace

void append_quoted(std::string& out, std::string_view text) {
  out += '"';
  append_escaped(out, text, Mode::Json);
  out += '"';
}

void append_single_quoted_js_body(std::string& out, std::string_view text) {
  append_escaped(out, text, Mode::SingleQuotedJs);
}

}  // namespace tessmerel::json
