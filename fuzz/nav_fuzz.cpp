// libFuzzer target for the navigation policy, with the known places taken from the input.
// Input: four lines (the local, distant and hosted origins, each empty for none, then "1" when
// the hosted origin counts), then the address; missing lines are empty. Whatever the input:
// - Allow never names an unknown place, and a known place only for an address of that origin
//   (the hosted one only while it counts); Inline only for about: and blob: addresses;
// - counting the hosted origin only ever adds places: what is allowed without it is allowed,
//   with the same class, with it;
// - the browser is only given the address itself, an http(s) address of no known place or a
//   mailto: one; a Route carries the link the grammar reads from the address;
// - the log text of an address is never more than its scheme and host.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "assertions_on.h"
#include "shell/links/grammar.h"
#include "shell/navigation/policy.h"

namespace {

using namespace tessmerel;

void check(bool ok) {
  if (!ok) std::abort();
}

std::string_view take_line(std::string_view& rest) {
  const auto nl = rest.find('\n');
  const std::string_view line = rest.substr(0, nl);
  rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  return line;
}

std::optional<ParsedUrl> origin_from(std::string_view line) {
  if (line.empty()) return std::nullopt;
  return parse_url(line);
}

bool same_origin(const std::optional<ParsedUrl>& url, const std::optional<ParsedUrl>& place) {
  return url && place && is_same_origin(*url, *place);
}

// `url` is the address read by the shell's parser (nothing when it does not read).
void check_allowed(const NavAllow& allow, const std::optional<ParsedUrl>& url, const NavState& nav,
                   bool hosted_counts) {
  check(allow.origin_class != OriginClass::Unknown);
  switch (allow.origin_class) {
    case OriginClass::Shell: check(url && is_same_origin(*url, nav.shell_origins.at(0))); break;
    case OriginClass::LocalWorkbench: check(same_origin(url, nav.local_origin)); break;
    case OriginClass::DistantWorkbench: check(same_origin(url, nav.distant_origin)); break;
    case OriginClass::HostedApp: check(hosted_counts && same_origin(url, nav.hosted_origin)); break;
    case OriginClass::Inline: check(url && (url->scheme == "about" || url->scheme == "blob")); break;
    case OriginClass::Unknown: break;
  }
}

void check_verdict(const NavVerdict& verdict, std::string_view text, const std::optional<ParsedUrl>& url,
                   const NavState& nav, bool hosted_counts) {
  if (const auto* allow = std::get_if<NavAllow>(&verdict)) check_allowed(*allow, url, nav, hosted_counts);
  if (const auto* browser = std::get_if<NavOpenInBrowser>(&verdict)) {
    check(browser->url == text);
    check(url.has_value());
    if (url->scheme != "mailto") {
      check(url->scheme == "http" || url->scheme == "https");
      check(classify_origin(*url, nav, hosted_counts) == OriginClass::Unknown);
    }
  }
  if (const auto* route = std::get_if<NavRoute>(&verdict)) {
    const auto link = parse_deep_link(text);
    check(link && *link == route->link);
  }
  if (const auto* block = std::get_if<NavBlock>(&verdict)) check(!block->reason.empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  // The shell origins never change: read once, as the application does.
  static NavState nav = [] {
    NavState n;
    n.shell_origins = build_shell_origins();
    return n;
  }();
  nav.local_origin = origin_from(take_line(rest));
  nav.distant_origin = origin_from(take_line(rest));
  nav.hosted_origin = origin_from(take_line(rest));
  const bool hosted_counts = take_line(rest) == "1";
  const std::string_view text = rest;

  const auto url = parse_url(text);

  const NavVerdict verdict = decide_navigation(text, nav, hosted_counts);
  check_verdict(verdict, text, url, nav, hosted_counts);

  const NavVerdict without = hosted_counts ? decide_navigation(text, nav, false) : verdict;
  if (hosted_counts) check_verdict(without, text, url, nav, false);
  if (const auto* allow = std::get_if<NavAllow>(&without)) {
    const NavVerdict with = hosted_counts ? verdict : decide_navigation(text, nav, true);
    check(with == NavVerdict{*allow});
  }

  const std::string logged = url_origin_text(text);
  const auto sep = logged.find("://");
  if (sep != std::string::npos) check(logged.find_first_of("/?#", sep + 3) == std::string::npos);

  if (url && is_hosted_sign_in_page(*url, nav))
    check(same_origin(url, nav.hosted_origin));
  return 0;
}
