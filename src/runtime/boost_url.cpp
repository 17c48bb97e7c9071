// Boost.URL ships as a compiled library upstream but Debian 12's 1.81 packages only the
// headers; its implementation is compiled once here for the whole program.
#include <boost/url/src.hpp>

#include <algorithm>
#include <charconv>

#include <glib.h>

#include "runtime/boost_url.h"

namespace tessmerel::runtime {

namespace {

// What a path may hold without escaping, and "%": the one character after "scheme:" that the
// parser reads without tripping.
bool is_path_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-._~!$&'()*+,;=:@/%").find(c) != std::string_view::npos;
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The length of "scheme:" at the start of the text; 0 when there is none.
std::size_t scheme_end(std::string_view text) {
  if (text.empty() || !is_alpha(text[0])) return 0;
  for (std::size_t i = 1; i < text.size(); ++i) {
    const char c = text[i];
    if (c == ':') return i + 1;
    if (!is_alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return 0;
  }
  return 0;
}

// Characters of the printable ASCII range that RFC 3986 allows nowhere after the authority; a
// browser leaves them raw (or escapes them itself) and follows the address.
constexpr std::string_view kEscaped = "\"<>[\\]^`{|}";

void put_escape(std::string& out, unsigned char c) {
  static constexpr char hex[] = "0123456789ABCDEF";
  out += '%';
  out += hex[c >> 4];
  out += hex[c & 0x0F];
}

}  // namespace

bool trips_boost_url(std::string_view text) {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos || colon + 2 != text.size()) return false;
  return !is_path_char(text.back());
}

std::optional<std::string> read_web_address(std::string_view text) {
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b <= 0x20 || b == 0x7F) return std::nullopt;
  }
  // An address is text: bytes that are no UTF-8 are no browser's address either.
  if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) return std::nullopt;
  std::size_t at = scheme_end(text);
  if (at == 0) return std::nullopt;
  if (text.substr(at).starts_with("//")) at = std::min(text.find_first_of("/?#", at + 2), text.size());
  std::string out(text.substr(0, at));
  out.reserve(text.size() + 16);
  bool in_fragment = false;
  for (std::size_t i = at; i < text.size(); ++i) {
    const char c = text[i];
    const auto b = static_cast<unsigned char>(c);
    const bool bad_percent = c == '%' && !(i + 2 < text.size() && is_hex(text[i + 1]) && is_hex(text[i + 2]));
    const bool second_hash = c == '#' && in_fragment;
    if (c == '#') in_fragment = true;
    if (b >= 0x80 || bad_percent || second_hash || kEscaped.find(c) != std::string_view::npos) {
      put_escape(out, b);
    } else {
      out += c;
    }
  }
  return out;
}

std::optional<boost::urls::url> parse_web_address(std::string_view text) {
  const auto read = read_web_address(text);
  if (!read || trips_boost_url(*read)) return std::nullopt;
  auto parsed = boost::urls::parse_uri(*read);
  if (!parsed) return std::nullopt;
  if (parsed->has_authority()) {
    // The parser stops the authority where its grammar stops ("10.1.2.3" of
    // "10.1.2.3.evil.example", "b" of "a@b@c", port "1" of "h:1x") and reads the rest as a path;
    // a browser reads the whole of it, up to the first "/", "?" or "#", as the authority.
    const std::size_t start = scheme_end(*read) + 2;
    const std::string_view written =
        std::string_view(*read).substr(start, read->find_first_of("/?#", start) - start);
    if (parsed->encoded_authority() != written) return std::nullopt;
    // A port a connection cannot use is no address of a browser's either.
    const std::string_view port = parsed->port();
    unsigned long number = 0;
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), number);
    if (!port.empty() && (ec != std::errc{} || end != port.data() + port.size() || number > 65535)) return std::nullopt;
  }
  return boost::urls::url(*parsed);
}

}  // namespace tessmerel::runtime
