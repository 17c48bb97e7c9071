// libFuzzer target for the address parser: whatever the input, an origin's text parses back
// to the same origin, and only our own scheme's host "shell" is the shell origin.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "assertions_on.h"
#include "shell/core/nav_state.h"
#include "shell/core/url.h"

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Read from the text itself, not from the parser: the authority of a
// "tessmerel-app://" address, with user info and an empty port left out.
bool names_the_shell_host(std::string_view text) {
  const std::string low = lower(text);
  constexpr std::string_view kPrefix = "tessmerel-app://";
  if (!std::string_view(low).starts_with(kPrefix)) return false;
  std::string_view authority = std::string_view(low).substr(kPrefix.size());
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (authority.ends_with(':')) authority.remove_suffix(1);
  return authority == "shell";
}

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto url = tessmerel::parse_url(text);
  if (!url) return 0;
  static const auto shell = tessmerel::parse_url(tessmerel::kShellOrigin);
  if (tessmerel::is_same_origin(*url, *shell)) check(names_the_shell_host(text));
  if (url->host) {
    const std::string origin = url->origin();
    const auto back = tessmerel::parse_url(origin);
    check(back.has_value());
    check(back->host == url->host);
    check(tessmerel::is_same_origin(*back, *url));
    check(back->origin() == origin);
  }
  return 0;
}
