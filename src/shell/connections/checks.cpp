/*
 * Tries a saved connection from end to end and records how far it got. check_connection gives the
 * check a serial number and races its steps against quitting; each step then reports through
 * record_check_status, which writes only while that number is still the one registered for the
 * connection. The statuses and the in-flight numbers share the shell state's lock. Forgetting a
 * connection's entry therefore silences a running check without stopping it.
 */
#include "shell/connections/checks.h"

#include "runtime/race.h"
#include "shell/connections/connect.h"
#include "shell/connections/log.h"
#include "shell/connections/targets.h"

namespace tessmerel::connections {

void forget_check_in_flight(std::map<std::string, std::uint64_t>& map, const std::string& id) { map.erase(id); }

void forget_connection_status(ShellState& state, const std::string& id) {
  auto core = lock_shell_state(state);
  core->connection_states.erase(id);
  forget_check_in_flight(core->connection_checks, id);
}

void record_check_status(StatePtr state, const std::string& id, std::uint64_t number, CheckStatus status) {
  {
    auto core = lock_shell_state(*state);
    auto it = core->connection_checks.find(id);
    // The number tells two checks of one id apart: if check 4 is forgotten and check 5 begins, a
    // late report from 4 finds 5 here and is dropped.
    if (it == core->connection_checks.end() || it->second != number) return;
    // Any status but Checking is final. Removing the entry lets the next check_connection for this
    // id start.
    if (status.state != CheckState::Checking) core->connection_checks.erase(it);
    put_check_status(core->connection_states, id, std::move(status));
  }
  // Outside the block above, so the shell state's lock is no longer held when the service runs.
  if (get_loaded_page_kind(*state) == 1) state->services.tell_page_connections(state);
}

std::set<std::uint16_t> check_ports_to_avoid(const ShellState& state, const Connection& connection) {
  auto avoid = ports_to_avoid(state, connection.id);
  // ports_to_avoid leaves out the port saved under this connection's own id, so it is added here.
  if (connection.local_port && *connection.local_port != 0) avoid.insert(*connection.local_port);
  return avoid;
}

runtime::Task<void> quitting(StatePtr state) {
  auto rx = state->generation_tx.subscribe();
  while (!state->quitting.load()) {
    // When no further change can be waited for, this must not return: ending would win the race in
    // check_connection and cut the check short.
    if (!co_await rx.changed()) co_await runtime::never();
  }
}

namespace {

runtime::Task<void> check_steps(StatePtr state, Connection connection, std::uint64_t number) {
  const std::string id = connection.id;
  std::function<void(RemoteStage)> report = [state, id, number](RemoteStage step) { record_check_status(state, id, number, check_status_checking(step)); };
  report(RemoteStage::Ssh);
  // A fresh port chosen by the system: a check never takes the connection's saved port.
  auto picked = pick_local_port(std::nullopt, check_ports_to_avoid(*state, connection));
  if (!picked) {
    log_connections().warn("no free local port for a check: {}", picked.error().message());
    record_check_status(state, id, number, check_failed_status(no_free_port_error()));
    co_return;
  }
  // std::function needs a callable that can be copied, so the port sits in a shared holder that
  // `release` can empty.
  auto held = std::make_shared<std::optional<HeldPort>>(std::move(*picked));
  const std::uint16_t port = (*held)->port();
  std::function<bool()> release = [held] {
    held->reset();
    // Unlike a connect, a check has no generation to lose its port to, so this step never cancels
    // it.
    return true;
  };
  auto outcome = co_await run_connect_steps(state, connection, port, release, report);
  if (auto* e = std::get_if<ConnectError>(&outcome)) {
    log_connections().info("the check of a connection failed at {}", format_remote_stage(e->stage));
    record_check_status(state, id, number, check_failed_status(*e));
    co_return;
  }
  if (auto* c = std::get_if<Connected>(&outcome)) {
    record_check_status(state, id, number, check_status_ok(c->version));
    // The tunnel stops as `outcome` goes.
  }
}

}  // namespace

runtime::Task<void> check_connection(StatePtr state, std::string id) {
  const Settings settings = snapshot_settings(*state);
  const Connection* found = find_connection(settings.connections, id);
  if (!found) co_return;
  const Connection connection = *found;
  std::uint64_t number = 0;
  {
    auto core = lock_shell_state(*state);
    // The test and the registration happen under one lock, so two calls at the same moment cannot
    // both start a check.
    if (core->connection_checks.count(id)) co_return;
    number = ++core->connection_check_serial;
    core->connection_checks[id] = number;
  }
  // Quitting ends the check: its ssh (a tunnel never ends by itself) must not outlive the
  // application. The in-flight entry is left for nobody: the application is ending.
  co_await runtime::race(check_steps(state, connection, number), quitting(state));
}

runtime::Task<void> run_connection_check_task(StatePtr state, std::string id) {
  co_await check_connection(std::move(state), std::move(id));
}

}  // namespace tessmerel::connections
