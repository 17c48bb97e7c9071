// Update checks (the application's feed and the tool's own answer), their schedule and the
// tasks every trigger starts.
#include <utility>

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "cli/verbs.h"
#include "config/context.h"
#include "json/text.h"
#include "runtime/runtime.h"
#include "runtime/cancel.h"
#include "runtime/grid.h"
#include "runtime/race.h"
#include "shell/boot/local_service.h"
#include "shell/notices/hold_notice.h"
#include "shell/core/log_targets.h"
#include "shell/updates/updates.h"

namespace tessmerel::updates {
namespace {

using S = AppUpdateStatus;

spdlog::logger& log_updates() { return log::target("tessmerel_desktop_lib::shell::updates"); }

// Gives the permit back when a running check ends or is dropped. release() answers whether a
// user asked for the check meanwhile, read in the same locked step: a user's check that finds the
// permit taken leaves its outcome to the running one, so nothing may come between the two.
struct Permit {
  StatePtr state;
  // Turned off by the first release, which makes later calls and the destructor do nothing, so a
  // permit that another check has taken since is left alone.
  bool held = true;
  bool release() {
    if (!held) return false;
    return release(*lock_shell_state(*state));
  }
  // The same within a locked step of the caller's.
  bool release(ShellCore& core) {
    // For a caller that already holds the shell-state lock. The request is read and cleared
    // together, so one user request is answered by one check.
    if (!held) return false;
    held = false;
    core.update_check_permit_taken = false;
    core.update_check_running = false;
    return std::exchange(core.user_update_check, false);
  }
  // Covers a check that is dropped part way: without it the permit would stay taken and later
  // checks would end in busy(). A pending user request is cleared here as well, with nobody told.
  ~Permit() { release(); }
};

// Reads and clears the flag in one locked step, so a single caller gets to show the reminder.
bool take_reminder(ShellState& state) {
  auto core = lock_shell_state(state);
  return std::exchange(core->update_reminder_shown, false);
}

// Answers a request that starts no check of its own, either because one is running or because a
// background check is not due. A background request shows at most the reminder. A user's request
// gets the update notice if a build is ready, nothing new during a download, and the checking
// notice otherwise; the running check reports the result later, through user_update_check. The
// status returned is the present one, not that later result.
runtime::Task<AppUpdateStatus> busy(StatePtr state, UpdateCheckMode mode) {
  if (take_reminder(*state)) show_update_notice(state);
  if (mode != UpdateCheckMode::Background) {
    const auto status = app_update_status(*state);
    if (std::holds_alternative<S::Ready>(status.value))
      show_update_notice(state);
    else if (!std::holds_alternative<S::Downloading>(status.value))
      state->services.show_notice(state, checking_notice());
  }
  co_return app_update_status(*state);
}

// Shows the user how a check they asked for ended. Available, Downloading, Ready and
// DownloadFailed all go to show_update_notice; only the other three statuses get a notice written
// here.
void tell_outcome(const StatePtr& state, const UpdatesConfig& config, const AppUpdateStatus& status) {
  if (std::holds_alternative<S::NotConfigured>(status.value)) {
    const std::string page = fmt::format("https://{}/download", config.docs_host);
    state->services.show_notice(
        state, new_update_notice("Updates unavailable",
                                 fmt::format("This build can’t update itself. Get new versions from {}/download.",
                                             config.docs_host),
                                 NoticeLink{"Open downloads", NoticeOpenUrl{page}}));
  } else if (std::holds_alternative<S::UpToDate>(status.value)) {
    state->services.show_notice(
        state, new_update_notice("No updates available",
                                 fmt::format("Tessmerel {} is the latest version.", state->app.context().version_text()),
                                 std::nullopt));
  } else if (auto* failed = std::get_if<S::Failed>(&status.value)) {
    Notice n = new_update_notice("Couldn’t check for updates", cut_message(failed->message),
                                 NoticeLink{"Try again", NoticeCheckAgain{}});
    n.tone = NoticeTone::Danger;
    state->services.show_notice(state, std::move(n));
  } else {
    show_update_notice(state);
  }
}

// Runs the tool's check for at most cli_limit. `done` fires whichever side of the race wins, since
// check_updates waits for it before it can finish.
runtime::Task<void> timed_cli_check(StatePtr state, std::shared_ptr<const UpdatesConfig> config,
                                    runtime::CancelSender done) {
  auto outcome = co_await runtime::race(check_cli_update(state), config->time().sleep_for(config->cli_limit));
  if (outcome.index() == 1) log_updates().warn("CLI update check timed out");
  done.fire();
}

void spawn(const UpdatesConfig& config, runtime::Task<void> task) {
  if (config.spawn)
    config.spawn(std::move(task));
  else
    runtime::spawn(std::move(task));
}

// Awaits a check and logs its status. `format` is owned by the coroutine, but `target` is only a
// view, so callers must pass text that outlives the task, such as a literal.
runtime::Task<void> log_status(std::string_view target, std::string format, runtime::Task<AppUpdateStatus> check) {
  const AppUpdateStatus status = co_await std::move(check);
  log::target(target).info(fmt::runtime(format), debug_text(status));
}

}  // namespace

// Asks the tool for its own update answer. The application's update status is not touched: the
// result goes to the log, while the channel flag, the notes address and the hello are stored for
// others to use. A missing handle or a failed call ends as a logged "Failed" text.
runtime::Task<void> check_cli_update(StatePtr state) {
  std::string status;
  auto handle = get_cli_handle(*state);
  if (!handle) {
    status = "Failed(" + json::quoted(handle.error()) + ")";
  } else {
    auto answer = co_await cli::run_update_check(*handle, std::nullopt);
    if (!answer) {
      status = "Failed(" + json::quoted(cli::format_cli_error(answer.error())) + ")";
    } else {
      const cli::UpdateCheck& a = *answer;
      std::optional<std::string> known;
      bool had_hello = false;
      {
        // The lock covers only this block, so it is not held across the await of desktop_hello
        // below.
        auto core = lock_shell_state(*state);
        core->cli_channel_canary = is_beta_or_canary(a.release_channel);
        if (auto notes = usable_notes_url(a.notes_url)) core->notes_url = *notes;
        if (core->hello) {
          had_hello = true;
          known = core->hello->cli.version;
        }
      }
      // The hello is asked for again when there is none, or when it names another version than the
      // tool reports now: a stored 1.4 against a current 1.5 is refreshed. If that call fails, the
      // old one stays.
      if (!had_hello || known != a.current) {
        auto hello = co_await cli::desktop_hello(*handle);
        if (hello) apply_desktop_hello(state, *hello);
      }
      // Both are needed: a latest version that is not marked available is logged as up to date,
      // with the current version.
      if (a.latest && a.available)
        status = fmt::format("Available {{ version: {}, install_method: {} }}", json::quoted(*a.latest),
                             cli::install_method_name(a.install_method));
      else
        status = "UpToDate(" + json::quoted(a.current) + ")";
    }
  }
  log_updates().info("CLI update check: {}", status);
}

// Runs one whole check: claims the permit, asks the application's feed and the tool side by side,
// serves user requests that arrive meanwhile, then gives the permit back and shows the outcome.
// Callers that find the permit taken, or a background check that is not due, are answered by
// busy().
runtime::Task<AppUpdateStatus> check_updates(StatePtr state, std::shared_ptr<const UpdatesConfig> config,
                                             UpdateCheckMode mode) {
  const WallTime now = config->time().system_now();
  bool is_busy = false;
  {
    auto core = lock_shell_state(*state);
    // Set before the permit is looked at and in the same locked step, so a check already running
    // sees the request before it releases. DownloadRequested counts as a user's request too.
    if (mode != UpdateCheckMode::Background) {
      core->user_update_check = true;
      core->dismissed_update_notice.reset();
    }
    // Only background checks wait for due_after; a user's check ignores it.
    const bool not_due = mode == UpdateCheckMode::Background &&
                         !is_check_due(core->last_update_check, now, config->due_after);
    is_busy = core->update_check_permit_taken || not_due;
    if (!is_busy) {
      // Claimed in the step that found it free, so two callers can't both start. Setting the time
      // here also keeps other background triggers from being due while this check runs.
      core->update_check_permit_taken = true;
      core->last_update_check = now;
      core->update_check_running = true;
    }
  }
  // Leaves before the Permit exists; otherwise its destructor would clear the flags of the check
  // that is still running.
  if (is_busy) co_return co_await busy(state, mode);
  Permit permit{state};
  refresh_update_views(state);
  // A build that is already downloaded keeps its notice, and a requested download shows no
  // checking notice.
  if (mode == UpdateCheckMode::UserCheck && !std::holds_alternative<S::Ready>(app_update_status(*state).value)) {
    // Not clear_notice: that would bring the agents hold notice back for a moment.
    clear_notice_and_hide(state);
    state->services.show_notice(state, checking_notice());
  }

  // The tool's half runs beside the application's; both are awaited.
  auto [done, finished] = runtime::cancel_once();
  auto executor = co_await boost::asio::this_coro::executor;
  // The tool's half is detached, so `finished` is the only way to learn that it has ended. It gets
  // its own copies of the state and config pointers.
  boost::asio::co_spawn(executor, timed_cli_check(state, config, std::move(done)), boost::asio::detached);
  AppUpdateStatus status = co_await run_app_update_check(state, config, mode);
  // Read before waiting for the tool, whose answer writes cli_channel_canary. If the channel reads
  // differently afterwards, the status came from the wrong feed and the check is run again.
  const bool canary = uses_canary_channel(*state);
  co_await finished.wait();

  if (uses_canary_channel(*state) != canary) status = co_await run_app_update_check(state, config, mode);
  // A user's request that comes while a found update waits is either seen here (the update is
  // downloaded) or finds the permit given back (its own check runs): the last look and the
  // release are one locked step.
  bool user = false;
  for (;;) {
    {
      auto core = lock_shell_state(*state);
      // The request stays set while the permit is held, so the extra round downloads the release
      // and does not answer Available again. That ends the loop.
      if (!core->user_update_check || !std::holds_alternative<S::Available>(core->update_status.value)) {
        user = permit.release(*core);
        break;
      }
    }
    status = co_await run_app_update_check(state, config, UpdateCheckMode::DownloadRequested);
  }
  // Taken even when a user is waiting, so the flag is cleared and the reminder does not follow the
  // outcome notice later.
  const bool reminder = take_reminder(*state);
  if (user)
    tell_outcome(state, *config, status);
  else if (reminder)
    show_update_notice(state);
  // Comes after the release, when update_check_running is already false.
  refresh_update_views(state);
  co_return status;
}

// Starts the check behind a download. A requested one counts as the user's and so downloads what
// it finds. The other clears the last check time, so that due_after does not hold it back, and
// then downloads only if automatic downloads are on or a user asks meanwhile.
runtime::Task<AppUpdateStatus> run_download_round(StatePtr state, std::shared_ptr<const UpdatesConfig> config,
                                                  bool requested) {
  if (requested) co_return co_await check_updates(state, config, UpdateCheckMode::DownloadRequested);
  lock_shell_state(*state)->last_update_check.reset();
  co_return co_await check_updates(state, config, UpdateCheckMode::Background);
}

// Starts a background check if the shell is ready, the first look has passed, none is running and
// one is due. These tests are only a filter: check_updates repeats the due and permit tests in the
// step that claims the permit, so two calls close together still start one check.
void maybe_check_updates(const StatePtr& state, std::shared_ptr<const UpdatesConfig> config) {
  if (lock_shell_state(*state)->phase != ShellPhase::Ready) return;
  {
    auto core = lock_shell_state(*state);
    if (!core->startup_done || core->update_check_running ||
        !is_check_due(core->last_update_check, config->time().system_now(), config->due_after))
      return;
  }
  spawn(*config, log_status("tessmerel_desktop_lib::shell::updates", "app update check: {}",
                            check_updates(state, config, UpdateCheckMode::Background)));
}

runtime::Task<void> run_update_schedule(StatePtr state, std::shared_ptr<const UpdatesConfig> config) {
  // The first look comes exactly first_look after the start; the later ones keep the process's
  // grid (the second one up to a grid step more than a period after the first).
  co_await config->time().sleep_for(config->first_look);
  // Must come before the loop, because maybe_check_updates does nothing until it is set.
  lock_shell_state(*state)->startup_done = true;
  runtime::PeriodicTimer look(config->time(), config->look_period);
  for (;;) {
    maybe_check_updates(state, config);
    co_await look.wait();
  }
}

// Fills in the update entries of the service table. Entries that need the config share ownership
// of it, so it lives as long as the table or a task they started.
void install_update_services(ShellServices& s, std::shared_ptr<const UpdatesConfig> config) {
  s.check_updates = [config](StatePtr state, UpdateCheckMode mode) {
    // The check is passed as a parameter, not captured: the coroutine's frame then owns it, while
    // a capture would die with the temporary lambda at the end of this statement.
    spawn(*config, [](runtime::Task<AppUpdateStatus> check) -> runtime::Task<void> { co_await std::move(check); }(
                       check_updates(state, config, mode)));
  };
  // Hands the task to the caller to await, where check_updates above starts it and drops the
  // status.
  s.run_update_check = [config](StatePtr state, UpdateCheckMode mode) { return check_updates(state, config, mode); };
  s.maybe_check_updates = [config](StatePtr state) { maybe_check_updates(state, config); };
  s.show_update_notice = [](StatePtr state) { show_update_notice(state); };
  s.show_updated_notice = [config](StatePtr state, std::string version) { show_updated_notice(state, *config, version); };
  s.run_update_schedule = [config](StatePtr state) { spawn(*config, run_update_schedule(state, config)); };
  // Goes straight to check_updates, since the Ready phase that maybe_check_updates insists on may
  // not be reached after a failed launch. The check must still be due.
  s.failed_launch_update_task = [config](StatePtr state) {
    spawn(*config, log_status("tessmerel_desktop_lib::shell::updates", "app update check after a failed launch: {}",
                              check_updates(state, config, UpdateCheckMode::Background)));
  };
  s.auto_download_task = [config](StatePtr state) {
    spawn(*config, log_status("tessmerel_desktop_lib::shell::updates",
                              "download after turning automatic downloads on: {}",
                              run_download_round(state, config, false)));
  };
  s.notice_download_task = [config](StatePtr state) {
    spawn(*config, log_status("tessmerel_desktop_lib::shell::notice", "download from the prompt: {}",
                              run_download_round(state, config, true)));
  };
  s.notice_update_task = [config](StatePtr state) {
    spawn(*config, [](runtime::Task<AppUpdateStatus> check) -> runtime::Task<void> { co_await std::move(check); }(
                       check_updates(state, config, UpdateCheckMode::UserCheck)));
  };
  s.install_update_and_restart = [config](StatePtr state) { return install_update_and_restart(state, *config); };
  s.spawn_restart_to_update = [config](StatePtr state) { spawn(*config, restart_to_update_task(state, config)); };
  s.hand_ui_preference_to_cli = [config](StatePtr state, std::string value) {
    spawn(*config, hand_ui_preference_to_cli(state, std::move(value)));
  };
  s.install_app_update = [config](StatePtr state, DownloadedUpdate build) {
    return install_app_update(state, *config, build);
  };
}

}  // namespace tessmerel::updates
