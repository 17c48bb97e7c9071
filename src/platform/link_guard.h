#pragma once
// The link guard: a script the web views run in the top frame of every page, in a script world
// of its own, so that a user's click that would take the page to another origin is decided
// before any request leaves the application. The page's own scripts share the DOM with it but
// not its globals, and cannot reach its message handler.
//
// It acts on trusted activations only (a click or a middle click on a link, Enter on a focused
// link, a form the user sent) that the page's own handlers left alone (not prevented), whose
// target stays in the top frame (no target, _self, _top, _parent) and resolves to another
// origin than the page's; it stops the activation and posts the address. The window's
// navigation hook then decides (NavigationRequest::clicked); when it lets the navigation go, the
// guard carries it out as asked. Same-origin navigations, target=_blank and every activation a
// page script made itself are left to the engine.
//
// A form sent with GET is posted as the address it would load (its fields in the query); one
// sent with POST as its action address alone: whoever opens it elsewhere gets no fields.

#include <string>
#include <string_view>

#include "platform/result.h"

namespace tessmerel::platform {

// The script world of the guard and the name of its message handler in that world.
inline constexpr std::string_view kLinkGuardWorld = "tessmerel-link-guard";
inline constexpr std::string_view kLinkGuardHandler = "tessmerelLinkGuard";

// The guard's script (run at document start, top frame only, in kLinkGuardWorld).
const std::string& link_guard_script();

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

// Whether the page a click was made in is the page on show: the same origin (scheme, host and
// port, as the engine reports them), or, for an address without a host (about:blank), the same
// address.
bool is_page_on_show(std::string_view page, std::string_view on_show);

}  // namespace tessmerel::platform
