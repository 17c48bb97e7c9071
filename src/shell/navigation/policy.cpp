/*
 * Sorts an address into a known place and turns that into a verdict. decide_navigation goes by the
 * scheme first and asks classify_origin only where an origin matters; the link guard's passes are
 * derived from the same verdicts, so guard and policy agree. The decisions read the NavState they
 * are given and take no lock; find_main_workbench is the one that locks it itself.
 */
#include "shell/navigation/policy.h"

#include <fmt/format.h>

#include <algorithm>

#include "json/text.h"
#include "shell/links/grammar.h"
#include "shell/core/state.h"

namespace tessmerel {
namespace {

// `unknown` is the answer for an origin that is no known place; it differs by scheme, so the
// caller supplies it.
NavVerdict by_origin(const ParsedUrl& url, const NavState& nav, bool hosted_counts, NavVerdict unknown) {
  const OriginClass c = classify_origin(url, nav, hosted_counts);
  if (c == OriginClass::Unknown) return unknown;
  return NavAllow{c};
}

}  // namespace

// The first match wins, shell origins before workbenches and the hosted origin last. With
// hosted_counts false a hosted address is Unknown, like any foreign one.
OriginClass classify_origin(const ParsedUrl& url, const NavState& nav, bool hosted_counts) {
  for (const auto& shell : nav.shell_origins)
    if (is_same_origin(url, shell)) return OriginClass::Shell;
  if (nav.local_origin && is_same_origin(url, *nav.local_origin)) return OriginClass::LocalWorkbench;
  if (nav.distant_origin && is_same_origin(url, *nav.distant_origin)) return OriginClass::DistantWorkbench;
  if (!hosted_counts) return OriginClass::Unknown;
  if (nav.hosted_origin && is_same_origin(url, *nav.hosted_origin)) return OriginClass::HostedApp;
  return OriginClass::Unknown;
}

NavVerdict decide_navigation(std::string_view text, const NavState& nav, bool hosted_counts) {
  // Our own reader first: a tessmerel: address never goes through the general URL parser.
  if (has_link_scheme(text)) {
    if (auto link = parse_deep_link(text)) return NavRoute{std::move(*link)};
    return NavBlock{std::string(kBlockOutsideGrammar)};
  }
  const auto url = parse_url(text);
  if (!url) return NavBlock{std::string(kBlockScheme)};
  const std::string& scheme = url->scheme;
  // An address on the hosted origin gives NavAllow with HostedApp while hosted_counts is true, and
  // goes to the browser when it is false.
  if (scheme == "http" || scheme == "https") return by_origin(*url, nav, hosted_counts, NavOpenInBrowser{url->text});
  if (scheme == kShellScheme)
    return by_origin(*url, nav, hosted_counts, NavBlock{fmt::format("a {}:// URL that is not the app", kShellScheme)});
  if (scheme == "about") {
    if (url->path == "blank" || url->path == "srcdoc") return NavAllow{OriginClass::Inline};
    return NavBlock{std::string(kBlockScheme)};
  }
  if (scheme == "blob") {
    const auto inner = parse_url(url->path);
    if (!inner || classify_origin(*inner, nav, hosted_counts) == OriginClass::Unknown)
      return NavBlock{std::string(kBlockForeignBlob)};
    return NavAllow{OriginClass::Inline};
  }
  if (scheme == "mailto") return NavOpenInBrowser{url->text};
  return NavBlock{std::string(kBlockScheme)};
}

std::optional<OriginClass> find_main_workbench(ShellState& state) {
  if (!state.app.has_window("main")) return std::nullopt;
  const auto address = state.app.current_url("main");
  if (!address) return std::nullopt;
  const auto url = parse_url(*address);
  if (!url) return std::nullopt;
  // hosted_counts is false, so `main` on the hosted workspace gives no workbench.
  const OriginClass c = classify_origin(*url, *state.nav_state.read(), false);
  if (c == OriginClass::LocalWorkbench || c == OriginClass::DistantWorkbench) return c;
  return std::nullopt;
}

std::string url_origin_text(std::string_view text) {
  // A page can hand over an address of any length: its host is kept whole up to a length no
  // real host reaches, so one refusal cannot fill the log file and push the earlier lines out.
  if (const auto url = parse_url(text)) return json::one_line(fmt::format("{}://{}", url->scheme, url->host.value_or("")));
  if (const auto link = read_link_url(text))
    return json::one_line(fmt::format("{}://{}", link->scheme, link->host.value_or("")));
  return "an unreadable address";
}

// The slash test keeps lookalikes out: "/login" and "/login/sso" match, "/loginhelp" does not.
bool is_hosted_sign_in_page(const ParsedUrl& url, const NavState& nav) {
  if (!nav.hosted_origin || !is_same_origin(url, *nav.hosted_origin)) return false;
  return url.path == kHostedSignInPath ||
         (url.path.size() > kHostedSignInPath.size() && url.path.starts_with(kHostedSignInPath) &&
          url.path[kHostedSignInPath.size()] == '/');
}

std::vector<platform::GuardPass> link_guard_passes(const NavState& nav) {
  // These point into `nav`, so they are good only while the caller's lock is held; the passes
  // returned own their strings.
  std::vector<const ParsedUrl*> known;
  for (const auto& shell : nav.shell_origins) known.push_back(&shell);
  for (const auto* place : {&nav.local_origin, &nav.distant_origin, &nav.hosted_origin})
    if (*place) known.push_back(&**place);
  std::vector<platform::GuardPass> passes;
  for (const ParsedUrl* place : known) {
    if (!place->host) continue;
    const std::string origin = place->origin();
    // Asks the policy itself about the root of the origin. While signed out the hosted origin is
    // answered with NavOpenInBrowser, so it gets no pass and its clicks still come to
    // on_navigation.
    if (!std::holds_alternative<NavAllow>(decide_navigation(origin + "/", nav, nav.signed_in))) continue;
    // Two known places may share an origin; one pass is enough.
    if (std::any_of(passes.begin(), passes.end(), [&](const auto& p) { return p.origin == origin; })) continue;
    const auto sign_in = parse_url(origin + std::string(kHostedSignInPath));
    // True only for the hosted origin while signed in. There the pass names the sign-in path as
    // the part held back from the engine.
    const bool held = nav.signed_in && sign_in && is_hosted_sign_in_page(*sign_in, nav);
    passes.push_back({origin, held ? std::string(kHostedSignInPath) : std::string()});
  }
  return passes;
}

// The passes are computed here, while the caller holds the lock, and travel inside the closure;
// reading `nav` later on the main thread would be outside that lock. `app` is captured by
// reference and must outlive the queued call.
void tell_link_guard(platform::App& app, const NavState& nav) {
  app.run_on_main([&app, passes = link_guard_passes(nav)]() mutable {
    if (app.has_window("main")) (void)app.set_link_guard_passes("main", std::move(passes));
  });
}

}  // namespace tessmerel
