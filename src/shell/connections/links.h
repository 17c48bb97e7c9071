// The connection links of the workbench pages: the list, a connect, the manage page, and, from
// This machine's page only (proved by its page key), adding, removing and checking.
#pragma once

#include <string>

#include "runtime/task.h"
#include "shell/core/state.h"

namespace tessmerel::connections {

inline constexpr std::size_t kMaxConnections = 32;

runtime::Task<void> handle_connection_link(StatePtr state, ConnectionLink link, LinkSource source);
bool check_page_key(ShellState& state, LinkSource source, const std::string& key);
runtime::Task<void> open_connections_settings(StatePtr state);
// Adds or refuses, saves, answers the page ("tessmerel:connection-added"), and on success
// starts a check of the new connection.
void answer_new_connection(StatePtr state, const std::string& request, const std::string& label,
                           const std::string& target);
runtime::Task<void> remove_connection(StatePtr state, std::string id);

// The id made from a name: ASCII letters and digits in lower case, one "-" for each run of
// anything else, at most 28 characters, no "-" at the end, "server" when empty; then "-2",
// "-3"… until no saved connection (nor This machine) has it.
std::string connection_id_for(const std::string& name, const std::vector<Connection>& saved);

}  // namespace tessmerel::connections
