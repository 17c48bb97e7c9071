/*
 * Brings up an ssh tunnel to another machine's workbench and makes it the open session.
 * connect_distant races the work against a move of the connection generation; connect_work finds
 * and parks a local port, and run_connect_steps goes from the ssh target to a proven tunnel.
 * install_session then stores the result, and show_distant_workbench loads it in `main`. The
 * generation number ties these together: a port or session is accepted only under the generation
 * it was made for, so an overtaken connect leaves nothing behind in the shell state.
 */
#include "shell/connections/connect.h"

#include <boost/asio/post.hpp>
#include <fmt/format.h>

#include "cli/protocol.h"
#include "cli/remote.h"
#include "runtime/race.h"
#include "runtime/runtime.h"
#include "shell/connections/log.h"
#include "shell/boot/local_service.h"
#include "shell/core/log_targets.h"

namespace tessmerel::connections {

runtime::Clock& shell_clock(const ShellState& state) { return state.clock ? *state.clock : runtime::real_clock(); }

// Callers count on the trailing slash: show_distant_workbench cuts off the last character before
// it appends a path.
std::string loopback_origin(std::uint16_t port) { return fmt::format("http://127.0.0.1:{}/", port); }

const Connection* find_connection(const std::vector<Connection>& saved, std::string_view id) {
  for (const auto& c : saved)
    if (c.id == id) return &c;
  return nullptr;
}

std::set<std::uint16_t> ports_to_avoid(const ShellState& state, std::string_view id) {
  std::set<std::uint16_t> out;
  for (const auto& c : snapshot_settings(state).connections)
    if (c.id != id && c.local_port && *c.local_port != 0) out.insert(*c.local_port);
  {
    // This read ends before the core lock is taken below. install_session takes nav_state while it
    // holds the core lock, so nesting them the other way round here could deadlock.
    auto nav = state.nav_state.read();
    if (nav->local_origin)
      if (auto p = nav->local_origin->effective_port()) out.insert(*p);
  }
  std::optional<std::string> local;
  {
    // Locking needs a non-const state, though nothing is changed: the text is copied out and
    // parsed after the lock is released.
    auto core = const_cast<ShellState&>(state).core.lock();
    local = core->local_service;
  }
  if (local)
    if (auto url = parse_url(*local))
      if (auto p = url->effective_port()) out.insert(*p);
  return out;
}

std::shared_ptr<HeldPort> take_any_held_port(ShellCore& core) { return std::exchange(core.held_port, nullptr); }

bool park_held_port(ShellState& state, std::uint64_t generation, HeldPort port) {
  // Declared outside the locked block so that a port parked earlier is closed after the lock is
  // released.
  std::shared_ptr<HeldPort> dropped;
  auto held = std::make_shared<HeldPort>(std::move(port));
  {
    auto core = lock_shell_state(state);
    // Compared under the same lock as the exchange; otherwise the generation could move in between
    // and an overtaken connect would replace the newer one's port.
    if (core->connection_generation != generation) return false;  // `held` closes on return
    dropped = std::exchange(core->held_port, held);
    core->held_port_generation = generation;
  }
  return true;
}

std::optional<HeldPort> take_held_port(ShellState& state, std::uint64_t generation) {
  std::shared_ptr<HeldPort> held;
  {
    auto core = lock_shell_state(state);
    // Two tests: the caller must still be current, and the parked port must be its own. With
    // generation 7 current, a caller from 6 gets nothing, and neither does 7 while the port parked
    // is from 6.
    if (core->connection_generation != generation || core->held_port_generation != generation) return std::nullopt;
    held = std::exchange(core->held_port, nullptr);
  }
  if (!held) return std::nullopt;
  return std::move(*held);
}

namespace {

void count_port_handovers(ShellState& state, int by) {
  // Guards no field of the core here. It makes reading the count and sending the new one a single
  // step, so that two attempts cannot both read 1 and both send 2.
  auto core = lock_shell_state(state);
  state.port_handovers.send(std::uint32_t(int(state.port_handovers.borrow()) + by));
}

runtime::Task<void> no_port_handover(runtime::WatchReceiver<std::uint32_t>& handovers) {
  bool open = true;
  while (open && handovers.borrow_and_update() != 0) open = co_await handovers.changed();
}

}  // namespace

runtime::ScopeExit count_port_handover(StatePtr state) {
  count_port_handovers(*state, +1);
  // The guard keeps the state alive through its capture, so the count can still be lowered when
  // the guard goes last.
  return runtime::ScopeExit([state] { count_port_handovers(*state, -1); });
}

runtime::Task<void> wait_for_port_handovers(StatePtr state, runtime::Clock::Duration limit) {
  auto handovers = state->port_handovers.subscribe();
  if (handovers.borrow() == 0) co_return;
  auto outcome = co_await runtime::race(no_port_handover(handovers), shell_clock(*state).sleep_for(limit));
  // Index 1 is the timer. Running out of time is not a failure: the caller goes on, and a port
  // still in use is dealt with when one is picked.
  if (outcome.index() == 1) log_connections().warn("a reconnect still held the connection's port: connecting all the same");
}

runtime::Task<void> generation_moved(StatePtr state, std::uint64_t generation) {
  auto rx = state->generation_tx.subscribe();
  // Subscribes first and then compares, so a move that came before the call ends the wait at once.
  while (rx.borrow() == generation) {
    if (!co_await rx.changed()) co_await runtime::never();
  }
}

namespace {

std::string protocol_text(const cli::DesktopHello& hello, const std::string& label) {
  // Called only for a verdict other than Compatible, so whatever is not too old is described as
  // too new.
  if (cli::protocol_compatible(hello.protocol) == cli::ProtocolVerdict::ToolTooOld)
    return fmt::format("tessmerel on {} is too old for this app. Update it there, then check again.", label);
  return fmt::format("tessmerel on {} is newer than this app understands. Update the app.", label);
}

ConnectError explained(const cli::CliError& error, int phase, const std::string& label, const std::string& target) {
  auto f = cli::explain_remote_failure(error, phase, label, target);
  return ConnectError{std::move(f.text), f.stage};
}

}  // namespace

// Each step is reported before it begins, so the last stage reported is the one at work when it
// fails. The remote side is settled before the local port is let go: a wrong target, an unsuitable
// protocol or a missing service ends the run with the port still held.
runtime::Task<ConnectOutcome> run_connect_steps(StatePtr state, Connection connection, std::uint16_t port,
                                                std::function<bool()> release_port,
                                                std::function<void(RemoteStage)> report) {
  auto validated = validate_ssh_target(connection.target);
  if (!validated) co_return ConnectError{validated.error(), RemoteStage::Ssh};
  const std::string target = *validated;
  const std::string& label = connection.label;
  const std::string program = cli::ssh_program();
  const auto search_path = get_path_env(*state);
  cli::CliHandle handle = cli::remote_cli_handle(program, target);
  handle.path_env = search_path;
  report(RemoteStage::Ssh);

  auto pair = co_await cli::run_remote_pair(handle);
  if (!pair) co_return explained(pair.error(), 1, label, target);
  report(RemoteStage::Cli);
  if (cli::protocol_compatible(pair->hello.protocol) != cli::ProtocolVerdict::Compatible)
    co_return ConnectError{protocol_text(pair->hello, label), RemoteStage::Cli};
  const std::string version = clean_display_text(pair->hello.cli.version, 40);
  report(RemoteStage::Daemon);
  // The second half of the run that gave the hello. Its failures are explained as phase 2, those
  // before the hello as phase 1.
  auto service = co_await cli::finish_remote_pair(std::move(*pair));
  if (!service) co_return explained(service.error(), 2, label, target);

  report(RemoteStage::Tunnel);
  // The tunnel's ssh has to listen on this port itself, so our hold on it ends here, as late as
  // possible: until then no other program can take it.
  if (!release_port()) co_return Cancelled{};
  const std::string origin = loopback_origin(port);
  auto tunnel = co_await spawn_ssh_tunnel(program, search_path, target, port, service->port);
  if (!tunnel)
    co_return ConnectError{fmt::format("Couldn’t run ssh on this computer: {}.", tunnel.error().message()), RemoteStage::Ssh};
  TunnelNames names{label, target};  // named: a braced temporary inside co_await is destroyed twice (GCC 12)
  auto ready = co_await wait_tunnel_ready(**tunnel, origin, *service, names);
  // A value here is the error; an empty result means that the tunnel answered as it should.
  if (ready) co_return *ready;  // the tunnel is dropped (ssh stopped) on the way out
  co_return Connected{origin, version, std::move(*tunnel)};
}

namespace {

// A killed ssh ends within milliseconds; one the kernel holds is not waited for longer.
constexpr std::chrono::milliseconds kPortLetGoLimit{1000};

runtime::Task<ConnectOutcome> connect_work(StatePtr state, Connection connection, std::optional<HeldPort> held,
                                           std::uint64_t generation) {
  // A caller that already holds a port skips both the wait and the choice.
  if (!held) {
    // A tunnel of this connection just stopped (a reconnect attempt the open ended, a switch
    // away and back) may still be letting go of its port.
    if (connection.local_port) co_await wait_port_let_go(*connection.local_port, kPortLetGoLimit);
    const auto avoid = ports_to_avoid(*state, connection.id);
    auto picked = pick_local_port(connection.local_port, avoid);
    if (!picked) {
      log_connections().warn("no free local port: {}", picked.error().message());
      co_return no_free_port_error();
    }
    held.emplace(std::move(*picked));
  }
  const std::uint16_t port = held->port();
  // From here the port belongs to the shell state, where a newer generation can close it without
  // waiting for this task. That is why the number is copied out first.
  if (!park_held_port(*state, generation, std::move(*held))) co_return Cancelled{};
  std::function<bool()> release = [state, generation] {
    // Finds nothing when the generation has moved on; the false that follows ends the run as
    // Cancelled before ssh starts.
    auto port = take_held_port(*state, generation);
    return port.has_value();  // closed as it goes out of scope
  };
  std::function<void(RemoteStage)> report = [](RemoteStage) {};
  auto outcome = co_await run_connect_steps(state, std::move(connection), port, release, report);
  // A failure before ssh started leaves the port parked: close it unless a newer generation
  // has taken it already.
  (void)take_held_port(*state, generation);
  co_return outcome;
}

}  // namespace

runtime::Task<ConnectOutcome> connect_distant(StatePtr state, Connection connection, std::optional<HeldPort> held,
                                              std::uint64_t generation) {
  // Index 0 means the generation moved first. The work is then given up wherever it stood, and a
  // port it had parked is taken out and closed.
  auto result = co_await runtime::race_random(generation_moved(state, generation),
                                              connect_work(state, std::move(connection), std::move(held), generation));
  if (result.index() == 0) {
    (void)take_held_port(*state, generation);
    co_return Cancelled{};
  }
  co_return std::move(std::get<1>(result));
}

bool install_session(StatePtr state, const Connection& connection, Connected outcome, std::uint64_t generation) {
  // Read now, because the tunnel is moved into the session below and `outcome` no longer has it
  // afterwards.
  const std::uint16_t port = outcome.tunnel->local_port;
  const auto pid = outcome.tunnel->pid;
  auto origin = parse_url(outcome.origin);
  std::shared_ptr<RemoteSession> previous;
  {
    auto core = lock_shell_state(*state);
    // Tested under the lock that also guards the exchange, so a false return has changed nothing.
    if (core->connection_generation != generation) return false;  // the tunnel stops with `outcome`
    auto session = std::make_shared<RemoteSession>();
    session->id = connection.id;
    session->origin = outcome.origin;
    session->tunnel = std::move(outcome.tunnel);
    // The old session is carried out of the block and dropped after the lock is released, since
    // dropping it stops its tunnel.
    previous = std::exchange(core->remote, std::move(session));
    core->reconnect_attempts = 0;
    core->connecting = false;
    put_check_status(core->connection_states, connection.id, check_status_ok(outcome.version));
    // Written while the core lock is still held, so whoever holds that lock sees the session and
    // its origin change together.
    auto nav = state->nav_state.write();
    nav->distant_origin = origin;
  }
  previous.reset();
  log_connections().info("connected to tessmerel {} through local port {}", outcome.version, port);
  edit_settings_in_background(state, [&](Settings& s) {
    s.last_connection = connection.id;
    for (auto& c : s.connections) {
      if (c.id != connection.id) continue;
      // Saved so that the next connect tries the same port first and the workbench keeps its
      // origin, which includes the port number.
      c.local_port = port;
      c.tunnel_pid = pid;
      break;
    }
  });
  state->services.refresh_connection_menu(state);
  // Started last, with the session already in place, and bound to the same generation.
  runtime::spawn(supervise_connection(state, generation));
  return true;
}

void show_distant_workbench(StatePtr state, std::optional<std::string> path) {
  std::optional<std::string> origin;
  {
    auto core = lock_shell_state(*state);
    if (core->remote) origin = core->remote->origin;
  }
  if (!origin) return;
  const std::string where = path && is_valid_workbench_path(*path) ? *path : std::string("/");
  state->app.run_on_main([state, origin = *origin, where] {
    platform::App& app = state->app;
    // Asked on the main thread just before use, as the window may have closed since the call was
    // posted.
    if (!app.has_window("main")) return;
    lock_shell_state(*state)->main_space = MainSpace::DistantWorkbench;
    // The origin ends with "/" and the path begins with one.
    const std::string url = origin.substr(0, origin.size() - 1) + where;
    if (!parse_url(url)) {
      log_connections().error("bad distant path: {}", where);
      return;
    }
    if (auto st = app.navigate("main", url); !st) log_connections().error("could not open the distant workbench: {}", st.error());
  });
}

}  // namespace tessmerel::connections
