// Moving `main` between This machine and the saved connections. One counter, the connection
// generation, orders every request: each change of target raises it, and every connect or
// supervisor that sees a newer value gives up.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/task.h"
#include "shell/connections/status.h"
#include "shell/core/state.h"

namespace tessmerel::connections {

// Shows the open workbench of `id` again, joins a connect of it already running, or starts a
// new connect ("local": This machine). Completes when the request has been carried out.
runtime::Task<void> open_connection(StatePtr state, std::string id);
// open_connection with the id being opened or opened last, else "local".
runtime::Task<void> reconnect_current(StatePtr state);
// Leaves a distant workbench that is open or being opened (nothing when there is none).
void switch_to_this_machine(StatePtr state);

std::uint64_t begin_connecting(ShellState& state, const std::string& id);
bool finish_connecting(ShellState& state, std::uint64_t generation);
void record_connect_failure(StatePtr state, const std::string& id, CheckStatus status);

// "{base}/{suffix}" under "/o/{slug}" of the organisation on show, or at the root.
std::string workbench_path(ShellState& state, std::string_view suffix);

// Shows, restores and focuses `main` (on the main thread).
void bring_main_forward(ShellState& state);

}  // namespace tessmerel::connections
