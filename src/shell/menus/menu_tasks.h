// The menu's work that waits, each a task with its own reference to the state: the
// tool-command item kept in step with the tool's status, and installing or uninstalling that
// command when the user picks it.
#pragma once

#include <cstdint>
#include <memory>

#include "cli/records/self.h"
#include "runtime/task.h"

namespace tessmerel {

struct ShellState;

enum class CommandState : std::uint8_t { NotInstalled = 0, Installed = 1, NotKnown = 2 };

inline constexpr const char* kInstallCommandText = "Install ‘tessmerel’ Command…";
inline constexpr const char* kUninstallCommandText = "Uninstall ‘tessmerel’ Command…";

// Installed when at least one search-path entry is the copy the tool manages.
CommandState command_state_of(const cli::SelfStatus& status);

// Asks the tool for its status (never while a development tool is set) and sets the
// command item's text and enabled state.
runtime::Task<void> refresh_command_menu_item(std::shared_ptr<ShellState> state);

// Uninstalls (after a confirmation; the application quits afterwards) or installs the
// command, then refreshes the item.
runtime::Task<void> toggle_cli_command(std::shared_ptr<ShellState> state);

}  // namespace tessmerel
