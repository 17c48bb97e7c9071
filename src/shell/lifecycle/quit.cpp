/*
 * Ends the application in a fixed order, once, on the main thread. run_quit_sequence drops the
 * remote session, records the closing events, blocks while the local service stops and usage is
 * handed over, and then installs a downloaded update. on_run_event starts it and, at the final
 * Exit, also shuts the runtime down, ends leftover tool processes and waits for settings saves.
 * The blocking steps have time limits from QuitEnv, and their failures are logged so that the quit
 * goes on.
 */
#include "shell/lifecycle/quit.h"

#include <filesystem>
#include <string>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/ranges.h>

#include "cli/verbs.h"
#include "config/context.h"
#include "runtime/block_on.h"
#include "runtime/race.h"
#include "shell/boot/boot.h"
#include "shell/core/log_targets.h"
#include "shell/core/state.h"

namespace tessmerel {

// Tries the development override, then the shipped copy, then the managed one, and gives none when
// all are missing. Whichever is found gets the shell's PATH value.
std::optional<cli::CliHandle> find_quit_cli(const ShellState& state, const cli::EnvLookup& env) {
  std::optional<cli::CliHandle> found = cli::dev_cli_override(env);
  // The shipped copy before the managed one: on a first run that quits before the tool is
  // installed, it is the only tool there is.
  if (!found) {
    if (auto shipped = find_shipped_cli(resolve_resource_dir(env)))
      found = cli::CliHandle{shipped->executable, {}, std::nullopt, std::nullopt};
  }
  if (!found) {
    if (auto home = cli::cli_home(env)) {
      const auto exe = cli::managed_cli_exe(*home);
      // With an error code, a path that cannot be examined counts as not there instead of throwing
      // during the quit.
      std::error_code ec;
      if (std::filesystem::is_regular_file(exe, ec)) found = cli::CliHandle{exe, {}, std::nullopt, std::nullopt};
    }
  }
  if (found) found->path_env = get_path_env(state);
  return found;
}

// Hands the queued events over within limits.flush, while limits.tracking is passed on to the
// hand-over itself. Without a recorder it ends at once.
runtime::Task<void> flush_usage_on_quit(std::shared_ptr<ShellState> state, QuitEnv env) {
  std::shared_ptr<UsageRecorder> recorder = state->usage;
  if (!recorder) co_return;
  const auto sender = recorder->with_state([](UsageRecorder::Inner& in) { return in.sender_state; });
  std::optional<cli::CliHandle> override_cli;
  // Only a sender still Waiting gets a tool looked up here; for Ready and Off the override stays
  // empty.
  if (sender == UsageSenderState::Waiting)
    override_cli = find_quit_cli(*state, env.env ? env.env : cli::EnvLookup(cli::process_env));
  runtime::Clock& clock = env.clock ? *env.clock : runtime::real_clock();
  auto outcome = co_await runtime::race(
      hand_over_usage_events(recorder, std::move(override_cli), env.limits.tracking),
      clock.sleep_for(env.limits.flush));
  // Index 1 means the sleep, the second task of the race, ended first.
  if (outcome.index() == 1) log_tracking().info("quit before every usage event was handed over");
}

namespace {

// A failed stop is logged and not thrown: an exception would make the && in stop_and_flush cancel
// the usage flush running beside it.
runtime::Task<void> stop_service(cli::CliHandle handle, std::chrono::nanoseconds limit) {
  cli::CliRun run = cli::daemon_stop_run(std::move(handle));
  run.timeout = limit;
  auto done = co_await cli::run_cli_checked(std::move(run));
  if (!done) log_shell().warn("could not stop the local service: {}", cli::format_cli_error_line(done.error()));
}

// Ends when the number of starts reads 0 or changed() returns false. The receiver is taken by
// reference, so the caller has to keep it alive until the race is over.
runtime::Task<void> no_service_start(runtime::WatchReceiver<std::uint32_t>& starts) {
  bool open = true;
  while (open && starts.borrow_and_update() != 0) open = co_await starts.changed();
}

// A stop sent while "daemon start" runs finds no service yet, and the start then leaves one
// running after the quit: the start that runs ends first, within its limit.
runtime::Task<void> stop_service_after_starts(std::shared_ptr<ShellState> state, cli::CliHandle handle, QuitEnv env) {
  auto starts = state->service_starts.subscribe();
  if (starts.borrow() != 0) {
    log_shell().info("the local service is starting: it is stopped once the start has ended");
    runtime::Clock& clock = env.clock ? *env.clock : runtime::real_clock();
    auto outcome = co_await runtime::race(no_service_start(starts), clock.sleep_for(env.limits.service_start));
    if (outcome.index() == 1) log_shell().warn("the local service's start had not ended: stopping it all the same");
  }
  // Reached whether the start ended or its limit passed, so the stop is sent in both cases.
  co_await stop_service(std::move(handle), env.limits.service_stop);
}

// The stop and the flush run side by side, so the wait is as long as the slower of them, not their
// sum; the deadline in run_quit_sequence is computed on that basis.
runtime::Task<void> stop_and_flush(std::shared_ptr<ShellState> state, std::optional<cli::CliHandle> stop_handle,
                                   QuitEnv env) {
  using namespace boost::asio::experimental::awaitable_operators;
  if (stop_handle) {
    co_await (stop_service_after_starts(state, std::move(*stop_handle), env) && flush_usage_on_quit(state, env));
  } else {
    co_await flush_usage_on_quit(state, env);
  }
}

// Blocks the calling (main) thread on the task until it ends or the deadline passes.
void block_main_thread(runtime::Runtime& rt, runtime::Task<void> task, std::chrono::steady_clock::duration limit,
                       const char* what) {
  // Neither a missed deadline nor an exception gets past this function, so the steps after it,
  // such as the update install, still run.
  try {
    if (!runtime::block_on(rt, std::move(task), limit)) log_shell().warn("gave up waiting for {} at quit", what);
  } catch (const std::exception& e) {
    log_shell().error("{} failed at quit: {}", what, e.what());
  }
}

void record(ShellState& state, UsageEvent event) {
  if (state.usage) record_usage_event(*state.usage, std::move(event));
}

}  // namespace

// Returns true for the one call that carried out the quit, whatever became of the stop, the flush
// or the update, and false for a missing state or a repeated call. exchange sets the flag and
// reads its old value in one step, so two callers cannot both get through.
bool run_quit_sequence(const std::shared_ptr<ShellState>& state, platform::App& app, const QuitEnv& env) {
  if (!state || state->quitting.exchange(true)) return false;
  log_shell().info("quitting");

  // No distant workbench is shown or reconnected from here on; the session is dropped (its
  // ssh tunnel stopped) once the lock is released.
  std::shared_ptr<RemoteSession> remote;
  std::shared_ptr<HeldPort> held_port;
  bool links_queued = false;
  {
    auto core = lock_shell_state(*state);
    core->connection_generation += 1;
    state->generation_tx.send(core->connection_generation);
    core->connecting = false;
    remote = std::move(core->remote);
    held_port = std::move(core->held_port);
  }
  remote.reset();
  held_port.reset();

  // Read once, so app.quit reports the same choice that decides about the stop further down.
  const bool stop_on_quit = snapshot_settings(*state).stop_service_on_quit;
  {
    auto core = lock_shell_state(*state);
    links_queued = !core->queued_links.empty();
  }

  // app.launched when the boot never recorded it, then app.quit.
  runtime::Clock& clock = env.clock ? *env.clock : runtime::real_clock();
  if (state->usage) {
    std::optional<usage::AppLaunched> launched;
    Duration run_span{}, focused{};
    const auto now = clock.now();
    // The lambda only collects values. record() locks the same non-recursive mutex, so calling it
    // in here would deadlock; the events are recorded after the lock is gone, app.launched first.
    state->usage->with_state([&](UsageRecorder::Inner& in) {
      if (!in.launched) {
        in.launched = true;
        // No cold start is given, so the event goes out without cold_start_ms.
        launched = usage::AppLaunched{links_queued, in.first_run, std::nullopt};
      }
      run_span = std::max(Duration::zero(), Duration(now - in.run_started));
      focused = add_focused_time(in, now);
    });
    if (launched) record(*state, *launched);
    record(*state, usage::AppQuit{run_span, focused, stop_on_quit});
  }

  std::optional<cli::CliHandle> stop_handle;
  if (stop_on_quit) {
    // Without a usable tool the stop is skipped and only the usage flush runs below.
    if (auto handle = get_cli_handle(*state)) {
      log_shell().info("stopping the local service, as set in Settings");
      stop_handle = std::move(handle).value();
    }
  }

  runtime::Runtime& rt = env.runtime ? *env.runtime : runtime::global();
  // A stop may first wait for a start, so those two limits add up, while the flush runs beside
  // them. With 30 s for the start, 10 s for the stop, 5 s for the flush and 2 s of grace, the
  // deadline is max(30 + 10, 5) + 2 = 42 s; without a stop it is 5 + 2 = 7 s.
  const auto longest = stop_handle ? std::max<std::chrono::steady_clock::duration>(
                                         env.limits.service_start +
                                             std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                 env.limits.service_stop),
                                         env.limits.flush)
                                   : env.limits.flush;
  block_main_thread(rt, stop_and_flush(state, std::move(stop_handle), env), longest + env.limits.grace,
                    "the service stop and the usage flush");

