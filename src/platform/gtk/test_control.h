#pragma once
// A control channel for end-to-end tests, off unless the build has test switches and
// TESSMEREL_DESKTOP_TEST_CONTROL names a
// socket path whose folder is private (owned by the user, mode 0700). The socket is made
// 0600. Each connection sends one JSON line and gets one JSON line back:
//   {"op":"eval","window":"main","script":"return await …"}  → {"ok":true,"value":…}
//       (the script is the body of an async function run in the page's main world)
//   {"op":"windows"}                                           → {"ok":true,"value":["main"]}
//   {"op":"url","window":"main"}                               → the committed address
//   {"op":"navigate","window":"main","url":"…"}
//   {"op":"geometry","window":"main"}  → inner width/height, outer x/y (physical), scale, visible
//   {"op":"set_size","window":"main","width":…,"height":…}  (logical inner size)
//   {"op":"emit","window":"main","event":"…","payload":…}     (emit_to_window)
//   {"op":"close","window":"main"}   (as the user's close button: CloseRequested first)
// the menu, dialog, cookie and X window operations of test_control_ui.h, the window-manager
// operations of test_control_windows.h, and the application's own operations (extra_ops).
// Failures answer {"ok":false,"error":"…"}. Never enabled in normal runs.
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/platform.h"

namespace tessmerel::platform::gtk {

inline constexpr const char* kTestControlEnv = "TESSMEREL_DESKTOP_TEST_CONTROL";

class TestControl {
 public:
  virtual ~TestControl() = default;
};

using AsyncScriptRunner = std::function<Status(std::string_view label, std::string_view body, ScriptCallback done)>;
// Operations of the application above the window layer: answers through the reply (now or
// later) and returns true when it knows `op`.
using TestOpHandler =
    std::function<bool(App& app, const std::string& op, const Json& request, const std::function<void(Json)>& reply)>;

Result<std::unique_ptr<TestControl>> start_test_control(std::string_view socket_path, App& app,
                                                        AsyncScriptRunner run_script, TestOpHandler extra_ops = {});

}  // namespace tessmerel::platform::gtk
