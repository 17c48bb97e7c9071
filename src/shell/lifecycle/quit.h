// The run-event hook and the quit sequence: once per process, on the first exit request, the
// run's last bookkeeping before the process goes. It raises the connection generation and
// drops an open distant session, records app.launched (when never recorded) and app.quit,
// then blocks the main thread on the local-service stop (when asked for in Settings; after a
// "daemon start" that runs has ended) and the usage flush together, and finally installs a
// downloaded application update.
//
// The tasks the main thread waits for never wait for the main thread, and each wait has a
// deadline, so nothing here can hold the exit for longer than its limits.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>

#include "cli/locate.h"
#include "cli/runner.h"
#include "platform/platform.h"
#include "runtime/clock.h"
#include "runtime/runtime.h"
#include "runtime/task.h"
#include "shell/usage/tracking.h"

namespace tessmerel {

struct ShellState;

struct QuitLimits {
  runtime::Clock::Duration service_start = std::chrono::seconds(10);  // a "daemon start" that runs
  std::chrono::nanoseconds service_stop = std::chrono::seconds(10);  // "daemon stop"
  runtime::Clock::Duration flush = std::chrono::seconds(2);           // the usage flush
  // Extra time the main thread gives the joint wait beyond its longest limit before it stops
  // waiting regardless.
  std::chrono::steady_clock::duration grace = std::chrono::seconds(1);
  // At the exit, the settings saves still under way (a change made just before).
  std::chrono::milliseconds settings_saves = std::chrono::seconds(2);
  TrackingLimits tracking;
};

struct QuitEnv {
  runtime::Runtime* runtime = nullptr;  // null: the global runtime
  runtime::Clock* clock = nullptr;      // null: the real clock (the flush deadline)
  QuitLimits limits;
  // Where a tool for the flush is looked for while the sender is still Waiting; the default
  // reads the process environment.
  cli::EnvLookup env;
};

// The tool for the one quit-time hand-over of a sender that never got one: the development
// override, else the copy shipped with the application, else the managed installation's
// executable when it exists; with the children's PATH. None when none is found.
std::optional<cli::CliHandle> find_quit_cli(const ShellState& state, const cli::EnvLookup& env = cli::process_env);

// Hands the usage queue over within `limits.flush`; when the deadline passes first the
// hand-over is abandoned (its tool run killed) and an info line says so.
runtime::Task<void> flush_usage_on_quit(std::shared_ptr<ShellState> state, QuitEnv env = {});

// The whole sequence; true when it ran, false when it had already run (the `quitting` flag).
bool run_quit_sequence(const std::shared_ptr<ShellState>& state, platform::App& app, const QuitEnv& env = {});

// Ends every tool run and ssh process this application started and has not reaped (the
// runtime's stop does not run the clean-ups of suspended tasks), reaping each within a short
// grace; one that cannot be reaped by then (held in an uninterruptible wait) is left to the
// system, with one warning line. Returns how many were ended. Other children (the web
// engine's helpers) are left alone.
std::size_t end_tool_children();

// The hook: the exit-requested and exit events run the sequence (once); other events are
// ignored. Never prevents the exit and never sets the exit code. `state` is null until the
// setup hook has made the shared state. At the exit event (the loop has ended) the runtime is
// stopped, so no task starts another process, and every tool child still running is ended:
// tasks stopped mid-run would otherwise leave theirs behind.
void on_run_event(const std::shared_ptr<ShellState>& state, platform::App& app, const platform::RunEvent& event,
                  const QuitEnv& env = {});

}  // namespace tessmerel
