#pragma once
// Test control operations on the top-level windows as the window manager sees them (test
// switches only); "window" names the window ("main" when missing):
//   {"op":"frame"}        → {"x","y","width","height"}: the outer frame in root coordinates, the
//       window manager's decorations included; "inner": the client area's "x","y","width",
//       "height"; "scale". Logical pixels (device pixels divided by "scale").
//   {"op":"window_state"} → {"focused","minimized","maximized","visible"}
//   {"op":"move","x":…,"y":…}  → moves the outer frame's top-left corner there (logical)
//   {"op":"minimize"} / {"op":"restore"}  → asks the window manager to (un)minimise it
//   {"op":"maximize"} / {"op":"unmaximize"}  → asks the window manager to (un)maximise it, as
//       the title bar's button does
//   {"op":"present"}      → raises and focuses it as a click in the task bar does
// The minimise, restore, maximise and present requests are answered once sent; the window manager acts
// on them later, so tests poll window_state.
#include <string>

#include "platform/gtk/test_control_ui.h"

namespace tessmerel::platform::gtk {

// Answers through `reply` and returns true when `op` is one of the above.
bool dispatch_window_op(App& app, const std::string& op, const Json& request, const ControlReply& reply);

}  // namespace tessmerel::platform::gtk