  std::optional<DownloadedUpdate> update;
  {
    auto core = lock_shell_state(*state);
    update = std::move(core->downloaded_update);
    // Moving from an optional leaves it engaged with a moved-from value, so the reset is what
    // really empties it.
    core->downloaded_update.reset();
  }
  if (!update) return true;

  // Copied before the update is moved into the installer, since the log lines and the failure
  // event need it afterwards.
  const std::string to = update->update.version;
  log_shell().info("installing Tessmerel {} on quit", to);
  // Starts out as a failure, so a missing installer takes the error path; an installer reports
  // success by returning an empty optional.
  std::optional<UpdateInstallError> failed =
      UpdateInstallError{"the updater is not available", cli::ErrorCategory::Unknown};
  if (state->services.install_app_update) failed = state->services.install_app_update(state, std::move(*update));
  if (!failed) {
    log_shell().info("Tessmerel {} installed; it starts next time", to);
    return true;
  }
  log_shell().error("could not install the update: {}", failed->message);
  record(*state, usage::UpdateFailed{app.context().version_text(), to, failed->code});
  // The first flush ended before this failure was recorded, so a second one is needed to hand it
  // over in this run.
  block_main_thread(rt, flush_usage_on_quit(state, env), env.limits.flush + env.limits.grace, "the usage flush");
  return true;
}

