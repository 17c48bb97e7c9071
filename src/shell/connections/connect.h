// Connecting `main` to the workbench of another machine: the paired remote run (the tool's
// hello, the protocol, its service), a loopback port, the ssh tunnel and the proof that it
// works; then the open distant workbench (RemoteSession) in the shell state.
//
//   auto outcome = co_await connect_distant(state, connection, std::nullopt, generation);
//   if (auto* c = std::get_if<Connected>(&outcome)) install_session(state, connection, std::move(*c), generation);
//
// A connect gives up (Cancelled) as soon as the connection generation moves on; whatever it
// held (the port, the remote run's ssh, the tunnel) is dropped with it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "runtime/clock.h"
#include "runtime/scope_exit.h"
#include "runtime/task.h"
#include "settings/settings.h"
#include "shell/connections/ready.h"
#include "shell/connections/status.h"
#include "shell/connections/targets.h"
#include "shell/connections/tunnel.h"
#include "shell/core/state.h"

namespace tessmerel {

// The open distant workbench. Dropping it stops its tunnel.
struct RemoteSession {
  std::string id;
  std::string origin;  // "http://127.0.0.1:{port}/"
  connections::TunnelPtr tunnel;
};

namespace connections {

struct Connected {
  std::string origin;   // "http://127.0.0.1:{port}/"
  std::string version;  // the far tool's version, at most 40 characters
  TunnelPtr tunnel;
};
struct Cancelled {};
using ConnectOutcome = std::variant<Connected, ConnectError, Cancelled>;

// "http://127.0.0.1:{port}/"
std::string loopback_origin(std::uint16_t port);

const Connection* find_connection(const std::vector<Connection>& saved, std::string_view id);

// Ports no connect of `id` may take: the ports saved by the other connections and the port of
// the local workbench's origin.
std::set<std::uint16_t> ports_to_avoid(const ShellState& state, std::string_view id);

// The held port of the current generation lives in the shell state until ssh needs it, so a
// newer generation can close it at once (before its own connect binds). Parking under an older
// generation drops the port and says false; taking gives none when a newer generation took it.
bool park_held_port(ShellState& state, std::uint64_t generation, HeldPort port);

// Counts a reconnect attempt that has the held port (see ShellState::port_handovers) until the
// returned guard goes.
runtime::ScopeExit count_port_handover(StatePtr state);
// Waits until no reconnect attempt has a port any more, at most `limit`; an open calls it after
// raising the generation, which ends those attempts.
runtime::Task<void> wait_for_port_handovers(StatePtr state, runtime::Clock::Duration limit);
std::optional<HeldPort> take_held_port(ShellState& state, std::uint64_t generation);
// Under the "shell state" lock: the held port taken out, to be dropped after the lock is released.
std::shared_ptr<HeldPort> take_any_held_port(ShellCore& core);

// Ends when the generation differs from `generation` (at once when it already does).
runtime::Task<void> generation_moved(StatePtr state, std::uint64_t generation);

runtime::Task<ConnectOutcome> connect_distant(StatePtr state, Connection connection, std::optional<HeldPort> held,
                                              std::uint64_t generation);

// Steps 2 on of a connect, for a port already held: the target, the paired remote run, the
// protocol, the service, the tunnel and its proof. `release_port` closes the held port just
// before ssh starts (false: give up, Cancelled); `report` hears each step as it begins (the
// checks show them). Used by connects and checks alike.
runtime::Task<ConnectOutcome> run_connect_steps(StatePtr state, Connection connection, std::uint16_t port,
                                                std::function<bool()> release_port,
                                                std::function<void(RemoteStage)> report);

bool install_session(StatePtr state, const Connection& connection, Connected outcome, std::uint64_t generation);

// Loads the distant workbench in `main` at the path (when it passes the workbench-path test),
// else at "/". Does nothing without a RemoteSession.
void show_distant_workbench(StatePtr state, std::optional<std::string> path);

// The supervisor of a RemoteSession (supervisor.cpp).
runtime::Task<void> supervise_connection(StatePtr state, std::uint64_t generation);

runtime::Clock& shell_clock(const ShellState& state);

}  // namespace connections
}  // namespace tessmerel
