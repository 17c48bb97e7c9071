// Addresses as this application compares them. Boost.URL follows RFC 3986, while the web
// engine reports addresses as browsers do; this one module normalises scheme and host case
// and default ports so that every origin comparison agrees with what WebKit shows, and reads
// the characters a browser follows but RFC 3986 refuses as their percent escapes
// (runtime::read_web_address).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tessmerel {

struct ParsedUrl {
  std::string scheme;                // lower case
  // Lower case, percent escapes kept as written (never decoded, so "sh%65ll" is not
  // "shell"); absent for "about:blank", "mailto:…".
  std::optional<std::string> host;
  std::optional<std::uint16_t> port; // explicit port only
  // Path, query and fragment as RFC 3986 writes them: "/a|b" is "/a%7Cb", "%zz" is "%25zz".
  std::string path;
  std::optional<std::string> query;
  std::optional<std::string> fragment;
  std::string text;                  // the address as given

  // The explicit port, else the scheme's default (80 for http, 443 for https), else none.
  std::optional<std::uint16_t> effective_port() const;
  // "scheme://host[:port]" with the port only when it is not the default; for an address
  // with a host it parses back to the same origin.
  std::string origin() const;
};

// Parses an absolute address; nothing for relative references or malformed text.
std::optional<ParsedUrl> parse_url(std::string_view text);

// Same scheme text, same host (both absent counts as equal) and the same effective port.
bool is_same_origin(const ParsedUrl& a, const ParsedUrl& b);

}  // namespace tessmerel
