// Handing usage records to the command-line tool: the sender's states, the hand-over in
// batches on the standard input of `desktop track --json`, the tracking task with its
// heartbeat, and the telemetry switch of the settings page.
//
//   set_usage_cli(*state->usage, enabled, handle);         // after a hello (boot, watchdog)
//   runtime::spawn(run_usage_tracking(state));              // once, from the setup hook
//   install_tracking_services(services);                    // the dispatcher's set_telemetry
//
// The recorder's mutex is held only for short steps, never while the tool runs or across an
// await; `send_lock` keeps two hand-overs (the tracking task and the quit flush) apart.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli/records/hello.h"
#include "cli/runner.h"
#include "runtime/clock.h"
#include "runtime/task.h"
#include "shell/core/services.h"
#include "shell/core/usage.h"

namespace tessmerel {

struct ShellState;

inline constexpr std::size_t kTrackBatchSize = 100;

// Time limits of the sender; tests shorten them.
struct TrackingLimits {
  std::chrono::nanoseconds track = std::chrono::seconds(10);      // one desktop track run
  std::chrono::nanoseconds telemetry = std::chrono::seconds(20);  // one telemetry switch run
  runtime::Clock::Duration tick = std::chrono::seconds(30);       // between two hand-overs
  Duration heartbeat = std::chrono::seconds(1800);                // between two heartbeats
};

// Gives the recorder its own tool handle and says whether usage data is on: Ready and a wake
// when enabled, else Off with the queue emptied.
void set_usage_cli(UsageRecorder& recorder, bool enabled, cli::CliHandle handle);

// The usage part of a hello answer applied to the sender: its telemetry "enabled" (an answer
// without a telemetry part turns usage data off) with the shared tool handle. Called each time
// a hello is applied while the shared tool handle exists.
void apply_usage_setting(UsageRecorder& recorder, const cli::DesktopHello& hello, cli::CliHandle handle);

// The wire form of a batch: one compact JSON object per record, each ended by a line feed.
std::string usage_batch_lines(const std::vector<UsageEventRecord>& batch);

// How a hand-over stopped (callers may ignore it).
enum class HandOverEnd {
  NoTool,     // no handle for the sender's state (Waiting without override, or Off)
  Emptied,    // every batch was taken by the tool, nothing left
  PutBack,    // the tool could not be run or timed out: the batch is queued again
  Dropped,    // the tool failed or answered in an unreadable shape: the batch is lost
  TurnedOff,  // the tool said usage data is off
};

// Hands the queue over in batches of 100, one tool run each, until it is empty or a run
// fails. `override_cli` is used only while the sender is still Waiting (the quit flush).
// Abandoning the awaitable kills the running tool; the batch in flight is then lost.
runtime::Task<HandOverEnd> hand_over_usage_events(std::shared_ptr<UsageRecorder> recorder,
                                                  std::optional<cli::CliHandle> override_cli = std::nullopt,
                                                  TrackingLimits limits = {});

// Records app.heartbeat when at least `limits.heartbeat` passed since the last one (or since
// start-up). True when it was recorded.
bool record_heartbeat_if_due(UsageRecorder& recorder, SteadyTime now, Duration every = std::chrono::seconds(1800));

// The tracking task: every 30 seconds, or at once when the recorder's wake is given, the
// heartbeat when due and then a hand-over. Never ends by itself.
runtime::Task<void> run_usage_tracking(std::shared_ptr<ShellState> state,
                                       runtime::Clock& clock = runtime::real_clock(),
                                       TrackingLimits limits = {});

// The telemetry switch: runs "telemetry enable|disable --json" with the shared tool handle and,
// following the tool's answer, moves the sender, replaces the held hello's telemetry part and
// pushes the settings page. Nothing on success, else the text for the page (and nothing is
// changed).
runtime::Task<std::optional<std::string>> set_telemetry(std::shared_ptr<ShellState> state, bool enabled,
                                                        TrackingLimits limits = {});

// Sets ShellServices::set_telemetry to the switch above, run as a task of the global runtime;
// `done` is called once the tool has answered.
void install_tracking_services(ShellServices& services);

}  // namespace tessmerel
