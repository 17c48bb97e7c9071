/*
 * Keeps the menu's command item in step with what the tool reports about itself, and runs the
 * install or uninstall behind it. Both entry points copy the tool handle out of the shared state
 * and ask for a fresh status, so a toggle acts on the present state and not on the item's text. A
 * refresh ends in one hop to the application's main thread, where text and enabled state are set
 * together. A toggle awaits its dialogs and tool calls, then starts a refresh as a separate task.
 */
#include "shell/menus/menu_tasks.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include "cli/locate.h"
#include "platform/services/menus.h"
#include "cli/verbs.h"
#include "runtime/runtime.h"
#include "shell/accounts/dialogs.h"
#include "shell/boot/local_service.h"
#include "shell/core/log_targets.h"
#include "shell/core/state.h"

namespace tessmerel {
namespace {

// A failed query is logged and becomes NotKnown, so callers have no error path of their own.
runtime::Task<CommandState> ask_command_state(cli::CliHandle handle) {
  auto status = co_await cli::self_status(std::move(handle));
  if (!status) {
    log_menu().warn("self status: {}", cli::format_cli_error_line(status.error()));
    co_return CommandState::NotKnown;
  }
  co_return command_state_of(*status);
}

runtime::Task<void> set_command_item(std::shared_ptr<ShellState> state, CommandState command) {
  auto handles = state->menu_handles();
  if (!handles || !state->app.services().menus) co_return;
  std::function<bool()> work = [state, handles, command]() {
    auto& menus = state->app.menus();
    // Errors of these two are of no consequence: the next refresh sets both again.
    (void)menus.set_text(handles->cli_command_item,
                         command == CommandState::Installed ? kUninstallCommandText : kInstallCommandText);
    (void)menus.set_enabled(handles->cli_command_item, command != CommandState::NotKnown);
    return true;
  };
  co_await on_app_main<bool>(state->app, std::move(work));
}

runtime::Task<void> uninstall(std::shared_ptr<ShellState> state, cli::CliHandle handle) {
  const bool confirmed = co_await ask_confirmation(
      state, "Uninstall the tessmerel command",
      "Remove the tessmerel command from this computer? Tessmerel quits afterwards; your projects, settings and "
      "sign-in stay here.",
      "Uninstall");
  // Declining leaves the tool untouched; toggle_cli_command still refreshes the item afterwards.
  if (!confirmed) co_return;
  auto removed = co_await cli::self_uninstall(std::move(handle));
  if (removed) {
    // The quit sequence follows.
    platform::App& app = state->app;
    // Posted, not awaited: this task returns at once and its caller goes on to the refresh.
    app.run_on_main([&app] { app.exit(0); });
    co_return;
  }
  co_await show_message(state, "Couldn’t uninstall the command", cli::format_cli_error(removed.error()));
}

runtime::Task<void> install(std::shared_ptr<ShellState> state, cli::CliHandle handle) {
  auto installed = co_await cli::self_install_cli(std::move(handle), std::nullopt, cli::PathSetup::Auto);
  if (!installed) {
    co_await show_message(state, "Couldn’t install the command", cli::format_cli_error(installed.error()));
    co_return;
  }
  co_await show_message(state, "The tessmerel command is installed",
                        installed->hint.value_or("Open a new terminal to use tessmerel."));
}

}  // namespace

CommandState command_state_of(const cli::SelfStatus& status) {
  return cli::has_managed_entry(status) ? CommandState::Installed : CommandState::NotInstalled;
}

runtime::Task<void> refresh_command_menu_item(std::shared_ptr<ShellState> state) {
  // Stays NotKnown under a development override or without a handle; set_command_item then shows
  // the install text, disabled.
  CommandState command = CommandState::NotKnown;
  if (!cli::dev_cli_override()) {
    // Copied out in one statement, so nothing returned by read() is held across the co_await.
    std::optional<cli::CliHandle> handle = *state->cli_handle.read();
    if (handle) command = co_await ask_command_state(*handle);
  }
  co_await set_command_item(state, command);
}

runtime::Task<void> toggle_cli_command(std::shared_ptr<ShellState> state) {
  std::optional<cli::CliHandle> handle = *state->cli_handle.read();
  if (!handle) co_return;
  if (co_await ask_command_state(*handle) == CommandState::Installed)
    co_await uninstall(state, *handle);
  else
    co_await install(state, *handle);
  // On the caller's executor, like the task itself.
  auto on_end = [](std::exception_ptr e) {
    // Null means a normal end. Nobody awaits the spawned refresh, so its exception would surface
    // only here.
    if (e) runtime::detail::log_task_failure(e, "the command item refresh");
  };
  boost::asio::co_spawn(co_await boost::asio::this_coro::executor, refresh_command_menu_item(state), on_end);
}

}  // namespace tessmerel
