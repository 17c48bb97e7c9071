#pragma once
// What the entry attaches to the desktop-shell layer: the command dispatcher, the setup
// hook, the window-event hook and the run-event hook, and whether the shared state exists
// yet (a second launch before setup has run is not brought forward).
#include <functional>
#include <string>
#include <string_view>

#include "platform/platform.h"

namespace tessmerel::app {

struct AppWiring {
  platform::AppHooks hooks;
  std::function<bool()> state_exists;
  // The application's own operations on the test control channel (test switches only):
  // answers through `reply` and returns true when it knows `op`.
  std::function<bool(platform::App&, const std::string& op, const platform::Json& request,
                     const std::function<void(platform::Json)>& reply)>
      test_ops;
};

// Defined in wiring.cpp.
AppWiring make_app_wiring();

// The user agent of `main`: a browser user agent, one blank, and the product tokens.
std::string desktop_user_agent(std::string_view version, unsigned protocol);

}  // namespace tessmerel::app
