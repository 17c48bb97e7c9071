/*
 * Runs the agents window, which belongs to an agents hold: opening and closing it, stopping one
 * agent or all, and showing an agent in the dock of `main`. The entry points change the shared
 * core under its lock, release it, then push the page, hop to the main thread for window calls or
 * spawn a task. The stop tasks write their results back into the core's row marks and error
 * fields. When a stop of all leaves no agent running, the held work goes ahead: the restart into
 * an update, or the replacement of the service.
 */
#include "shell/agents/agents_window.h"

#include <algorithm>
#include <map>
#include <utility>

#include <fmt/format.h>

#include "cli/verbs.h"
#include "config/semver.h"
#include "platform/services/log.h"
#include "runtime/runtime.h"
#include "runtime/scope_exit.h"
#include "shell/agents/hold.h"
#include "shell/boot/boot.h"
#include "shell/boot/local_service.h"
#include "shell/core/log_targets.h"
#include "shell/notices/hold_notice.h"
#include "shell/core/main_hop.h"
#include "shell/notices/notice_window.h"
#include "shell/pages/page_push.h"
#include "shell/pages/page_state.h"
#include "shell/core/state.h"
#include "shell/core/url.h"

namespace tessmerel {

spdlog::logger& log_agents_hold();

namespace {

constexpr std::string_view kAgents = "agents";
constexpr std::string_view kMain = "main";
constexpr std::string_view kNotice = "notice";
constexpr std::string_view kDockScript = "window.dispatchEvent(new CustomEvent('tessmerel:open-agent-dock'))";

// An exception while starting the task is logged under `what` and does not reach the caller.
void spawn_task(runtime::Task<void> task, const char* what) {
  try {
    runtime::spawn(std::move(task));
  } catch (const std::exception& e) {
    log_agents_hold().error("could not start {}: {}", what, e.what());
  }
}

platform::WindowOptions agents_window_options(const StatePtr& state, double height,
                                              std::optional<platform::LogicalPosition> at) {
  return owned_page_window_options(state, kAgents, kAgentsWidth, height, at);
}

// Main thread.
void open_on_main(const StatePtr& state) {
  platform::App& app = state->app;
  // Read once, so that the clearing below and the choice between focusing and creating rest on the
  // same answer.
  const bool exists = app.has_window(kAgents);
  double height = 0;
  {
    auto core = lock_shell_state(*state);
    if (!core->agents_hold) return;
    // A new window must not open on an old confirmation question. Old marks and errors go too,
    // unless a stop of all still runs: its rows have to show as stopping in the new window.
    if (!exists) {
      core->confirming_stop_all = false;
      if (!core->stopping_all) {
        core->stopping_agents.clear();
        core->agents_error.reset();
        core->stop_failed_ids.clear();
        core->stop_requested_at.reset();
      }
    }
    core->agents_reviewed = true;
    // Ties the window to the hold it was opened for, until close_agents_window resets it.
    core->agents_window_hold = core->agents_hold;
    const auto spaces = group_agents_by_space(core->running_agents, core->stopping_agents).size();
    height = agents_window_height(core->running_agents.size(), spaces, core->agent_terminals);
  }
  // Reviewed from the notice while it has the keyboard (F6 there and Enter, or a click on its
  // button): the keyboard goes on into the window it opens, as it does into one already open.
  const bool from_notice_keyboard = app.is_focused(kNotice).value_or(false);  // no notice: an error, taken as no
  show_hold_notice(state);  // a finish hold's notice turns into its short form
  // An open window is focused and given fresh state. A new one is made only while `main` exists,
  // and is placed by it when its frame can be read. The hold loop starts in either case, and also
  // when no window could be made.
  if (exists) {
    (void)app.focus(kAgents);
    push_page_state(*state, kAgents);
  } else if (app.has_window(kMain)) {
    std::optional<platform::LogicalPosition> at;
    if (auto frame = logical_window_frame(app, kMain)) at = agents_window_position(*frame, height);
    if (auto built = app.create_window(agents_window_options(state, height, at)); !built)
      log_agents_hold().warn("could not open the agents window: {}", built.error());
    else if (from_notice_keyboard)
      (void)app.focus(kAgents);  // once it is on screen with its page drawn
  }
  start_hold_loop(state);
}

// The mark of an agent's own stop while it runs: gone when the stop ends, however it ends (a
// task that never started included, as the mark lives in the task's frame).
runtime::ScopeExit stop_mark(StatePtr state, std::string id) {
  // The closure holds its own copies of the state pointer and the id, as it can run long after
  // stop_one_agent has returned.
  return runtime::ScopeExit([state, id] { lock_shell_state(*state)->agent_stops_running.erase(id); });
}

// `mark` is not used in the body: as a parameter it lives in the coroutine's frame and is released
// with it.
runtime::Task<void> marked_stop(runtime::ScopeExit mark, StatePtr state, std::string id) {
  co_await stop_agent_task(std::move(state), std::move(id));
}

// Only a row that is still marked turns to failed. If the window was closed meanwhile, the marks
// were cleared and this adds none back.
void mark_failed(const StatePtr& state, const std::string& id) {
  {
    auto core = lock_shell_state(*state);
    auto it = core->stopping_agents.find(id);
    if (it != core->stopping_agents.end()) it->second = AgentRowState::Failed;
  }
  refresh_agents_window(state);
}

// Brings `main` forward: shown, restored, focused; errors ignored.
void bring_main_forward(platform::App& app) {
  if (!app.has_window(kMain)) return;
  (void)app.show(kMain);
  if (auto minimized = app.is_minimized(kMain); minimized && *minimized) (void)app.restore(kMain);
  (void)app.focus(kMain);
}

// Main thread: the agent in place in `main`, or `main` sent to its workbench first.
void show_agent_on_main(const StatePtr& state, const cli::RunningAgent& agent, bool supported) {
  platform::App& app = state->app;
  const bool local = app.has_window(kMain) && get_loaded_page_kind(*state) == 1;
  std::optional<std::string> context;  // the context `main` shows, when it can be read
  // "/o/acme/x" reads as "org:acme", and a path without a valid slug as "local". If the address
  // cannot be read or parsed, the context stays empty.
  if (local) {
    if (auto url = app.current_url(kMain)) {
      if (auto parsed = parse_url(*url)) {
        auto slug = org_slug_of_path(parsed->path);
        context = slug ? "org:" + *slug : std::string("local");
      }
    }
  }
  // An agent without a context fits whatever `main` shows. An unreadable context equals no
  // agent's, so `main` is then sent to the workbench.
  if (local && (!agent.context || agent.context == context)) {
    bring_main_forward(app);
    if (supported)
      if (auto sent = app.evaluate_script(kMain, kDockScript); !sent)
        log_shell().warn("could not open the agent dock: {}", sent.error());
    return;
  }
  // Set before the navigation is started, and to false as well, so that an earlier request does
  // not linger when the service lacks the event.
  lock_shell_state(*state)->agent_dock_pending = supported;
  std::optional<std::string> path;
  if (agent.context) {
    // "org:acme" loses its first four characters and gives the path of "acme"; another context
    // gives the path without an organisation. With no context at all the path stays empty.
    if (agent.context->rfind("org:", 0) == 0)
      path = build_org_path(agent.context->substr(4));
    else
      path = build_org_path(std::nullopt);
  }
  spawn_task(open_this_machine(state, std::move(path)), "the agent’s workbench");
}

}  // namespace

// Three agents in two spaces give 132 + 60 + 268 = 460, or 490 with terminals, whose number makes
// no difference. Six agents in two spaces would give 592 and are capped at 560. Without agents the
// height is 312, or 342 with terminals.
double agents_window_height(std::size_t agents, std::size_t spaces, std::uint32_t terminals) {
  const double base = agents >= 1 ? 44.0 * agents + 30.0 * spaces + 268 : 312;
  return std::min(base + (terminals != 0 ? 30 : 0), 560.0);
}

platform::LogicalPosition agents_window_position(const WindowFrame& main, double height) {
  return centred_on(main, kAgentsWidth, height);
}

std::string stop_failure_text(std::size_t count) {
  if (count == 0) return "The agents could not be stopped. Nothing was restarted.";
  if (count == 1) return "1 agent is still running. Nothing was restarted.";
  return fmt::format("{} agents are still running. Nothing was restarted.", count);
}

// Keeps the order of `running`, and ids that no longer run drop out. With a, b, c running and ids
// {b}, `present` true gives b, false gives a and c.
std::vector<std::string> select_agent_ids(const std::vector<cli::RunningAgent>& running,
                                          const std::vector<std::string>& ids, bool present) {
  std::vector<std::string> out;
  for (const auto& agent : running)
    if ((std::find(ids.begin(), ids.end(), agent.id) != ids.end()) == present) out.push_back(agent.id);
  return out;
}

// A version that is missing, unreadable or a bare 0.0.0 says nothing about age and counts as
// supported. Otherwise 1.1.5 is the first that does: 1.1.4 gives false.
bool dock_event_supported(const std::optional<std::string>& service_version) {
  if (!service_version) return true;
  auto v = config::SemVer::parse(*service_version);
  if (!v) return true;
  if (v->major == 0 && v->minor == 0 && v->patch == 0 && v->pre.empty() && v->build.empty()) return true;
  return !(*v < *config::SemVer::parse("1.1.5"));
}

// "/o/acme/agents" and "/o/acme?x" both give "acme": the slug runs from after "/o/" to the next
// "/", "?" or "#", or to the end. It must also pass the slug check.
std::optional<std::string> org_slug_of_path(std::string_view path) {
  if (path.rfind("/o/", 0) != 0) return std::nullopt;
  std::string_view rest = path.substr(3);
  std::string slug(rest.substr(0, rest.find_first_of("/?#")));
  if (!is_valid_org_slug(slug)) return std::nullopt;
  return slug;
}

void open_agents_window(const StatePtr& state) {
  if (!state) return;
  run_on_main_now_or_later(state->app, [state] { open_on_main(state); });
}

// Clears what the window showed before it closes. agent_stops_running is left alone, since those
// tasks go on, and their marks prevent a second stop if the window is opened again.
void close_agents_window(const StatePtr& state) {
  if (!state) return;
  {
    auto core = lock_shell_state(*state);
    core->agents_window_hold.reset();
    core->stopping_agents.clear();
    core->stopping_all = false;
    core->agents_error.reset();
    core->stop_failed_ids.clear();
    core->confirming_stop_all = false;
    core->stop_requested_at.reset();
  }
  run_on_main_now_or_later(state->app, [state] {
    if (state->app.has_window(kAgents)) (void)state->app.close(kAgents);
  });
}

void refresh_agents_window(const StatePtr& state) {
  if (state) push_page_state(*state, kAgents);
}

void stop_one_agent(const StatePtr& state, std::string id) {
  bool already = false;  // a stop of this agent runs already
  bool log_drop = false;
  bool changed = true;
  {
    auto core = lock_shell_state(*state);
    const bool runs = std::any_of(core->running_agents.begin(), core->running_agents.end(),
                                  [&](const auto& a) { return a.id == id; });
    // A stop of all covers this agent already, and an agent no longer listed has nothing to stop.
    if (core->stopping_all || !runs) return;
    // A quick second press, or a press in the window opened again meanwhile: the row shows the
    // agent stopping, and no second stop is started beside the one that runs.
    if (auto running = core->agent_stops_running.find(id); running != core->agent_stops_running.end()) {
      already = true;
      // The flag says that a dropped request was logged. The exchange sets it and returns the old
      // value, so the first extra press of a running stop logs and later ones do not.
      log_drop = !std::exchange(running->second, true);
      auto [row, added] = core->stopping_agents.try_emplace(id, AgentRowState::Stopping);
      // Compared before the row is overwritten: the page is pushed when the row is new or was
      // failed, not when it already showed stopping.
      changed = added || row->second != AgentRowState::Stopping;
      row->second = AgentRowState::Stopping;
    } else {
      // Entered under the lock that found no running stop, so two quick presses cannot start two
      // tasks.
      core->agent_stops_running.emplace(id, false);
      core->stopping_agents[id] = AgentRowState::Stopping;
      core->stop_requested_at = state_clock(*state).now();
    }
  }
  if (log_drop) log_agents_hold().info("this agent's stop runs already: a further request to stop it was dropped");
  if (changed) refresh_agents_window(state);
  if (already) return;
  state->agents_wake.notify();
  spawn_task(marked_stop(stop_mark(state, id), state, id), "stopping an agent");
}

runtime::Task<void> stop_agent_task(StatePtr state, std::string id) {
  auto handle = get_cli_handle(*state);
  if (!handle) {
    log_agents_hold().warn("could not stop an agent: {}", handle.error());
    mark_failed(state, id);
    co_return;
  }
  // One id here; stop_all_agents_task passes no list at all, which stands for every agent.
  std::optional<std::vector<std::string>> ids = std::vector<std::string>(1, id);
  auto answer = co_await cli::stop_agents(std::move(*handle), std::move(ids));
  if (!answer) {
    log_agents_hold().warn("could not stop an agent: {}", cli::format_cli_error_line(answer.error()));
    mark_failed(state, id);
    co_return;
  }
  // An accepted stop leaves the row as stopping, because the agent may need a moment to end. An
  // answer that does not list the id as stopped is handled like an error.
  if (std::find(answer->stopped.begin(), answer->stopped.end(), id) != answer->stopped.end()) {
    log_agents_hold().info("an agent was asked to stop from the agents window");
    co_return;
  }
  mark_failed(state, id);
}

// Takes two calls: the first just raises the confirmation question, the second starts the stop.
// Closing the window, or opening a new one, withdraws the question, so the count begins again.
void stop_all_agents(const StatePtr& state) {
  enum class Step { Nothing, Confirm, Stop } step = Step::Nothing;
  {
    auto core = lock_shell_state(*state);
    if (core->stopping_all || !core->agents_hold || core->running_agents.empty()) return;
    if (!core->confirming_stop_all) {
      core->confirming_stop_all = true;
      step = Step::Confirm;
    } else {
      // Set under the lock that checked it, so a further call returns early and stop_one_agent
      // drops its requests until the task resets it.
      core->stopping_all = true;
      core->confirming_stop_all = false;
      core->agents_error.reset();
      core->stop_failed_ids.clear();
      core->stop_requested_at = state_clock(*state).now();
      core->stopping_agents.clear();
      for (const auto& agent : core->running_agents) core->stopping_agents[agent.id] = AgentRowState::Stopping;
      step = Step::Stop;
    }
  }
  refresh_agents_window(state);
  if (step == Step::Stop) spawn_task(stop_all_agents_task(state), "stopping all agents");
}

runtime::Task<void> stop_all_agents_task(StatePtr state) {
  // A copy of the hold this stop was started for; the steps after the awaits act on it and not on
  // one that may have come since.
  std::optional<AgentsHold> hold = lock_shell_state(*state)->agents_hold;
  if (!hold) {
    lock_shell_state(*state)->stopping_all = false;
    refresh_agents_window(state);
    co_return;
  }
  // Stays empty when the tool could not be run or gave an error. The agents are listed even so,
  // and if none runs any more the held work goes ahead.
  cli::DesktopAgentsStop taken;
  if (auto handle = get_cli_handle(*state); !handle) {
    log_agents_hold().warn("could not stop the agents: {}", handle.error());
  } else if (auto answer = co_await cli::stop_agents(std::move(*handle), std::nullopt); !answer) {
    log_agents_hold().warn("could not stop the agents: {}", cli::format_cli_error_line(answer.error()));
  } else {
    taken = std::move(*answer);
  }
  log_agents_hold().info("stop all: {} stops taken, {} not", taken.stopped.size(), taken.failed.size());

  bool none_left = false;
  // Lists at once and then after each pause of a second, at most eleven listings with ten pauses.
  // It ends early when no agent is left, when a listing fails, or when an agent is listed whose
  // stop was not taken, since waiting would not end that one.
  for (int retries = 0;; ++retries) {
    auto listed = co_await query_running_agents(state);
    if (!listed) break;
    apply_agents_answer(*lock_shell_state(*state), *listed);
    refresh_agents_window(state);
    if (listed->running.empty()) {
      none_left = true;
      break;
    }
    // Every agent still listed took its stop: give them a moment to go, ten times at most.
    if (!select_agent_ids(listed->running, taken.stopped, false).empty() || retries == 10) break;
    co_await state_clock(*state).sleep_for(std::chrono::seconds(1));
  }

  if (none_left) {
    if (const auto* restart = std::get_if<AgentsHoldRestart>(&hold->kind)) {
      log_agents_hold().info("no agent runs any more: restarting into Tessmerel {}", restart->version);
      clear_hold_if_same(state, *hold);
      // Installed and a restart asked: the process is on its way out.
      if (state->services.install_update_and_restart && state->services.install_update_and_restart(state)) co_return;
      // Reached when no restart came of it. The window closes and the dismissal is forgotten, so
      // that the update notice can be shown again.
      lock_shell_state(*state)->stopping_all = false;
      close_agents_window(state);
      lock_shell_state(*state)->dismissed_update_notice.reset();
      if (state->services.show_update_notice) state->services.show_update_notice(state);
    } else {
      // For the other kind of hold the service is asked to catch up first. The agents are then
      // listed afresh, as some may have started meanwhile, and without that list the service is
      // not replaced here.
      co_await ask_service_to_catch_up(state);
      lock_shell_state(*state)->stopping_all = false;
      if (auto listed = co_await query_running_agents(state)) co_await replace_held_service(state, *hold, *listed);
    }
    co_return;
  }

  {
    auto core = lock_shell_state(*state);
    core->stopping_all = false;
    // Built anew from the agents listed now: a refused stop shows as failed, a taken one as
    // stopping. An agent in neither list, such as one started since, gets no mark.
    std::map<std::string, AgentRowState> states;
    for (const auto& agent : core->running_agents) {
      const auto in = [&](const std::vector<std::string>& ids) {
        return std::find(ids.begin(), ids.end(), agent.id) != ids.end();
      };
      if (in(taken.failed))
        states[agent.id] = AgentRowState::Failed;
      else if (in(taken.stopped))
        states[agent.id] = AgentRowState::Stopping;
    }
    core->stopping_agents = std::move(states);
    // Agents whose stop was not taken are named first. If there are none, those that took it and
    // still run are: with a and b running, stops taken for {a} give b, and for {a, b} give both.
    // The count goes into the error text.
    core->stop_failed_ids = select_agent_ids(core->running_agents, taken.stopped, false);
    if (core->stop_failed_ids.empty()) core->stop_failed_ids = select_agent_ids(core->running_agents, taken.stopped, true);
    core->agents_error = stop_failure_text(core->stop_failed_ids.size());
  }
  show_hold_notices(state);
  refresh_agents_window(state);
}

void show_agent_in_dock(const StatePtr& state, std::string id) {
  std::optional<cli::RunningAgent> agent;
  std::optional<std::string> service_version;
  {
    auto core = lock_shell_state(*state);
    for (const auto& a : core->running_agents)
      if (a.id == id) agent = a;
    service_version = core->service_version;
  }
  // The agent was copied under the lock, so the rest works even if it leaves the list meanwhile.
  // If it is gone already, the window stays open and nothing happens.
  if (!agent) return;
  close_agents_window(state);
  const bool supported = dock_event_supported(service_version);
  if (!supported) log_shell().info("the local service predates the agent dock's event: showing its workbench");
  run_on_main_now_or_later(state->app, [state, agent = std::move(*agent), supported] {
    show_agent_on_main(state, agent, supported);
  });
}

void install_agents_services(ShellServices& s) {
  s.begin_hold = [](StatePtr state, AgentsHold hold, cli::DesktopAgents answer) {
    begin_hold(state, std::move(hold), std::move(answer));
  };
  s.query_running_agents = [](StatePtr state) { return query_running_agents(std::move(state)); };
  s.open_agents_window = [](StatePtr state) { open_agents_window(state); };
  s.close_agents_window = [](StatePtr state) { close_agents_window(state); };
  s.stop_one_agent = [](StatePtr state, std::string id) { stop_one_agent(state, std::move(id)); };
  s.stop_all_agents = [](StatePtr state) { stop_all_agents(state); };
  s.show_agent_in_dock = [](StatePtr state, std::string id) { show_agent_in_dock(state, std::move(id)); };
  // Spawned here, so the caller gets no task back, unlike query_running_agents, whose task the
  // caller awaits.
  s.boot_agents_check_task = [](StatePtr state, std::string service, std::string tool) {
    spawn_task(boot_agents_check_task(std::move(state), std::move(service), std::move(tool)), "the agents check");
  };
  s.announce_app_updated = [](StatePtr state) { announce_app_updated(state); };
}

}  // namespace tessmerel
