#pragma once
// The link guard: a script the web views run in the top frame of every page, in a script world
// of its own, so that a user's click that would take the page to another origin is decided
// before any request leaves the application. The page's own scripts share the DOM with it but
// not its globals, and cannot reach its message handler.
//
// It acts on trusted activations only (a click or a middle click on a link, Enter on a focused
// link, a form the user sent; a click on a control inside a link that the engine gives to the
// control, such as a box to tick, is the control's) that the page's own handlers left alone (not
// prevented), whose target stays in the top frame (no target, _self, _top, _parent) and resolves
// to another origin than the page's, and one it does not pass (GuardPass); it stops the
// activation and posts the address. The window's navigation hook then decides
// (NavigationRequest::clicked); when it lets the navigation go, the guard carries it out as
// asked, without a second click or submit event for the page's handlers. Same-origin navigations, those to a passed origin,
// target=_blank and every activation a page script made itself are left to the engine (and its
// navigation hook judges them as they go).
//
// A form sent with GET is posted as the address it would load (its fields in the query); one
// sent with POST as its action address alone: whoever opens it elsewhere gets no fields.

#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace tessmerel::platform {

// The script world of the guard and the name of its message handler in that world.
inline constexpr std::string_view kLinkGuardWorld = "tessmerel-link-guard";
inline constexpr std::string_view kLinkGuardHandler = "tessmerelLinkGuard";

// An origin ("scheme://host[:port]", the port only when it is not the scheme's default) whose
// links and forms the guard leaves to the engine, as it does those of the page's own origin: the
// window's navigation hook judges them as they go, as any other navigation. Addresses of that
// origin at `held_path`, or below it, are still stopped and posted (none when it is empty).
struct GuardPass {
  std::string origin;
  std::string held_path;
  bool operator==(const GuardPass&) const = default;
};

// The guard's script (run at document start, top frame only, in kLinkGuardWorld), with the
// origins it passes.
std::string link_guard_script(const std::vector<GuardPass>& passes = {});
// A script that gives the guard of the page on show a new set of passes (run in kLinkGuardWorld).
std::string link_guard_update(const std::vector<GuardPass>& passes);
// Whether the guard leaves a click from `page` to `to` to the engine (both absolute addresses):
// the same origin, or a passed one outside its held path. What the backends without a script
// use in its place.
bool link_guard_leaves(const std::vector<GuardPass>& passes, std::string_view page, std::string_view to);

enum class GuardedKind { Link, Form, PostedForm };

// One activation the guard stopped: the address it would load and the address of the page it
// was made in, as the page's own location had it.
struct GuardedClick {
  std::string to;
  std::string page;
  GuardedKind kind = GuardedKind::Link;
};

// Reads the guard's message (JSON text: {"to", "page", "kind"}); an error names what is wrong.
Result<GuardedClick> read_guarded_click(std::string_view text);

// Whether both addresses have a host and the same origin (scheme, host and port, the default
// port standing for none), read as the navigation policy reads addresses: the characters a
// browser follows but RFC 3986 refuses are read as their escapes (runtime::read_web_address).
bool is_same_web_origin(std::string_view a, std::string_view b);

// Whether the page a click was made in is the page on show: the same origin (scheme, host and
// port, as the engine reports them), or, for an address without a host (about:blank), the same
// address.
bool is_page_on_show(std::string_view page, std::string_view on_show);

}  // namespace tessmerel::platform
