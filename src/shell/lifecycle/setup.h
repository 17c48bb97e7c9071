// The setup hook: turns the empty application into the running one (settings, usage events,
// the shared state, the `main` window, launch links, the start-up tasks).
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/platform.h"
#include "shell/core/state.h"

namespace tessmerel {

struct SetupOptions {
  // The configuration folder; none asks the configuration record's folder helper.
  std::optional<std::filesystem::path> config_dir;
  // Installs every operation of the services (the application's is app::install_app_services);
  // the state starts with empty operations.
  std::function<void(ShellServices&)> install_services;
};

// The user agent of `main`: the web engine's own browser text, one blank, and the product
// tokens "TessmerelUpdates/1 TessmerelConnections/1 TessmerelDesktop/{version} (protocol {n})".
std::string desktop_user_agent(std::string_view version, unsigned protocol);

platform::Status setup_app(platform::App& app, const SetupOptions& options = {});

// The application's one managed state; empty until setup_app has created it.
std::shared_ptr<ShellState> managed_state();
// Forgets the managed state (tests that run setup more than once in one process).
void reset_managed_state_for_tests();

// Starts usage tracking, then the boot, each with its own reference to the state.
void spawn_startup_tasks(const std::shared_ptr<ShellState>& state);

}  // namespace tessmerel
