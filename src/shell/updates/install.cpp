// Installing a downloaded build, restarting into it, and the tool's opener preference.
#include <fmt/format.h>

#include <cstdlib>

#include "cli/verbs.h"
#include "config/context.h"
#include "config/paths.h"
#include "config/test_switches.h"
#include "json/text.h"
#include "platform/services/process.h"
#include "shell/core/log_targets.h"
#include "shell/updates/updates.h"

namespace tessmerel::updates {
namespace {

using S = AppUpdateStatus;
namespace up = platform::updater;

spdlog::logger& log_updates() { return log::target("tessmerel_desktop_lib::shell::updates"); }

// An unset variable gives nullopt, while one set to nothing gives an empty string, so callers can
// tell the two apart. The name is copied into a string because getenv needs a terminating null,
// which a string_view doesn't promise.
std::optional<std::string> read_env(std::string_view name) {
  if (const char* v = std::getenv(std::string(name).c_str())) return std::string(v);
  return std::nullopt;
}

}  // namespace

std::shared_ptr<UpdatesConfig> default_updates_config() {
  auto config = std::make_shared<UpdatesConfig>();
  config->env = read_env;
  // The key is looked up in the shell's configuration each time the function is called, not
  // captured here, so it follows the state it is given.
  config->pubkey = [](ShellState& state) { return config::updater_pubkey(state.app.context().config.plugins); };
  config->updater.cache_dir = config::cache_dir() / "updates";
  // Test builds may trust one more certificate authority (never fewer).
  if (auto ca = config::test_switch("TESSMEREL_UPDATER_CA_FILE"); ca && !ca->empty())
    config->updater.tls.extra_ca_file = *ca;
  // Builds left behind by an earlier run (never installed, or replaced) go.
  if (auto refused = up::clear_cache(config->updater.cache_dir))
    log_updates().warn("the update cache was not cleared: {}", json::one_line(*refused));
  return config;
}

// Two checks in order: first whether APPIMAGE names a file that can be replaced, then whether this
// process really runs from it. The second is needed because environment variables are inherited: a
// program started from another AppImage sees that one's APPIMAGE and would otherwise overwrite the
// wrong file.
tessmerel::Result<std::filesystem::path, std::string> update_target(const UpdatesConfig& config) {
  // A configuration without an env function acts as if no variable were set.
  auto lookup = [&](std::string_view name) { return config.env ? config.env(name) : std::nullopt; };
  auto appimage = lookup("APPIMAGE");
  auto target = up::appimage_target(appimage ? appimage->c_str() : nullptr);
  if (!target) return target;
  if (!platform::runs_from_appimage(*target, lookup("APPDIR"), config.self_exe))
    return Err{fmt::format("APPIMAGE names another program’s file, not this one’s: {}", target->string())};
  return target;
}

namespace {

// Replaces the application's file with the build and drops the build's cache file; the file
// replaced, or the failure.
tessmerel::Result<std::filesystem::path, UpdateInstallError> install_build(const UpdatesConfig& config,
                                                                          const DownloadedUpdate& build) {
  // A failure is kept in `failure` instead of being returned at once, so that the cache file is
  // removed on every path. After this call the build can't be installed a second time, whatever
  // the result.
  auto target = update_target(config);
  std::optional<UpdateInstallError> failure;
  if (!target) {
    failure = UpdateInstallError{fmt::format("This build can’t replace itself: {}", target.error()),
                                 cli::ErrorCategory::Unknown};
  } else if (auto done = up::install_file(up::VerifiedFile{build.file, build.digest, 0}, *target); !done) {
    failure = UpdateInstallError{done.error().message, update_error_code(done.error())};
  }
  // With an error code, remove reports a failure without throwing, so a file that can't be deleted
  // doesn't turn a finished install into a failed one.
  std::error_code ec;
  std::filesystem::remove(build.file, ec);
  if (failure) return Err{std::move(*failure)};
  return *target;
}

}  // namespace

// Installs without a restart, and reports only the failure; the path of the replaced file matters
// just to the restarting variant below.
std::optional<UpdateInstallError> install_app_update(const StatePtr&, const UpdatesConfig& config,
                                                     const DownloadedUpdate& build) {
  auto done = install_build(config, build);
  if (!done) return done.error();
  return std::nullopt;
}

bool install_update_and_restart(const StatePtr& state, const UpdatesConfig& config) {
  std::optional<DownloadedUpdate> build;
  {
    auto core = lock_shell_state(*state);
    // Swapping with the empty optional takes the build out of the state under the lock. A second
    // call finds nothing there and returns false, and the slow file work below runs without the
    // lock.
    build.swap(core->downloaded_update);
  }
  if (!build) return false;
  const std::string version = build->update.version;
  // The file replaced is the one restarted: asked again afterwards, the running program is no
  // longer the file at APPIMAGE.
  auto installed = install_build(config, *build);
  if (installed) {
    log_updates().info("Tessmerel {} installed; restarting", version);
    state->app.process().restart_into(installed->string());
    return true;
  }
  const UpdateInstallError& failed = installed.error();
  log_updates().error("could not install Tessmerel {}: {}", version, failed.message);
  record_usage_event(*state->usage, usage::UpdateFailed{state->app.context().version_text(), version, failed.code});
  // Nothing is held any more: the release goes back to the found one, so "Try again"
  // downloads it anew instead of "Restart now" doing nothing.
  {
    auto core = lock_shell_state(*state);
    core->found_update = build->update;
    // The lock is already held here, hence the _locked variant.
    core->found_update_canary = uses_canary_channel_locked(*core);
  }
  // Set outside the block above, because this call locks the shell state itself. The install flag
  // makes the notice say "couldn't be installed" rather than "couldn't be downloaded".
  set_app_update_status(state, S{S::DownloadFailed{version, failed.message, /*install=*/true}});
  return false;
}

// Only the version is copied out under the lock, and the build stays in the state while the agents
// are queried. It is taken later, by install_update_and_restart, or remains there if the restart
// is held.
runtime::Task<void> restart_to_update_task(StatePtr state, std::shared_ptr<const UpdatesConfig> config) {
  std::optional<std::string> version;
  {
    auto core = lock_shell_state(*state);
    if (core->downloaded_update) version = core->downloaded_update->update.version;
  }
  if (!version) co_return;
  auto agents = co_await state->services.query_running_agents(state);
  // A query that gives no answer counts as no running agents, so the restart goes ahead.
  if (!agents || agents->running.empty()) {
    install_update_and_restart(state, *config);
    co_return;
  }
  log_updates().info("restart into Tessmerel {} held: {} agents run in the local service", *version,
                     agents->running.size());
  // The hold carries the version so that hold_matches_ready can later tell whether it still
  // belongs to the build that is ready.
  state->services.begin_hold(state, AgentsHold{AgentsHoldRestart{*version}}, *agents);
}

runtime::Task<void> hand_ui_preference_to_cli(StatePtr state, std::string ui_open) {
  auto handle = get_cli_handle(*state);
  std::optional<std::string> failure;
  if (!handle) {
    failure = handle.error();
  } else {
    // Any text other than "desktop" or "browser", the empty one included, becomes Auto.
    const cli::Opener opener = ui_open == "desktop" ? cli::Opener::App
                               : ui_open == "browser" ? cli::Opener::Browser
                                                      : cli::Opener::Auto;
    auto done = co_await cli::desktop_open_with(*handle, opener);
    if (!done) failure = cli::format_cli_error_line(done.error());
  }
  if (failure) log_updates().warn("could not hand the `tessmerel ui` preference to the CLI: {}", *failure);
}

}  // namespace tessmerel::updates
