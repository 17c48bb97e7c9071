// Connection checks: a saved connection tried from end to end without opening it (ssh, the
// tool's hello and protocol, its service, a tunnel on a fresh port and the proof through it),
// keeping nothing but a status that moves through the steps. At most one check per connection;
// a check that was forgotten (its connection removed or added anew) writes nothing more.
// Opens and leaves do not stop a check; quitting does.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>

#include "runtime/task.h"
#include "shell/core/state.h"

namespace tessmerel::connections {

runtime::Task<void> check_connection(StatePtr state, std::string id);
runtime::Task<void> run_connection_check_task(StatePtr state, std::string id);
void record_check_status(StatePtr state, const std::string& id, std::uint64_t number, CheckStatus status);
void forget_check_in_flight(std::map<std::string, std::uint64_t>& map, const std::string& id);
void forget_connection_status(ShellState& state, const std::string& id);

// The ports a check of `connection` passes over: those of every saved connection, its own
// included (its next opening must find its port, and so its origin, free), and the local
// workbench's.
std::set<std::uint16_t> check_ports_to_avoid(const ShellState& state, const Connection& connection);

// Ends once the application quits (the quit raises the generation with `quitting` set).
runtime::Task<void> quitting(StatePtr state);

}  // namespace tessmerel::connections
