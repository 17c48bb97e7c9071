// The agents hold: while coding agents run in the local service, a restart into a downloaded
// update (Restart) or the replacement of a service older than the installed tool (Finish) waits.
// A loop watches the running agents while a hold stands, at a pace that follows what the user
// sees, and ends or lapses the hold.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "cli/records/agents.h"
#include "runtime/task.h"
#include "shell/core/services.h"
#include "shell/core/shell_types.h"

namespace tessmerel {

struct ShellCore;

// What an answer means for the hold.
enum class HoldOutcome : int { Waiting = 0, ServiceSilent = 1, BehindAndFree = 2, CaughtUp = 3 };

// Starts or renews the hold with the answer that showed the agents; a hold equal to the one in
// force keeps the agents window's state.
void begin_hold(const StatePtr& state, AgentsHold hold, cli::DesktopAgents answer);
// Makes sure the hold loop runs, or wakes it.
void start_hold_loop(const StatePtr& state);
runtime::Task<void> run_hold_loop(StatePtr state);

// "desktop agents --json", 20 s; none on any failure (logged).
runtime::Task<std::optional<cli::DesktopAgents>> query_running_agents(StatePtr state);
// Stores an answer: the agents, their terminals, the states still meaningful, the error line
// recounted, the service's version. Under the "shell state" lock.
void apply_agents_answer(ShellCore& core, const cli::DesktopAgents& answer);
// The outcome of an answer for a hold (pure).
HoldOutcome weigh_answer(const AgentsHold& hold, const cli::DesktopAgents& answer);
// Applies the answer and acts on its outcome.
HoldOutcome update_hold(const StatePtr& state, const AgentsHold& hold, const cli::DesktopAgents& answer);
// update_hold, then asks a free service that is behind to catch up: at most three requests, at
// least 30 s apart, after which the hold lapses.
runtime::Task<void> replace_held_service(StatePtr state, AgentsHold hold, cli::DesktopAgents answer);
// "daemon start --prefer-newest": counts the request and notes its time whatever the result.
runtime::Task<void> ask_service_to_catch_up(StatePtr state);
// Clears the hold when it is the one given; tells whether its notice is held.
bool clear_hold_if_same(const StatePtr& state, const AgentsHold& hold);
// Ends the hold: closes the agents window and takes its notice down.
void end_hold(const StatePtr& state, const AgentsHold& hold);

// The check the boot starts when the service runs an older version than the tool.
runtime::Task<void> boot_agents_check_task(StatePtr state, std::string service_version, std::string cli_version);
// The "updated" notice of this version when it rose since the last run.
void announce_app_updated(const StatePtr& state);

// The pause of the hold loop between two queries.
struct HoldPace {
  bool window_open = false;
  std::optional<std::chrono::steady_clock::time_point> window_first_open;
  std::chrono::steady_clock::time_point hold_seen;  // when the loop first saw this hold
  std::chrono::steady_clock::time_point now;
};
std::chrono::seconds hold_interval(const HoldPace& pace, const ShellCore& core);

}  // namespace tessmerel
