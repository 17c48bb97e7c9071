// What the application knows about the places the `main` window can show: its own pages, the
// local workbench, an open distant workbench and the hosted workspace. Kept behind the "nav"
// lock of ShellState.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "shell/core/url.h"

namespace tessmerel {

// Our pages are served on our own URI scheme; its origin is the only shell origin.
inline constexpr std::string_view kShellScheme = "tessmerel-app";
inline constexpr std::string_view kShellOrigin = "tessmerel-app://shell/";

enum class OriginClass : std::uint8_t {
  Shell = 0,
  LocalWorkbench = 1,
  DistantWorkbench = 2,
  HostedApp = 3,
  Inline = 4,
  Unknown = 255,
};

// What kind of workbench page `main` holds; This machine's page carries a fresh key of 32
// lower-case hexadecimal digits for every page start.
struct PageKeyNone { bool operator==(const PageKeyNone&) const = default; };
struct PageKeyUnkeyed { bool operator==(const PageKeyUnkeyed&) const = default; };
struct PageKeyKeyed {
  std::string key;
  bool operator==(const PageKeyKeyed&) const = default;
};
using PageKey = std::variant<PageKeyNone, PageKeyUnkeyed, PageKeyKeyed>;

struct NavState {
  std::vector<ParsedUrl> shell_origins;
  std::optional<ParsedUrl> local_origin = std::nullopt;
  std::optional<ParsedUrl> distant_origin = std::nullopt;
  std::optional<ParsedUrl> hosted_origin = std::nullopt;
  PageKey page_key = PageKeyNone{};
  OriginClass page_class = OriginClass::Unknown;
  bool signed_in = false;
  bool hosted_login_retried = false;
  // The load in `main` has committed since it started (a refused or failed load never does, and
  // its finish is not a page of its own).
  bool load_committed = false;
  // The address of the last page `main` may show (a workbench, the hosted workspace) that
  // finished loading in it: where the page saying that `main`'s page is lost leads back to.
  std::optional<std::string> last_place = std::nullopt;
  // When `main`'s web process last ended, and whether `main` is on its way back from the page
  // saying its page is lost (no place it may show has finished loading since): a page that
  // ends it again then is not reloaded.
  std::optional<std::chrono::steady_clock::time_point> main_ended_at = std::nullopt;
  bool main_recovering = false;
  // New windows: when the last one a click asked for acted.
  std::optional<std::chrono::steady_clock::time_point> last_clicked_window = std::nullopt;
  // When an address nobody clicked (a page's script navigation, a frame moving the top) was
  // last handed to the browser.
  std::optional<std::chrono::steady_clock::time_point> last_unclicked_open = std::nullopt;
};

// The origins at which our own pages are served, each once, in a fixed order.
std::vector<ParsedUrl> build_shell_origins();

}  // namespace tessmerel
