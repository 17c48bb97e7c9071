// The supervisor of an open distant workbench: a tick every 2 s looks at ssh, every 15th tick
// probes the service (twice, 2 s apart, before giving up on it); when either fails it takes the
// RemoteSession out, stops the old tunnel and reconnects on the old port, pausing 0, 5, 10, 20,
// 40, then 60 s between attempts. The held port stays in the shell state during a pause, so an
// open by the user (a newer generation) closes it at once and gets the same port back.
#include <algorithm>

#include "cli/runner.h"
#include "runtime/grid.h"
#include "runtime/race.h"
#include "shell/connections/connect.h"
#include "shell/connections/log.h"
#include "shell/connections/supervisor.h"
#include "shell/pages/page_push.h"

namespace tessmerel::connections {

using namespace std::chrono_literals;

std::chrono::seconds reconnect_pause(std::uint32_t attempt) {
  if (attempt == 0) return 0s;
  const std::uint32_t shift = std::min<std::uint32_t>(attempt - 1, 8);
  return std::min<std::chrono::seconds>(std::chrono::seconds(5u << shift), 60s);
}

namespace {

bool generation_is(ShellState& state, std::uint64_t generation) {
  return lock_shell_state(state)->connection_generation == generation;
}

bool lost_page_on_show(const ShellCore& core) {
  return core.main_space == MainSpace::ShellPage && std::holds_alternative<ConnectionLostView>(core.main_page);
}

// Sleeps, or ends early (false) when the generation moves on.
runtime::Task<bool> pause(StatePtr state, std::uint64_t generation, runtime::Clock::Duration d) {
  if (d <= runtime::Clock::Duration::zero()) co_return generation_is(*state, generation);
  runtime::Clock& clock = shell_clock(*state);
  auto r = co_await runtime::race(clock.sleep_for(d), generation_moved(state, generation));
  co_return r.index() == 0 && generation_is(*state, generation);
}

// Binds the old port again and parks it under the generation; a port that cannot be bound
// leaves the next attempt to pick one.
void hold_old_port(ShellState& state, std::uint64_t generation, std::uint16_t port) {
  std::shared_ptr<HeldPort> previous;
  {
    auto core = lock_shell_state(state);
    if (core->held_port_generation == generation) previous = take_any_held_port(*core);
  }
  previous.reset();  // the old socket closes before the new bind
  if (auto held = HeldPort::bind(port)) park_held_port(state, generation, std::move(*held));
}

// Closes a port this reconnect left parked when it ends (removed connection, cancelled, or
// dropped from outside); a newer generation has closed its own already.
struct ReleaseParkedPort {
  ShellState& state;
  std::uint64_t generation;
  ~ReleaseParkedPort() {
    std::shared_ptr<HeldPort> left;
    auto core = lock_shell_state(state);
    if (core->held_port_generation == generation) left = take_any_held_port(*core);
    // `core` unlocks before `left` closes the port.
  }
};

runtime::Task<void> reconnect(StatePtr state, std::uint64_t generation) {
  ReleaseParkedPort release{*state, generation};
  std::shared_ptr<RemoteSession> old;
  {
    auto core = lock_shell_state(*state);
    if (core->connection_generation != generation) co_return;
    old = std::move(core->remote);
  }
  if (!old) co_return;
  log_connections().warn("the connection stopped answering; connecting again");
  const std::string id = old->id;
  const std::string old_origin = old->origin;
  const std::uint16_t old_port = old->tunnel->local_port;
  // The old port is bound again below: the killed ssh must have let go of it by then.
  if (auto child = old->tunnel->take_child()) co_await child->kill_and_wait(cli::kKillGrace);
  old.reset();
  hold_old_port(*state, generation, old_port);

  std::uint32_t attempt = 0;
  for (;;) {
    if (!co_await pause(state, generation, reconnect_pause(attempt))) co_return;
    const Settings settings = snapshot_settings(*state);
    const Connection* found = find_connection(settings.connections, id);
    if (!found) co_return;
    const Connection connection = *found;
    // The parked port travels with the attempt (none: the attempt picks one). From here until
    // the attempt has ended, the port is out of the shell state or ssh's: an open by the user
    // waits for the attempt to end rather than bind another port.
    std::optional<runtime::ScopeExit> handover(count_port_handover(state));
    auto held = take_held_port(*state, generation);
    if (!generation_is(*state, generation)) co_return;
    auto outcome = co_await connect_distant(state, connection, std::move(held), generation);
    if (std::holds_alternative<Cancelled>(outcome)) co_return;
    if (auto* e = std::get_if<ConnectError>(&outcome)) {
      attempt += 1;
      hold_old_port(*state, generation, old_port);
      handover.reset();
      std::uint32_t n = 0;
      bool lost_page = false, distant = false;
      {
        auto core = lock_shell_state(*state);
        if (core->connection_generation != generation) co_return;
        n = ++core->reconnect_attempts;
        lost_page = lost_page_on_show(*core);
        distant = core->main_space == MainSpace::DistantWorkbench;
      }
      log_connections().warn("could not connect again ({} in a row): failed at {}", n, format_remote_stage(e->stage));
      if (lost_page || (distant && n >= 2))
        show_page(*state, ConnectionLostView{connection.label, false, e->message});
      continue;
    }
    auto& connected = std::get<Connected>(outcome);
    const bool origin_changed = connected.origin != old_origin;
    bool distant = false, lost_page = false;
    {
      auto core = lock_shell_state(*state);
      distant = core->main_space == MainSpace::DistantWorkbench;
      lost_page = lost_page_on_show(*core);
    }
    if (install_session(state, connection, std::move(connected), generation) &&
        ((origin_changed && distant) || lost_page)) {
      std::optional<std::string> path = lock_shell_state(*state)->distant_path;
      show_distant_workbench(state, path);
    }
    co_return;
  }
}

}  // namespace

runtime::Task<void> supervise_connection(StatePtr state, std::uint64_t generation) {
  runtime::Clock& clock = shell_clock(*state);
  // The ticks keep the process's grid, so the other periodic timers expire in their wake-ups;
  // the second probe after a failed one is a retry and waits its 2 s exactly.
  runtime::PeriodicTimer tick(clock, 2s);
  std::uint32_t ticks = 0;
  for (;;) {
    co_await tick.wait();
    if (!generation_is(*state, generation)) co_return;
    ticks += 1;
    std::string origin;
    bool lost = false;
    {
      auto core = lock_shell_state(*state);
      if (!core->remote) co_return;
      if (tunnel_exited(*core->remote->tunnel))
        lost = true;
      else
        origin = core->remote->origin;
    }
    if (!lost) {
      if (ticks % 15 != 0) continue;
      if (co_await state->services.health_ok(state, origin, 3000ms)) continue;
      co_await clock.sleep_for(2s);
      if (co_await state->services.health_ok(state, origin, 3000ms)) continue;
    }
    co_await reconnect(state, generation);
    co_return;
  }
}

}  // namespace tessmerel::connections