// Returns how many processes were ended; those that could not be reaped are only logged and are
// not part of the count.
std::size_t end_tool_children() {
  const cli::LeftChildren left = cli::end_live_children();
  if (!left.unreaped.empty())
    log_shell().warn("{} tool process(es) did not end when killed and were left behind at exit (pid {})",
                     left.unreaped.size(), fmt::join(left.unreaped, ", "));
  return left.ended;
}

void on_run_event(const std::shared_ptr<ShellState>& state, platform::App& app, const platform::RunEvent& event,
                  const QuitEnv& env) {
  if (event.kind != platform::RunEventKind::ExitRequested && event.kind != platform::RunEventKind::Exit) return;
  // Called for both kinds, so an Exit without an ExitRequested before it still runs the sequence;
  // after one, the quitting flag makes this call do nothing.
  run_quit_sequence(state, app, env);
  if (event.kind == platform::RunEventKind::Exit) {
    // The runtime goes down after the quit sequence, which still blocks on it, and before the tool
    // processes are ended. An exception is caught so that those and the settings saves are still
    // dealt with.
    try {
      if (env.runtime)
        env.runtime->shutdown();
      else
        runtime::shutdown_global();
    } catch (const std::exception& e) {
      log_shell().error("could not stop the runtime at exit: {}", e.what());
    }
    if (const auto n = end_tool_children(); n > 0) log_shell().info("ended {} tool process(es) at exit", n);
    // A change made just before the exit is written before the process ends, unless its disk
    // does not answer.
    if (!state->current_settings.wait_for_queued_saves(env.limits.settings_saves))
      log_shell().warn("a settings save was still running at exit");
  }
}

}  // namespace tessmerel
