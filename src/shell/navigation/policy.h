// Where `main` may go. Two pure decisions over NavState: which known place an address belongs
// to (classify_origin) and what to do when a page in `main` wants to go there
// (decide_navigation). The hooks, the dispatcher and the hosted session act on the answers; this
// module never navigates, opens or logs anything.
//
//   auto nav = state.nav_state.read();
//   NavVerdict v = decide_navigation("https://docs.example/x", *nav, nav->signed_in);
//   // -> OpenInBrowser: another place on the web
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/platform.h"
#include "shell/core/deep_link.h"
#include "shell/core/nav_state.h"
#include "shell/core/url.h"

namespace tessmerel {

struct ShellState;

struct NavAllow {
  OriginClass origin_class = OriginClass::Unknown;
  bool operator==(const NavAllow&) const = default;
};
struct NavRoute {
  DeepLink link;
  bool operator==(const NavRoute&) const = default;
};
struct NavOpenInBrowser {
  std::string url;
  bool operator==(const NavOpenInBrowser&) const = default;
};
struct NavBlock {
  std::string reason;  // for the log line only
  bool operator==(const NavBlock&) const = default;
};
using NavVerdict = std::variant<NavAllow, NavRoute, NavOpenInBrowser, NavBlock>;

inline constexpr std::string_view kBlockOutsideGrammar = "an tessmerel:// link outside the grammar";
inline constexpr std::string_view kBlockScheme = "a scheme the app does not open";
inline constexpr std::string_view kBlockForeignBlob = "a blob: URL of a foreign origin";

// The caller holds the "nav" lock (read or write). `hosted_counts`: whether the hosted origin is
// a known place (while signed in for navigation; never for workbench questions).
OriginClass classify_origin(const ParsedUrl& url, const NavState& nav, bool hosted_counts);

// The verdict for an address `main` (or one of its frames) wants to load. An address that cannot
// be read as a URL is blocked.
NavVerdict decide_navigation(std::string_view url, const NavState& nav, bool hosted_counts);

// Whether `main` shows a workbench right now, and which (LocalWorkbench or DistantWorkbench);
// main thread (it reads the address loaded in `main`).
std::optional<OriginClass> find_main_workbench(ShellState& state);

// "scheme://host" of an address, for log lines: paths and queries never reach the log, and the
// text is one line of at most json::kOneLineChars characters (json::one_line).
std::string url_origin_text(std::string_view url);

// Whether the address is the hosted workspace's sign-in page: the hosted origin is known and
// the path is exactly "/login" or lies under "/login/".
inline constexpr std::string_view kHostedSignInPath = "/login";
bool is_hosted_sign_in_page(const ParsedUrl& url, const NavState& nav);

// The origins whose clicks in `main` the link guard may leave to the engine: each known place
// that `main` may show now (decide_navigation allows it, with the sign-in as it is), but for the
// hosted sign-in page, which the application answers itself while signed in. Whatever else the
// page clicks still comes to on_navigation first. The caller holds the "nav" lock.
std::vector<platform::GuardPass> link_guard_passes(const NavState& nav);
// Hands link_guard_passes to `main`'s guard on the main thread, in the order of the calls.
void tell_link_guard(platform::App& app, const NavState& nav);

}  // namespace tessmerel
