#include "shell/core/url.h"

#include <algorithm>
#include <cctype>

#include "runtime/boost_url.h"

namespace tessmerel {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

}  // namespace

std::optional<std::uint16_t> ParsedUrl::effective_port() const {
  if (port) return port;
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  return std::nullopt;
}

std::string ParsedUrl::origin() const {
  std::string out = scheme + "://" + host.value_or("");
  if (port && port != ParsedUrl{scheme, {}, {}, {}, {}, {}, {}}.effective_port()) {
    out += ":" + std::to_string(*port);
  }
  return out;
}

std::optional<ParsedUrl> parse_url(std::string_view text) {
  // Read as a browser reads it: what the engine hands over raw is escaped first.
  const auto read = runtime::parse_web_address(text);
  if (!read) return std::nullopt;
  const boost::urls::url_view u = *read;
  ParsedUrl p;
  p.text = std::string(text);
  p.scheme = lower(u.scheme());
  if (u.has_authority()) {
    // Kept as written, percent escapes included: a decoded host could hold "/", "#" or
    // "@" (or any byte) and its origin text would then read back as another origin.
    p.host = lower(u.encoded_host());
    // parse_web_address let through only ports of 0 to 65535; "http://host:/" carries an empty
    // port, and the default applies.
    if (!u.port().empty()) p.port = u.port_number();
  }
  // After an authority the path is empty or begins with "/": parse_web_address refuses an
  // authority the parser would cut short ("http://host:80abc").
  p.path = std::string(u.encoded_path());
  if (u.has_query()) p.query = std::string(u.encoded_query());
  if (u.has_fragment()) p.fragment = std::string(u.encoded_fragment());
  return p;
}

bool is_same_origin(const ParsedUrl& a, const ParsedUrl& b) {
  return a.scheme == b.scheme && a.host == b.host && a.effective_port() == b.effective_port();
}

}  // namespace tessmerel
