#pragma once
// The GTK 3 + WebKitGTK 4.1 backend: builds the application, registers the services,
// calls the setup hook and runs the GLib main loop on the calling (main) thread.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace tessmerel::platform::gtk {

struct GtkRunOptions {
  std::shared_ptr<const config::AppContext> context;
  AppHooks hooks;
  // Registers the services into app.services(), in order; an error fails the build.
  std::function<Status(App&)> register_services;
  std::vector<std::string> args;  // the process's arguments (argv[0] first)
  // The application's own operations on the test control channel (test switches only).
  std::function<bool(App&, const std::string& op, const Json& request, const std::function<void(Json)>& reply)>
      test_ops;
};

// Runs the application. Returns the loop's exit code, or an error when building the
// application failed (a service or the setup hook failed); nothing is shown then.
Result<int> run_gtk_app(GtkRunOptions options);

}  // namespace tessmerel::platform::gtk
