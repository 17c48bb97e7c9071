/*
 * Carries out requests to show a workbench: the local one, a distant one that is still live, one
 * whose connect is already running, or one that needs a new connect. A new connect goes from
 * begin_connecting through connect_distant to install_session, or to a recorded failure and the
 * lost page. The shell lock is held only for short blocks and released before anything is awaited,
 * so what was read under it may be stale afterwards. The generation number settles that: an
 * attempt whose number is no longer current leaves the state to the newer request.
 */
#include "shell/connections/open.h"

#include "shell/boot/boot.h"
#include "shell/connections/connect.h"
#include "shell/connections/log.h"
#include "shell/boot/local_service.h"
#include "shell/core/sign_ins.h"
#include "shell/pages/page_push.h"

namespace tessmerel::connections {

void bring_main_forward(ShellState& state) {
  platform::App& app = state.app;
  app.run_on_main([&app] {
    // Looked up here and not before queueing, because the window may be gone by the time the main
    // thread runs this.
    if (!app.has_window("main")) return;
    (void)app.show("main");
    (void)app.restore("main");
    (void)app.focus("main");
  });
}

namespace {

// Far longer than an attempt takes to end once its generation has moved on.
constexpr std::chrono::seconds kPortHandoverLimit{5};

// connecting_id stays set after a failed connect, so a target that never opened still counts as
// distant and has to be left.
bool has_distant(const ShellCore& core) { return core.remote != nullptr || core.connecting_id.has_value(); }

// Raises the generation and clears what belongs to the distant workbench; the session and the
// held port taken out are dropped by the caller once the lock is released.
struct TakenOut {
  std::shared_ptr<RemoteSession> remote;
  std::shared_ptr<HeldPort> port;
};
// The caller must hold the shell lock. The nav_state writer is taken inside it, while
// tell_page_connections releases its nav_state reader before locking the shell state; keep that
// order, or the two can wait for each other.
TakenOut raise_generation(ShellState& state, ShellCore& core) {
  core.connection_generation += 1;
  state.generation_tx.send(core.connection_generation);
  core.reconnect_attempts = 0;
  core.distant_path.reset();
  state.nav_state.write()->distant_origin.reset();
  return TakenOut{std::move(core.remote), take_any_held_port(core)};
}

}  // namespace

// The returned number is the caller's ticket. If the counter goes from 7 to 8, finish_connecting
// accepts 8 until another request raises it to 9.
std::uint64_t begin_connecting(ShellState& state, const std::string& id) {
  TakenOut taken;
  std::uint64_t generation = 0;
  {
    auto core = lock_shell_state(state);
    taken = raise_generation(state, *core);
    core->connecting_id = id;
    core->connecting = true;
    generation = core->connection_generation;
  }
  return generation;  // `taken` drops here: the old tunnel stops, the held port closes
}

// False means a newer request owns the `connecting` flag, which is then left alone. On success
// connecting_id is kept, so reconnect_current can try the same connection again.
bool finish_connecting(ShellState& state, std::uint64_t generation) {
  auto core = lock_shell_state(state);
  if (core->connection_generation != generation) return false;
  core->connecting = false;
  return true;
}

void record_connect_failure(StatePtr state, const std::string& id, CheckStatus status) {
  // The lock is a temporary that ends with this statement, so the page is told without holding it.
  put_check_status(lock_shell_state(*state)->connection_states, id, std::move(status));
  if (get_loaded_page_kind(*state) == 1) state->services.tell_page_connections(state);
}

void switch_to_this_machine(StatePtr state) {
  {
    // Two nested blocks: the inner one releases the lock, then the outer one drops the old session
    // and port before the settings and the menu are touched.
    TakenOut taken;
    {
      auto core = lock_shell_state(*state);
      // Leaves before the raise, so the counter does not move when there is nothing to leave.
      if (!has_distant(*core)) return;
      taken = raise_generation(*state, *core);
      core->connecting_id.reset();
      core->connecting = false;
    }
  }
  log_connections().info("back to This machine");
  edit_settings_in_background(state, [](Settings& s) { s.last_connection.reset(); });
  state->services.refresh_connection_menu(state);
}

runtime::Task<void> open_connection(StatePtr state, std::string id) {
  if (lock_shell_state(*state)->phase != ShellPhase::Ready) co_return;
  if (id == "local") {
    bool distant = false, local_shown = false;
    std::optional<std::string> path;
    {
      auto core = lock_shell_state(*state);
      distant = has_distant(*core);
      local_shown = core->main_space == MainSpace::LocalWorkbench;
      path = core->local_path;
    }
    // The local workbench is already on show with nothing distant pending, so only the menu is
    // brought up to date.
    if (!distant && local_shown) {
      state->services.refresh_connection_menu(state);
      co_return;
    }
    // Without a remembered local path, the page is chosen from the last context in the settings.
    if (!path) path = build_org_path(snapshot_settings(*state).last_context);
    co_await open_this_machine(state, path);
    if (!distant) state->services.refresh_connection_menu(state);
    co_return;
  }

  const Settings settings = snapshot_settings(*state);
  const Connection* found = find_connection(settings.connections, id);
  if (!found) {
    log_connections().warn("ignored a connection this app does not hold");
    state->services.refresh_connection_menu(state);
    co_return;
  }
  const Connection connection = *found;
  bool live = false, in_flight = false, lost_page = false;
  {
    auto core = lock_shell_state(*state);
    // A session whose tunnel has exited is not live; the request then falls through to a new
    // connect, which replaces it.
    live = core->remote && core->remote->id == id && !tunnel_exited(*core->remote->tunnel);
    // Both conditions matter: after a failure the id still matches but `connecting` is false, so
    // asking again starts a new attempt instead of joining a dead one.
    in_flight = core->connecting && core->connecting_id == id;
    lost_page = core->main_space == MainSpace::ShellPage && std::holds_alternative<ConnectionLostView>(core->main_page);
  }
  if (live) {
    bring_main_forward(*state);
    std::optional<std::string> path = lock_shell_state(*state)->distant_path;
    state->services.refresh_connection_menu(state);
    show_distant_workbench(state, path);
    co_return;
  }
  if (in_flight) {
    bring_main_forward(*state);
    if (!lost_page) show_page(*state, ConnectionLostView{connection.label, true, std::nullopt});
    state->services.refresh_connection_menu(state);
    co_return;
  }

  const std::uint64_t generation = begin_connecting(*state, id);
  bring_main_forward(*state);
  // The lost page doubles as the progress page: true without a message while an attempt runs,
  // false with the error's message once it has failed.
  show_page(*state, ConnectionLostView{connection.label, true, std::nullopt});
  state->services.refresh_connection_menu(state);
  log_connections().info("connecting to a daemon on another machine");
  // A reconnect that was handing the port to an attempt ends with the generation just raised;
  // the port is free once it has.
  co_await wait_for_port_handovers(state, kPortHandoverLimit);
  auto outcome = co_await connect_distant(state, connection, std::nullopt, generation);
  if (std::holds_alternative<Cancelled>(outcome)) co_return;
  if (auto* e = std::get_if<ConnectError>(&outcome)) {
    // The error may arrive after a newer request has raised the counter. Stopping here keeps it
    // from overwriting that request's status and page.
    if (!finish_connecting(*state, generation)) co_return;
    log_connections().warn("could not connect: failed at {}", format_remote_stage(e->stage));
    record_connect_failure(state, id, check_failed_status(*e));
    show_page(*state, ConnectionLostView{connection.label, false, e->message});
    co_return;
  }
  if (install_session(state, connection, std::move(std::get<Connected>(outcome)), generation))
    show_distant_workbench(state, std::nullopt);
}

runtime::Task<void> reconnect_current(StatePtr state) {
  std::optional<std::string> id = lock_shell_state(*state)->connecting_id;
  std::string target = id.value_or("local");
  co_await open_connection(state, target);
}

std::string workbench_path(ShellState& state, std::string_view suffix) {
  std::optional<std::string> slug;
  {
    auto core = lock_shell_state(state);
    // The slug comes from the local path, even while a distant workbench is open.
    if (core->local_path) slug = extract_org_slug(*core->local_path);
  }
  // Trailing slashes go before one is added: "/o/abc/" and "settings" give "/o/abc/settings", and
  // "/" gives "/settings". The suffix must not start with a slash of its own.
  std::string base = build_org_path(slug);
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + "/" + std::string(suffix);
}

}  // namespace tessmerel::connections
