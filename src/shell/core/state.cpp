/*
 * Builds the shared state and gives short, locked access to parts of it. The getters return copies
 * made while the lock is held, so a caller keeps nothing tied to a lock. The pool-based settings
 * edits change the record in memory first, then queue a save and run it on the blocking pool's
 * files lane.
 */
#include "shell/core/state.h"

#include "runtime/blocking.h"
#include "shell/core/log_targets.h"

namespace tessmerel {

// Members initialise in declaration order: current_settings is given the path before settings_path
// moves it out of init, so those two declarations must keep their order.
ShellState::ShellState(platform::App& app_handle, ShellStateInit init)
    : app(app_handle),
      nav_state("nav", NavState{build_shell_origins()}),
      current_settings(std::move(init.settings), init.settings_path),
      settings_path(std::move(init.settings_path)),
      usage(std::move(init.usage)),
      generation_tx(0),
      services(std::move(init.services)) {
  core.with([&](ShellCore& c) { c.previous_app_version = std::move(init.previous_app_version); });
  // Set in the body, when services is already filled, because the listener calls through it. It
  // captures a bare `this`, which ties it to this object's address.
  nav_state.set_listener([this](const NavState& nav) {
    if (services.known_places_changed) services.known_places_changed(app, nav);
  });
}

void ShellState::set_menu_handles(std::shared_ptr<MenuHandles> handles) {
  std::lock_guard l(menu_mutex_);
  if (!menu_handles_) menu_handles_ = std::move(handles);
}

std::shared_ptr<MenuHandles> ShellState::menu_handles() const {
  std::lock_guard l(menu_mutex_);
  return menu_handles_;
}

Result<cli::CliHandle, std::string> get_cli_handle(const ShellState& state) {
  auto guard = state.cli_handle.read();
  // The first * reaches the optional, the second the handle inside, which is copied out under the
  // read lock.
  if (*guard) return **guard;
  return Err{std::string("The tessmerel command-line tool is not ready yet.")};
}

std::optional<std::string> get_path_env(const ShellState& state) {
  return *state.path_env_value.read();
}

std::uint8_t get_loaded_page_kind(const ShellState& state) {
  // The guard is kept for both reads, so the key and the class describe the same page.
  auto nav = state.nav_state.read();
  if (std::holds_alternative<PageKeyNone>(nav->page_key)) return 255;
  return static_cast<std::uint8_t>(nav->page_class);
}

Settings snapshot_settings(const ShellState& state) { return state.current_settings.snapshot(); }

std::error_code edit_settings(ShellState& state, const std::function<void(Settings&)>& change) {
  return state.current_settings.edit(change);
}

runtime::Task<std::error_code> save_settings_on_pool(std::shared_ptr<ShellState> state,
                                                     SettingsCell::FailureLevel level) {
  state->current_settings.queue_save();
  // The state stays alive with the save, also when no task waits for it.
  std::function<std::error_code()> save = [state, level] { return state->current_settings.save_queued(level); };
  return runtime::start_blocking<std::error_code>(runtime::Lane::files, std::move(save));
}

// Both parameters are taken by value: they live in the coroutine's frame and so outlast the
// caller's own copies while the save is awaited.
runtime::Task<std::error_code> edit_settings_async(std::shared_ptr<ShellState> state,
                                                   std::function<void(Settings&)> change) {
  state->current_settings.apply(change);
  co_return co_await save_settings_on_pool(std::move(state));
}

void edit_settings_in_background(const std::shared_ptr<ShellState>& state,
                                 const std::function<void(Settings&)>& change) {
  // Applied before the save is queued, so the queued save finds the change in the record. `change`
  // is used only during this call, so a reference is enough.
  state->current_settings.apply(change);
  // Nobody waits: the save goes on by itself, and save_newest logs a failure.
  (void)save_settings_on_pool(state);
}

}  // namespace tessmerel
