#pragma once
// Test control operations on the real widgets around the web views (test switches only):
//   {"op":"menu","window":"main"}  → the window's menu bar as a tree: each item has "label",
//       "id" (null when it has none), "kind" (item, check, separator, submenu), "enabled",
//       "checked" (check items), "accel" (GTK's name of its shortcut, e.g. "<Primary>q", or
//       null), and while on screen "x","y","width","height" in root coordinates; a submenu
//       has "open" (its menu is on screen) and "items"
//   {"op":"menu_activate","window":"main","id":"settings"}   or "path":["Tessmerel","Settings…"]
//       → activates the item as a click does (answered first, then activated)
//   {"op":"dialogs"}  → the dialogs on screen: "title", "text", "secondary", "buttons",
//       "modal", "parent" (label of the window it belongs to, or null)
//   {"op":"answer_dialog","button":"Cancel"} (optionally "title") → clicks that button
//   {"op":"close_dialog"} (optionally "title") → closes it as the window's close button does
//   {"op":"cookies"}  → every cookie of the shared web data: name, value, domain, path
//   {"op":"xid","window":"main"}  → the X window id of a window (for xdotool)
#include <functional>
#include <optional>
#include <string>

#include "platform/platform.h"

namespace tessmerel::platform::gtk {

using ControlReply = std::function<void(Json answer)>;

// The fields of a request: a text or a number, nothing when missing or of another type (a
// request of the wrong shape gets an error answer, never an exception).
std::optional<std::string> text_field(const Json& request, const char* name);
std::optional<double> number_field(const Json& request, const char* name);
// The window a request names: its "window" field, "main" when it has none.
std::string window_field(const Json& request);

// Answers through `reply` (now or later) and returns true when `op` is one of the above;
// false leaves the request to the caller.
bool dispatch_ui_op(App& app, const std::string& op, const Json& request, const ControlReply& reply);

}  // namespace tessmerel::platform::gtk
