/*
 * Hands queued usage records to the CLI in batches and keeps the sender's state in step with what
 * the tool reports. A long-running loop wakes on a timer or on the recorder's signal, records a
 * heartbeat when one is due, then drains the queue. Sender state, tool handle and queue are
 * reached through the recorder's with_state, and a separate send lock keeps hand-overs from
 * overlapping. Ready sends through the stored handle, Waiting only through one the caller passes,
 * and Off sends nothing. Switching telemetry runs the tool and adopts the state it answers with.
 */
#include "shell/usage/tracking.h"

#include <algorithm>
#include <exception>
#include <iterator>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "cli/records/answer.h"
#include "cli/verbs.h"
#include "runtime/grid.h"
#include "runtime/race.h"
#include "runtime/runtime.h"
#include "shell/core/log_targets.h"
#include "shell/pages/page_push.h"
#include "shell/core/state.h"

namespace tessmerel {

// The handle is stored even when sending is off, because set_telemetry later changes only the
// sender state and relies on a handle being there.
void set_usage_cli(UsageRecorder& recorder, bool enabled, cli::CliHandle handle) {
  recorder.with_state([&](UsageRecorder::Inner& in) {
    in.usage_cli = std::move(handle);
    in.sender_state = enabled ? UsageSenderState::Ready : UsageSenderState::Off;
    if (!enabled) in.queue.clear();
  });
  // Wakes the tracking loop so that records queued so far go out without waiting for the next
  // tick.
  if (enabled) recorder.wake.notify();
}

// A hello without a telemetry record counts as off, which also empties the queue.
void apply_usage_setting(UsageRecorder& recorder, const cli::DesktopHello& hello, cli::CliHandle handle) {
  set_usage_cli(recorder, hello.telemetry && hello.telemetry->enabled, std::move(handle));
}

// Each record ends with a newline, the last one included, so two records give two complete lines
// and an empty batch gives empty text.
std::string usage_batch_lines(const std::vector<UsageEventRecord>& batch) {
  std::string out;
  for (const auto& record : batch) {
    out += usage_record_json(record);
    out += '\n';
  }
  return out;
}

namespace {

// These kinds keep the batch for a later try. On any other error the caller drops it, so a batch
// the tool keeps failing on can't block the queue for good.
bool is_put_back_error(const cli::CliError& error) {
  return std::holds_alternative<cli::CliError::Spawn>(error.kind) ||
         std::holds_alternative<cli::CliError::Io>(error.kind) ||
         std::holds_alternative<cli::CliError::Timeout>(error.kind);
}

// Puts the batch back at the front, in its order, ahead of records queued meanwhile; the
// oldest give way beyond the limit. A sender turned Off meanwhile keeps its queue empty.
void put_back(UsageRecorder& recorder, std::vector<UsageEventRecord> batch) {
  recorder.with_state([&](UsageRecorder::Inner& in) {
    if (in.sender_state == UsageSenderState::Off) return;
    in.queue.insert(in.queue.begin(), std::make_move_iterator(batch.begin()),
                    std::make_move_iterator(batch.end()));
    // If the limit were 100, putting 20 records back ahead of 90 newer ones would make 110, and
    // the first 10, all from the old batch, would go.
    if (in.queue.size() > UsageRecorder::kLimit)
      in.queue.erase(in.queue.begin(),
                     in.queue.begin() + static_cast<std::ptrdiff_t>(in.queue.size() - UsageRecorder::kLimit));
  });
}

}  // namespace

// Sends batch after batch until the queue is empty or something stops it; the result says which.
// The state is read anew for each batch, so a switch to Off during a run takes effect before the
// next one.
runtime::Task<HandOverEnd> hand_over_usage_events(std::shared_ptr<UsageRecorder> recorder,
                                                  std::optional<cli::CliHandle> override_cli,
                                                  TrackingLimits limits) {
  // Held across every await until the coroutine ends. Without it, a second hand-over could send
  // newer records while this one still has a batch to put back.
  auto send_guard = co_await recorder->send_lock.lock();
  for (;;) {
    std::optional<cli::CliHandle> tool;
    std::vector<UsageEventRecord> batch;
    recorder->with_state([&](UsageRecorder::Inner& in) {
      // The caller's handle counts only while the sender is Waiting; once it is Ready the stored
      // one is used, even if another was passed.
      if (in.sender_state == UsageSenderState::Waiting && override_cli)
        tool = override_cli;
      else if (in.sender_state == UsageSenderState::Ready && in.usage_cli)
        tool = in.usage_cli;
      // Leaves before touching the queue, so records stay in place while there is no tool.
      if (!tool) return;
      const auto n = std::min(in.queue.size(), kTrackBatchSize);
      batch.assign(std::make_move_iterator(in.queue.begin()),
                   std::make_move_iterator(in.queue.begin() + static_cast<std::ptrdiff_t>(n)));
      // The records were moved out above, so their emptied slots must go in the same step.
      in.queue.erase(in.queue.begin(), in.queue.begin() + static_cast<std::ptrdiff_t>(n));
    });
    if (!tool) co_return HandOverEnd::NoTool;
    if (batch.empty()) co_return HandOverEnd::Emptied;

    // The batch is turned into text here and itself stays whole, ready for put_back if the run
    // fails.
    cli::CliRun run = cli::desktop_track_run(std::move(*tool), usage_batch_lines(batch));
    run.timeout = limits.track;
    // Copied because `run` is moved into run_cli, while reading the answer still needs the words.
    const std::vector<std::string> words = run.words;
    auto out = co_await cli::run_cli(std::move(run));
    cli::VerbResult<cli::TrackResult> answer =
        out ? cli::answer_from_run<cli::TrackResult>(words, out->stdout, out->stderr, out->code)
            : cli::VerbResult<cli::TrackResult>(Err{std::move(out).error()});

    if (answer) {
      // The tool's own setting overrides the app's. With the state Off, later hand-overs end with
      // NoTool until set_usage_cli or set_telemetry makes the sender Ready again.
      if (answer->disabled) {
        log_telemetry().info("usage data is off on this machine; the app stops sending it");
        recorder->with_state([](UsageRecorder::Inner& in) {
          in.sender_state = UsageSenderState::Off;
          in.queue.clear();
        });
        co_return HandOverEnd::TurnedOff;
      }
      // Refused records are not sent again; the loop goes on with the next batch.
      if (answer->rejected > 0) log_telemetry().warn("the CLI refused {} usage event(s)", answer->rejected);
      continue;
    }
    const cli::CliError& error = answer.error();
    if (is_put_back_error(error)) {
      log_telemetry().warn("could not hand usage events to the CLI: {}", cli::format_cli_error_line(error));
      put_back(*recorder, std::move(batch));
      co_return HandOverEnd::PutBack;
    }
    // Only this batch is lost; records still queued wait for the next hand-over.
    log_telemetry().warn("`desktop track` failed; dropped {} usage event(s): {}", batch.size(),
                         cli::format_cli_error_line(error));
    co_return HandOverEnd::Dropped;
  }
}

bool record_heartbeat_if_due(UsageRecorder& recorder, SteadyTime now, Duration every) {
  std::optional<usage::AppHeartbeat> beat;
  recorder.with_state([&](UsageRecorder::Inner& in) {
    // A mark later than `now` gives a span of zero instead of a negative one.
    const Duration span = std::max(Duration::zero(), Duration(now - in.heartbeat_mark));
    if (span < every) return;
    // add_focused_time gives a running total, so the share of this beat is the difference from the
    // last mark. With `every` at 10 minutes, a call 11 minutes after the mark and a total that
    // went from 30 to 34 minutes, the beat holds 11 and 4, and the marks move to now and 34.
    const Duration total = add_focused_time(in, now);
    const Duration focused = std::max(Duration::zero(), total - in.focused_at_mark);
    in.heartbeat_mark = now;
    in.focused_at_mark = total;
    beat = usage::AppHeartbeat{span, focused};
  });
  if (!beat) return false;
  record_usage_event(recorder, *beat);
  return true;
}

runtime::Task<void> run_usage_tracking(std::shared_ptr<ShellState> state, runtime::Clock& clock,
                                       TrackingLimits limits) {
  std::shared_ptr<UsageRecorder> recorder = state->usage;
  if (!recorder) co_return;
  // On the process's grid; a wait the wake signal ended leaves the next one a full tick.
  runtime::PeriodicTimer tick(clock, limits.tick);
  for (;;) {
    co_await runtime::race(tick.wait(), recorder->wake.wait());
    // Recorded before the hand-over so that a due heartbeat can leave in the same pass.
    record_heartbeat_if_due(*recorder, clock.now(), limits.heartbeat);
    try {
      co_await hand_over_usage_events(recorder, std::nullopt, limits);
    } catch (const boost::system::system_error& e) {
      // Cancellation must get out, or the loop would swallow it and never end. Other failures are
      // logged and the loop carries on.
      if (e.code() == boost::asio::error::operation_aborted) throw;  // the task itself is ending
      log_tracking().error("a usage hand-over failed: {}", e.what());
    } catch (const std::exception& e) {
      log_tracking().error("a usage hand-over failed: {}", e.what());
    }
  }
}

// Returns nullopt on success, otherwise text for the user. Nothing in the app changes until the
// tool has answered, so a failed run leaves the sender and the settings page as they were.
runtime::Task<std::optional<std::string>> set_telemetry(std::shared_ptr<ShellState> state, bool enabled,
                                                        TrackingLimits limits) {
  auto handle = get_cli_handle(*state);
  if (!handle) co_return std::move(handle).error();

  cli::CliRun run = cli::telemetry_switch_run(std::move(handle).value(), enabled);
  run.timeout = limits.telemetry;
  const std::vector<std::string> words = run.words;
  auto out = co_await cli::run_cli(std::move(run));
  if (!out) co_return cli::format_cli_error(out.error());
  auto answer = cli::answer_from_run<cli::TelemetrySummary>(words, out->stdout, out->stderr, out->code);
  if (!answer) co_return cli::format_cli_error(answer.error());

  // The tool's answer decides, not the value asked for.
  const cli::TelemetrySummary summary = std::move(answer).value();
  if (state->usage) {
    state->usage->with_state([&](UsageRecorder::Inner& in) {
      in.sender_state = summary.enabled ? UsageSenderState::Ready : UsageSenderState::Off;
      if (!summary.enabled) in.queue.clear();
    });
  }
  {
    // The stored hello is updated before the push below, so the settings page is built from the
    // new value.
    auto core = lock_shell_state(*state);
    if (core->hello) core->hello->telemetry = summary;
  }
  push_page_state(*state, "settings");
  co_return std::nullopt;
}

namespace {

// Turns an exception into a fixed message for `done`, keeping its details in the log, so the
// caller still gets an answer.
runtime::Task<void> answer_set_telemetry(std::shared_ptr<ShellState> state, bool enabled,
                                         std::function<void(std::optional<std::string>)> done) {
  std::optional<std::string> error;
  try {
    error = co_await set_telemetry(std::move(state), enabled);
  } catch (const std::exception& e) {
    log_telemetry().error("the telemetry switch failed: {}", e.what());
    error = "The setting could not be changed.";
  }
  done(std::move(error));
}

}  // namespace

void install_tracking_services(ShellServices& services) {
  services.set_telemetry = [](StatePtr state, bool enabled, std::function<void(std::optional<std::string>)> done) {
    try {
      // `done` is copied, not moved, because the handler below needs it if the task can't be
      // started.
      runtime::spawn(answer_set_telemetry(std::move(state), enabled, done));
    } catch (const std::exception& e) {
      log_telemetry().error("the telemetry switch could not start: {}", e.what());
      done(std::string("The setting could not be changed."));
    }
  };
}

}  // namespace tessmerel
