/*
 * Keeps an update waiting while coding agents run in the local service, and decides when the wait
 * is over. begin_hold stores the hold in ShellCore and starts a single background loop, which asks
 * the command-line tool for the running agents. Answers to those queries go through
 * replace_held_service to update_hold, which stores them, weighs them against the hold and moves
 * the notice and the agents window accordingly. The shared state is read and written under the
 * shell state lock, and the lock is released before a notice or window call and before a
 * suspension. Since the hold can change during a suspension, it is compared again with the one in
 * force before an answer is used.
 */
#include "shell/agents/hold.h"

#include <algorithm>
#include <utility>

#include "cli/verbs.h"
#include "config/context.h"
#include "platform/services/log.h"
#include "runtime/race.h"
#include "runtime/runtime.h"
#include "shell/agents/agents_window.h"
#include "shell/boot/boot.h"
#include "shell/boot/local_service.h"
#include "shell/notices/hold_notice.h"
#include "shell/core/main_hop.h"
#include "shell/core/state.h"
#include "json/text.h"

namespace tessmerel {

spdlog::logger& log_agents_hold() { return log::target("tessmerel_desktop_lib::shell::agents_hold"); }

namespace {

using Clock = runtime::Clock;
using std::chrono::seconds;

constexpr seconds kUnansweredLapse{60};
constexpr seconds kCatchUpSpacing{30};
constexpr std::uint32_t kCatchUpLimit = 3;

// The catch-up time and count go with the window's state, so a different hold starts with its full
// three requests and without a 30 s pause inherited from the previous one.
void reset_window_state(ShellCore& c) {
  c.agents_window_hold.reset();
  c.stopping_agents.clear();
  c.stop_failed_ids.clear();
  c.agents_error.reset();
  c.stop_requested_at.reset();
  c.agents_reviewed = false;
  c.stopping_all = false;
  c.confirming_stop_all = false;
  c.catch_up_requested_at.reset();
  c.catch_up_attempts = 0;
}

bool holds(const ShellCore& c, const AgentsHold& hold) { return c.agents_hold && *c.agents_hold == hold; }

bool hold_notice_on_screen(const ShellCore& c) {
  return c.notice_shown && c.current_notice &&
         (c.current_notice->stage == NoticeStage::AgentsRunning || c.current_notice->stage == NoticeStage::FinishUpdating);
}

void call(const std::function<void(StatePtr)>& fn, const StatePtr& state) {
  if (fn) fn(state);
}

// Sleeps until `when`, or less when the loop is woken.
runtime::Task<void> wait_or_wake(StatePtr state, Clock::SteadyTime when) {
  // A wake only cuts the sleep short; it does not force a query. The loop goes round and works out
  // the interval afresh: if the last query was 10 s ago and the interval has dropped from 60 s to
  // 2 s, it asks at once, otherwise it sleeps again.
  auto sleep = state_clock(*state).sleep_until(when);
  auto wake = state->agents_wake.wait();
  (void)co_await runtime::race(std::move(sleep), std::move(wake));
}

}  // namespace

void begin_hold(const StatePtr& state, AgentsHold hold, cli::DesktopAgents answer) {
  {
    // This scope ends before the calls below, because start_hold_loop takes the same lock again.
    auto core = lock_shell_state(*state);
    if (holds(*core, hold)) {
      // A renewed hold keeps its first start time; only a different one counts from now and clears
      // the window's state.
      hold.since = core->agents_hold->since;
    } else {
      reset_window_state(*core);
      hold.since = state_clock(*state).now();
    }
    core->agents_hold = hold;
    apply_agents_answer(*core, answer);
  }
  if (hold.is_restart())
    open_agents_window(state);
  else
    show_hold_notice(state);
  start_hold_loop(state);
}

void start_hold_loop(const StatePtr& state) {
  bool running = false;
  {
    auto core = lock_shell_state(*state);
    // Flag and test are one step under the lock, so two callers cannot both start a loop: the
    // second finds the flag set and wakes the running loop instead.
    running = std::exchange(core->hold_loop_running, true);
  }
  if (running) {
    state->agents_wake.notify();
    return;
  }
  try {
    runtime::spawn(run_hold_loop(state));
  } catch (const std::exception& e) {
    log_agents_hold().error("could not start the agents hold loop: {}", e.what());
    // Without this the flag would stay set with no loop behind it, and later calls would only send
    // wakes that nobody waits for.
    lock_shell_state(*state)->hold_loop_running = false;
  }
}

// An open window takes precedence over the notice. It gives 2 s for the first 30 s after opening,
// or after a stop request while an agent is still stopping, else 10 s. With the window closed, the
// notice slows down with the hold's age: 10 s below one minute, 30 s below five, then 60 s. A hold
// seen 90 s ago with its notice up gives 30 s; with no notice on screen it gives 60 s.
std::chrono::seconds hold_interval(const HoldPace& pace, const ShellCore& core) {
  if (pace.window_open) {
    if (pace.window_first_open && pace.now - *pace.window_first_open < seconds(30)) return seconds(2);
    const bool stopping = std::any_of(core.stopping_agents.begin(), core.stopping_agents.end(),
                                      [](const auto& e) { return e.second == AgentRowState::Stopping; });
    if (stopping && core.stop_requested_at && pace.now - *core.stop_requested_at < seconds(30)) return seconds(2);
    return seconds(10);
  }
  if (hold_notice_on_screen(core)) {
    const auto age = pace.now - pace.hold_seen;
    if (age < seconds(60)) return seconds(10);
    if (age < seconds(300)) return seconds(30);
  }
  return seconds(60);
}

runtime::Task<void> run_hold_loop(StatePtr state) {
  Clock& clock = state_clock(*state);
  platform::App& app = state->app;
  std::optional<AgentsHold> seen;
  Clock::SteadyTime hold_seen = clock.now();
  std::optional<Clock::SteadyTime> window_first_open;
  std::optional<Clock::SteadyTime> first_unanswered;
  // Counting from now delays the first query by one interval; begin_hold has just applied an
  // answer, so nothing is missed.
  Clock::SteadyTime last_query = clock.now();
  auto window_open = [&app] { return app.has_window("agents"); };
  for (;;) {
    const bool open = co_await ask_main(app, window_open);
    const auto now = clock.now();
    if (!open)
      window_first_open.reset();
    else if (!window_first_open)
      window_first_open = now;

    AgentsHold hold;
    seconds interval{60};
    bool stopping_all = false;
    {
      auto core = lock_shell_state(*state);
      if (!core->agents_hold) {
        // Cleared under the same lock that found no hold. A hold set after this point finds the
        // flag down and gets a new loop; one set before it is seen here and keeps this loop going.
        core->hold_loop_running = false;
        break;
      }
      if (!seen || !(*seen == *core->agents_hold)) {
        seen = core->agents_hold;
        hold_seen = now;
        first_unanswered.reset();
      }
      hold = *core->agents_hold;
      interval = hold_interval(HoldPace{open, window_first_open, hold_seen, now}, *core);
      stopping_all = core->stopping_all;
    }
    if (stopping_all) {
      // Counted from now and not from the last query: no query moves last_query on during a
      // stop-all, so that deadline would soon be past and the loop would spin.
      co_await wait_or_wake(state, now + interval);
      continue;
    }
    if (last_query + interval > now) {
      co_await wait_or_wake(state, last_query + interval);
      continue;
    }

    std::optional<cli::DesktopAgents> answer = co_await query_running_agents(state);
    last_query = clock.now();
    if (!holds(*lock_shell_state(*state), hold)) continue;  // the hold changed meanwhile: stale

    if (hold.is_restart()) {
      first_unanswered.reset();
      if (!answer) continue;  // a restart hold never lapses for lack of answers
    } else {
      // An answer that names no service version and no agents counts as silence, as a failed query
      // does. At a 60 s interval, two such results in a row reach the lapse: the first sets the
      // start, the second finds 60 s gone.
      const bool unanswered = !answer || (!answer->daemon_version && answer->running.empty());
      if (unanswered) {
        if (!first_unanswered) first_unanswered = last_query;
        if (last_query - *first_unanswered >= kUnansweredLapse) {
          log_agents_hold().info("no local service answers: the hold for its agents lapses");
          end_hold(state, hold);
          continue;
        }
        if (!answer) continue;
      } else {
        first_unanswered.reset();
      }
    }
    // This may make a request and a second query of its own, so the time of the last query is
    // taken again afterwards.
    co_await replace_held_service(state, hold, std::move(*answer));
    last_query = clock.now();
  }
}

runtime::Task<std::optional<cli::DesktopAgents>> query_running_agents(StatePtr state) {
  auto handle = get_cli_handle(*state);
  if (!handle) {
    log_agents_hold().warn("could not ask for running agents: {}", handle.error());
    co_return std::nullopt;
  }
  auto answer = co_await cli::desktop_agents(std::move(*handle));
  if (!answer) {
    log_agents_hold().warn("could not ask for running agents: {}", cli::format_cli_error_line(answer.error()));
    co_return std::nullopt;
  }
  co_return std::move(*answer);
}

// The new list must be stored first, since the pruning below looks agents up in it. Failed ids are
// dropped as their agents end, and the error line goes with the last one. An answer without a
// service version keeps the version known before.
void apply_agents_answer(ShellCore& c, const cli::DesktopAgents& answer) {
  c.running_agents = answer.running;
  c.agent_terminals = answer.terminals;
  auto runs = [&c](const std::string& id) {
    return std::any_of(c.running_agents.begin(), c.running_agents.end(), [&](const auto& a) { return a.id == id; });
  };
  std::erase_if(c.stopping_agents, [&](const auto& e) { return !runs(e.first); });
  if (c.agents_error) {
    std::erase_if(c.stop_failed_ids, [&](const std::string& id) { return !runs(id); });
    if (c.stop_failed_ids.empty())
      c.agents_error.reset();
    else
      c.agents_error = stop_failure_text(c.stop_failed_ids.size());
  }
  if (c.running_agents.empty()) c.confirming_stop_all = false;
  if (answer.daemon_version) c.service_version = answer.daemon_version;
}

HoldOutcome weigh_answer(const AgentsHold& hold, const cli::DesktopAgents& answer) {
  const bool agents = !answer.running.empty();
  if (hold.is_restart()) return agents ? HoldOutcome::Waiting : HoldOutcome::CaughtUp;
  const auto& finish = std::get<AgentsHoldFinish>(hold.kind);
  if (!answer.daemon_version) return agents ? HoldOutcome::Waiting : HoldOutcome::ServiceSilent;
  // With 1.4.0 installed, a service at 1.3.2 is behind: Waiting with agents, BehindAndFree
  // without. A service at 1.4.0 has caught up even if agents run, and so has one whose version is
  // 0.0.0 or cannot be parsed, because is_version_behind is false for those.
  if (!is_version_behind(*answer.daemon_version, finish.installed)) return HoldOutcome::CaughtUp;
  return agents ? HoldOutcome::Waiting : HoldOutcome::BehindAndFree;
}

HoldOutcome update_hold(const StatePtr& state, const AgentsHold& hold, const cli::DesktopAgents& answer) {
  apply_agents_answer(*lock_shell_state(*state), answer);
  const HoldOutcome outcome = weigh_answer(hold, answer);
  switch (outcome) {
    case HoldOutcome::Waiting: {
      {
        auto core = lock_shell_state(*state);
        // Agents are running again, so earlier requests no longer count towards the limit; once
        // they end, the service gets three new ones.
        core->catch_up_requested_at.reset();
        core->catch_up_attempts = 0;
      }
      show_hold_notices(state);
      refresh_agents_window(state);
      break;
    }
    case HoldOutcome::ServiceSilent:
    case HoldOutcome::BehindAndFree:
      show_hold_notices(state);
      refresh_agents_window(state);
      break;
    case HoldOutcome::CaughtUp:
      if (const auto* restart = std::get_if<AgentsHoldRestart>(&hold.kind)) {
        clear_hold_if_same(state, hold);
        log_agents_hold().info("no agent runs any more: Tessmerel {} may restart", restart->version);
        lock_shell_state(*state)->dismissed_update_notice.reset();
        call(state->services.show_update_notice, state);
        refresh_agents_window(state);
      } else {
        const auto& finish = std::get<AgentsHoldFinish>(hold.kind);
        // The hold is cleared before the notices are asked for, and the result is kept because the
        // hold's own notice is taken down only if it is the current one.
        const bool shown = clear_hold_if_same(state, hold);
        log_agents_hold().info("the local service caught up with Tessmerel {}", json::excerpt(finish.installed));
        if (shown) clear_notice_and_hide(state);
        close_agents_window(state);
        call(state->services.show_update_notice, state);
        if (state->services.show_updated_notice) state->services.show_updated_notice(state, finish.installed);
      }
      break;
  }
  return outcome;
}

runtime::Task<void> replace_held_service(StatePtr state, AgentsHold hold, cli::DesktopAgents answer) {
  if (update_hold(state, hold, answer) != HoldOutcome::BehindAndFree) co_return;
  bool lapses = false;
  {
    auto core = lock_shell_state(*state);
    // Tested before the limit, so the third request also gets its 30 s to take effect. The first
    // request goes out at once, as no time is noted yet; a fourth answer that still finds the
    // service behind, 30 s or more after the third, ends the hold.
    if (core->catch_up_requested_at && state_clock(*state).now() - *core->catch_up_requested_at < kCatchUpSpacing) co_return;
    lapses = core->catch_up_attempts >= kCatchUpLimit;
  }
  if (lapses) {
    log_agents_hold().warn("the local service could not be replaced: the hold for its update lapses");
    end_hold(state, hold);
    co_return;
  }
  co_await ask_service_to_catch_up(state);
  auto again = co_await query_running_agents(state);
  // The lock taken in the condition is released before the body runs, which update_hold needs as
  // it locks again. The outcome is dropped on purpose: another request is left to a later round of
  // the loop.
  if (again && holds(*lock_shell_state(*state), hold)) (void)update_hold(state, hold, *again);
}

runtime::Task<void> ask_service_to_catch_up(StatePtr state) {
  lock_shell_state(*state)->catch_up_attempts += 1;
  auto handle = get_cli_handle(*state);
  if (!handle) {
    log_agents_hold().warn("could not replace the local service: {}", handle.error());
  } else {
    auto started = co_await run_daemon_start(state, std::move(*handle));
    if (started) {
      log_agents_hold().info("the local service was asked to catch up: it runs {}", json::excerpt(started->version));
      lock_shell_state(*state)->service_version = started->version;
    } else {
      log_agents_hold().warn("could not replace the local service: {}", cli::format_cli_error_line(started.error()));
    }
  }
  // Noted after the request has finished, so a slow start does not use up the spacing before the
  // next one.
  lock_shell_state(*state)->catch_up_requested_at = state_clock(*state).now();
}

bool clear_hold_if_same(const StatePtr& state, const AgentsHold& hold) {
  auto core = lock_shell_state(*state);
  if (holds(*core, hold)) core->agents_hold.reset();
  // The result depends on the stage of the current notice alone, whether or not the hold was
  // cleared here.
  const NoticeStage stage = hold.is_restart() ? NoticeStage::AgentsRunning : NoticeStage::FinishUpdating;
  return core->current_notice && core->current_notice->stage == stage;
}

void end_hold(const StatePtr& state, const AgentsHold& hold) {
  const bool shown = clear_hold_if_same(state, hold);
  close_agents_window(state);
  if (shown) {
    clear_notice_and_hide(state);
    call(state->services.show_update_notice, state);
  }
}

runtime::Task<void> boot_agents_check_task(StatePtr state, std::string service_version, std::string cli_version) {
  auto answer = co_await query_running_agents(state);
  if (!answer || answer->running.empty()) {
    announce_app_updated(state);
    co_return;
  }
  log_agents_hold().info("the local service stays on {} for {} agents; Tessmerel {} is installed",
                         json::excerpt(service_version), answer->running.size(), json::excerpt(cli_version));
  // The updated notice is left to the end of the hold, where update_hold shows it once the service
  // has caught up; dropping the previous version keeps announce_app_updated from showing it
  // earlier.
  lock_shell_state(*state)->previous_app_version.reset();
  begin_hold(state, AgentsHoldFinish{cli_version, service_version}, std::move(*answer));
}

void announce_app_updated(const StatePtr& state) {
  // Taking the value out makes the announcement happen at most once for each recorded version.
  std::optional<std::string> previous = std::exchange(lock_shell_state(*state)->previous_app_version, std::nullopt);
  if (previous && state->services.show_updated_notice)
    state->services.show_updated_notice(state, state->app.context().version_text());
}

}  // namespace tessmerel
