// Page views are built with designated initialisers that leave the other fields at their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#include "shell/boot/boot.h"
#include "shell/core/sign_ins.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "cli/process.h"
#include "cli/protocol.h"
#include "config/context.h"
#include "cli/text.h"
#include "cli/verbs.h"
#include "runtime/runtime.h"
#include "shell/boot/local_service.h"
#include "shell/core/log_targets.h"
#include "shell/core/one_at_a_time.h"
#include "shell/pages/page_push.h"
#include "shell/pages/page_state.h"
#include "shell/core/state.h"
#include "shell/usage/tracking.h"
#include "json/text.h"

namespace tessmerel {
namespace {

using Clock = std::chrono::steady_clock;

// After a boot's success, the web process of our own pages starts this much later.
constexpr std::chrono::seconds kWarmOwnPagesAfter{3};

// No start gives no duration rather than zero, so steps that were skipped or never timed are
// recorded without a time.
std::optional<Duration> since(std::optional<SteadyTime> start) {
  if (!start) return std::nullopt;
  return std::chrono::duration_cast<Duration>(Clock::now() - *start);
}

// `main` still shows our blank or starting page: nothing took it since the boot began.
bool main_still_starting(ShellState& state) {
  auto core = lock_shell_state(state);
  return core->main_space == MainSpace::ShellPage &&
         (std::holds_alternative<BlankView>(core->main_page) || std::holds_alternative<StartingView>(core->main_page));
}


// A hosted address is kept only as an https origin, or an http one on loopback.
std::optional<ParsedUrl> hosted_origin_of(const std::string& app_url) {
  // An address that does not parse, an https one without a host and an http one beyond loopback
  // all end in the logged refusal, and the hosted origin stays unset.
  auto url = parse_url(app_url);
  if (url && ((url->scheme == "https" && url->host && !url->host->empty()) ||
              (url->scheme == "http" && is_loopback_host(*url))))
    return reduce_to_origin(*url);
  log_boot().error("the hosted app URL is not https; Manage on the web stays closed");
  return std::nullopt;
}

void mark_step(std::vector<BootStep>& steps, std::size_t i, BootStepState s) {
  // An index past the end is ignored, so a shorter step list loses the mark instead of being
  // written out of bounds.
  if (i < steps.size()) steps[i].state = s;
}

void show_steps(ShellState& state, const std::vector<BootStep>& steps) {
  // The page gets its own copy, because the run goes on changing the steps after they are shown.
  show_page(state, StartingView{.steps = clone_boot_steps(steps)});
}

cli::ProtocolVerdict verdict_of(const cli::DesktopHello& hello) { return cli::protocol_compatible(hello.protocol); }

struct Judged {
  std::optional<BootOutcome> stop;  // set: the run ends with it
  cli::DesktopHello hello;          // the answer to go on with
};

// The run stops on the page already shown, with `hello` as the answer it had.
Judged stopped_with(cli::DesktopHello hello) {
  Judged judged{std::nullopt, std::move(hello)};
  judged.stop.emplace(BootOutcome{BootOutcome::Stopped{}});
  return judged;
}

}  // namespace

std::vector<KnownSignIn> sign_ins_of(const cli::AccountSummary& account) {
  std::vector<KnownSignIn> out;
  // A list that is present but empty gives no sign-ins at all; the fallback from the single
  // account fields serves only answers that lack the list.
  if (account.contexts) {
    for (const auto& c : *account.contexts)
      out.push_back(KnownSignIn{choose_display_name(c.name, c.organization_id), c.email, c.organization_id});
    return out;
  }
  return build_fallback_sign_ins(account.signed_in, account.email, account.organization);
}

// The order matters: start_service_step addresses these two by index, 0 for the check and 1 for
// the service. The check starts out active, so a failure before the service step is shown against
// it.
std::vector<BootStep> initial_boot_steps() {
  return {BootStep{std::string(kCheckingStepLabel), BootStepState::Active},
          BootStep{std::string(kServiceStepLabel), BootStepState::Pending}};
}

// Both versions must parse, otherwise the answer is false and no replacement is sought. For
// example 1.3.9 is behind 1.4.0, while 1.4.0 is not behind itself and 0.0.0 is not behind
// anything.
bool is_version_behind(std::string_view service_version, std::string_view cli_version) {
  auto s = config::SemVer::parse(service_version);
  auto c = config::SemVer::parse(cli_version);
  // 0.0.0 is what a development build reports: it is never behind nor ahead.
  const auto unset = [](const config::SemVer& v) {
    // Only the bare 0.0.0 counts as unset; with a pre-release or build part it is compared like
    // any other version.
    return v.major == 0 && v.minor == 0 && v.patch == 0 && v.pre.empty() && v.build.empty();
  };
  return s && c && !unset(*s) && !unset(*c) && *s < *c;
}

// ----- usage -----------------------------------------------------------------------------------

std::optional<UsageEvent> build_launch_event(UsageRecorder& recorder, bool links_queued, bool measure_cold_start) {
  const SteadyTime made = recorder.started_at();
  return recorder.with_state([&](UsageRecorder::Inner& in) -> std::optional<UsageEvent> {
    // One launch event per recorder, whichever run comes first. If the first run fails, the event
    // goes out without a cold start time, and a retry that succeeds adds none: its time would
    // include the wait for the user.
    if (in.launched) return std::nullopt;
    in.launched = true;
    usage::AppLaunched e;
    e.deep_link = links_queued;
    e.first_run = in.first_run;
    if (measure_cold_start) e.cold_start = std::chrono::duration_cast<Duration>(Clock::now() - made);
    return UsageEvent{e};
  });
}

// Records nothing after the first run, so callers may report their steps without testing for it
// themselves.
void record_boot_step(ShellState& state, bool first_run, FirstRunStep step, FirstRunStepResult result,
                      std::optional<cli::ErrorCategory> error, std::optional<SteadyTime> started) {
  if (!first_run) return;
  record_usage_event(*state.usage, usage::FirstRunStepEvent{step, result, error, since(started)});
}

void record_cli_install_step(ShellState& state, bool first_run, FirstRunStepResult result,
                             std::optional<cli::ErrorCategory> error, std::optional<SteadyTime> started) {
  // Set even when no event follows. The later steps test it before they record a skipped
  // installation, so a retry, or the boot that follows a repair, does not add a second result.
  lock_shell_state(state)->install_step_recorded = true;
  record_boot_step(state, first_run, FirstRunStep::CliInstall, result, error, started);
  // A failed installation has no PATH step to report. Otherwise PATH setup is Ok only when the
  // tool was really installed now and the setup was not opted out of; an installation that was
  // skipped gives a skipped PATH step too.
  if (result == FirstRunStepResult::Failed || !first_run) return;
  const bool path_ok = result == FirstRunStepResult::Ok && !skips_path_setup(state);
  record_boot_step(state, first_run, FirstRunStep::PathSetup,
                   path_ok ? FirstRunStepResult::Ok : FirstRunStepResult::Skipped, std::nullopt, std::nullopt);
}

runtime::Task<void> mark_first_run_done(std::shared_ptr<ShellState> state) {
  // Makes further calls harmless: the landing is recorded only by the call that finds the first
  // run still open.
  if (snapshot_settings(*state).first_run_done) co_return;
  // A failed save is logged ("could not save {}: {}") and the change kept.
  std::function<void(Settings&)> done = [](Settings& s) { s.first_run_done = true; };
  (void)co_await edit_settings_async(state, std::move(done));
  std::optional<SteadyTime> ready;
  {
    auto core = lock_shell_state(*state);
    // Taken out as it is read, so the landing's duration runs from the moment the boot became
    // ready and the start time is not used twice.
    ready = std::exchange(core->boot_ready_at, std::nullopt);
  }
  record_usage_event(*state->usage,
                     usage::FirstRunStepEvent{FirstRunStep::Landed, FirstRunStepResult::Ok, std::nullopt, since(ready)});
}

void check_app_update_after_failed_boot(const std::shared_ptr<ShellState>& state) {
  lock_shell_state(*state)->last_update_check.reset();
  UpdatesView view = build_updates_view(*state);
  view.working = true;
  // Only a starting page with an error, or the repair page, has room for the update state. If
  // another page has taken over in the meantime it is left alone, but the update task below still
  // runs.
  bool changed = false;
  {
    auto core = lock_shell_state(*state);
    if (core->main_space == MainSpace::ShellPage) {
      if (auto* start = std::get_if<StartingView>(&core->main_page); start && start->error) {
        changed = start->update != view;
        start->update = view;
      } else if (auto* repair = std::get_if<RepairView>(&core->main_page)) {
        changed = repair->update != view;
        repair->update = view;
      }
    }
  }
  // Pushed after the lock is released, and only if the view really differs from what the page
  // already had.
  if (changed) push_page_state(*state, "main");
  state->services.failed_launch_update_task(state);
}

void show_pending_notice_if_held(const std::shared_ptr<ShellState>& state) {
  bool due = false;
  {
    auto core = lock_shell_state(*state);
    // Decided under the lock, acted on after it, so the notice service is not called with the lock
    // held.
    due = core->current_notice.has_value() && !core->notice_shown;
  }
  if (due) state->services.show_pending_notice(state);
}

// ----- the run ---------------------------------------------------------------------------------

namespace {

// Step 7: the tool speaks only older protocols; its own update runs, and the new hello is
// judged again by the same rule.
runtime::Task<Judged> update_old_tool(std::shared_ptr<ShellState> state, cli::CliHandle handle,
                                      cli::DesktopHello hello, bool first_run, std::optional<SteadyTime> hello_at) {
  show_page(*state, UpdateRequiredView{.variant = UpdateRequiredVariant::Cli, .working = true,
                                       .progress = std::string("Checking for a newer version…")});
  std::optional<cli::UpdateEvent> last;
  // The handler writes to `last` by reference. That local lives in this coroutine's frame, which
  // stays suspended until run_update finishes, so the update must not be left running on its own.
  auto on_event = [state, &last](cli::UpdateEvent e) {
    if (auto text = describe_update_event(e)) set_update_progress(*state, *text);
    const auto& v = e.event;
    // Only the events that end an update are kept; the others just change the progress text. If
    // several arrive, the last one decides.
    if (std::holds_alternative<cli::UpdateEvent::Updated>(v) || std::holds_alternative<cli::UpdateEvent::UpToDate>(v) ||
        std::holds_alternative<cli::UpdateEvent::RolledBack>(v) || std::holds_alternative<cli::UpdateEvent::Error>(v))
      last = e;
    return cli::StreamStep::Continue;
  };
  std::function<cli::StreamStep(cli::UpdateEvent)> handler = on_event;
  auto run = co_await cli::run_update(handle, std::nullopt, std::move(handler));

  std::optional<std::string> failure;
  cli::ErrorCategory category = cli::ErrorCategory::Unknown;
  if (!last) {
    // No closing event came, so the failure is built from what is left: the exit code and output
    // if the process ran, or the error of the call itself if it did not.
    cli::CliError err = run ? cli::build_cli_failure(cli::update_call(std::nullopt).words, run->stdout,
                                                     run->stderr, run->code)
                            : run.error();
    failure = cli::format_cli_error(err);
    category = cli::cli_error_category(err);
  } else if (const auto* e = std::get_if<cli::UpdateEvent::Error>(&last->event)) {
    failure = e->message;
    category = cli::classify_error_code(e->code);
  } else if (std::holds_alternative<cli::UpdateEvent::RolledBack>(last->event)) {
    // The category stays Unknown here, as a rollback carries no error code to classify.
    failure = "The update was rolled back.";
  } else {
    // Reached for both Updated and UpToDate. Neither is taken as proof of a usable tool: the hello
    // is asked again and its protocols decide.
    auto again = co_await cli::desktop_hello(handle);
    if (!again) {
      failure = cli::format_cli_error(again.error());
      category = cli::cli_error_category(again.error());
    } else {
      const auto verdict = verdict_of(*again);
      if (verdict == cli::ProtocolVerdict::Compatible) co_return Judged{std::nullopt, std::move(*again)};
      if (verdict == cli::ProtocolVerdict::ToolNewer) {
        // The update overshot: the tool now speaks only newer protocols, which only an
        // application update can meet.
        record_boot_step(*state, first_run, FirstRunStep::ProtocolCheck, FirstRunStepResult::Failed,
                         cli::ErrorCategory::Incompatible, hello_at);
        log_boot().warn("tessmerel {} speaks protocols [{}]; this app speaks {}", json::excerpt(again->cli.version),
                        fmt::join(again->protocol.supports, ", "), cli::load_release_manifest().protocol);
        show_page(*state, UpdateRequiredView{.variant = UpdateRequiredVariant::App, .working = false});
        co_return stopped_with(std::move(*again));
      }
      // The tool answered but is still too old, so the update had nothing newer to offer. This is
      // a failure the user can only retry later.
      failure = "No newer command-line tool is available yet. Try again later.";
      category = cli::ErrorCategory::Incompatible;
    }
  }
  show_page(*state, UpdateRequiredView{.variant = UpdateRequiredVariant::Cli, .working = false, .error = failure});
  record_boot_step(*state, first_run, FirstRunStep::ProtocolCheck, FirstRunStepResult::Failed, category, hello_at);
  // The old answer goes back only to fill the struct; the caller looks at `stop` first and ends
  // the run.
  co_return stopped_with(std::move(hello));
}

// What the boot's steps share: the tool they reach and its answer.
struct BootRun {
  // The steps belong to boot(), which awaits the run and so outlives it. They are held by
  // reference so that, after a failure or an exception, boot() can still see which step was active
  // and mark it as failed.
  std::shared_ptr<ShellState> state;
  std::vector<BootStep>& steps;
  bool first_run = false;
  cli::CliHandle handle;
  cli::DesktopHello hello;
  std::optional<SteadyTime> hello_at;
};

// 1. First-run test: until the PATH choice is made on a first run, the welcome page is all
// the boot shows. True when it is shown.
bool show_welcome_if_due(ShellState& st, const Settings& settings) {
  // Either setting is enough to pass. The run then ends as Stopped, and welcome_continue_task
  // saves the choice before it boots again, which is what gets the next run past this test.
  if (settings.path_setup_choice || settings.first_run_done) return false;
  lock_shell_state(st)->welcome_shown_at = Clock::now();
  WelcomeView welcome;
  if (auto found = cli::find_existing_cli(get_path_env(st))) welcome.existing_cli = ExistingCli{found->version, found->method};
  show_page(st, std::move(welcome));
  return true;
}

// 3. Development tool: used as it is, never installed or upgraded.
runtime::Task<std::optional<BootOutcome>> hello_dev_tool(BootRun& run, cli::CliHandle dev,
                                                          std::optional<std::string> path_env) {
  ShellState& st = *run.state;
  run.handle = std::move(dev);
  run.handle.path_env = std::move(path_env);
  log_boot().info("using the development CLI from {}", "TESSMEREL_DESKTOP_CLI");
  // A retry in the same session comes through here again; the flag keeps the skipped installation
  // from being recorded twice.
  if (!lock_shell_state(st)->install_step_recorded)
    record_cli_install_step(st, run.first_run, FirstRunStepResult::Skipped, std::nullopt, std::nullopt);
  run.hello_at = Clock::now();
  auto answer = co_await cli::desktop_hello(run.handle);
  if (!answer) {
    record_boot_step(st, run.first_run, FirstRunStep::ProtocolCheck, FirstRunStepResult::Failed,
                     cli::cli_error_category(answer.error()), run.hello_at);
    // Failed and not Stopped: no page is shown here, so boot() puts this text on the starting
    // page. The managed tool's failures show the repair page themselves and return Stopped.
    co_return BootOutcome{BootOutcome::Failed{fmt::format("The development CLI ({}) did not answer: {}",
                                                          "TESSMEREL_DESKTOP_CLI", cli::format_cli_error(answer.error())),
                                              std::nullopt}};
  }
  run.hello = std::move(*answer);
  co_return std::nullopt;
}

// 4. Managed tool, presence: a missing tool is installed from the shipped copy. Sets
// `installed` when it was.
runtime::Task<std::optional<BootOutcome>> ensure_managed_tool(BootRun& run, const std::optional<ShippedCli>& shipped,
                                                              bool& installed) {
  ShellState& st = *run.state;
  std::error_code ec;
  // The overload with an error code does not throw. A path that cannot be examined counts as
  // absent and leads to the installation.
  if (std::filesystem::exists(run.handle.program, ec)) co_return std::nullopt;
  if (!shipped) {
    record_cli_install_step(st, run.first_run, FirstRunStepResult::Failed, cli::ErrorCategory::NotFound, std::nullopt);
    show_missing_cli_page(run.state, std::nullopt);
    co_return BootOutcome{BootOutcome::Stopped{}};
  }
  set_active_step_label(run.steps, st, std::string(kInstallingStepLabel));
  // The time is taken after the presence test, so the recorded duration covers the installation
  // alone.
  const SteadyTime t = Clock::now();
  auto done = co_await install_shipped_cli(run.state, *shipped);
  if (!done) {
    record_cli_install_step(st, run.first_run, FirstRunStepResult::Failed, cli::cli_error_category(done.error()), t);
    show_page(st, RepairView{.reason = RepairReason::Missing, .can_reinstall = true, .working = false,
                             .error = cli::format_cli_error(done.error())});
    check_app_update_after_failed_boot(run.state);
    co_return BootOutcome{BootOutcome::Stopped{}};
  }
  record_cli_install_step(st, run.first_run, FirstRunStepResult::Ok, std::nullopt, t);
  // Set only on success; the caller uses it to avoid recording the installation step again as
  // skipped.
  installed = true;
  co_return std::nullopt;
}

// The managed tool does not answer its hello: the repair page.
void show_damaged_tool(BootRun& run, const cli::CliError& err, bool can_reinstall) {
  ShellState& st = *run.state;
  record_boot_step(st, run.first_run, FirstRunStep::ProtocolCheck, FirstRunStepResult::Failed,
                   cli::cli_error_category(err), run.hello_at);
  show_page(st, RepairView{.reason = RepairReason::Damaged, .can_reinstall = can_reinstall, .working = false,
                           .error = cli::format_cli_error(err)});
  // Runs after the repair page is up, because it looks for that page in order to add the state of
  // the update check to it.
  check_app_update_after_failed_boot(run.state);
}

// 5b. Upgrade: a managed tool older than the shipped copy is upgraded from it and greeted
// again; a failed upgrade goes on with the older tool.
runtime::Task<std::optional<BootOutcome>> upgrade_to_shipped(BootRun& run, const ShippedCli& shipped) {
  ShellState& st = *run.state;
  log_boot().info("upgrading tessmerel {} to the bundled {}", json::excerpt(run.hello.cli.version), shipped.version.to_string());
  set_active_step_label(run.steps, st, std::string(kUpdatingStepLabel));
  const SteadyTime t = Clock::now();
  auto upgraded = co_await install_shipped_cli(run.state, shipped);
  if (!upgraded) {
    record_cli_install_step(st, run.first_run, FirstRunStepResult::Failed, cli::cli_error_category(upgraded.error()), t);
    log_boot().warn("could not upgrade from the bundled CLI: {}", cli::format_cli_error_line(upgraded.error()));
    // No outcome means the run goes on. The answer in `run.hello` is still that of the older tool,
    // and the protocol check decides whether it will do.
    co_return std::nullopt;
  }
  record_cli_install_step(st, run.first_run, FirstRunStepResult::Ok, std::nullopt, t);
  // Restarted so that the time of the protocol check does not include the installation.
  run.hello_at = Clock::now();
  auto again = co_await cli::desktop_hello(run.handle);
  // Unlike a failed installation, this leaves no earlier tool to go on with: the new copy is in
  // place and does not answer, so the run stops on the repair page.
  if (!again) {
    show_damaged_tool(run, again.error(), true);
    co_return BootOutcome{BootOutcome::Stopped{}};
  }
  run.hello = std::move(*again);
  co_return std::nullopt;
}

// 4-5. Managed tool: present (installed if need be), greeted, upgraded when older than the
// shipped copy.
runtime::Task<std::optional<BootOutcome>> hello_managed_tool(BootRun& run, std::optional<std::string> path_env) {
  ShellState& st = *run.state;
  auto home = cli::cli_home();
  if (!home) {
    // Without a home folder there is no path for the managed tool, so the installation step is
    // recorded as failed before anything is tried.
    record_cli_install_step(st, run.first_run, FirstRunStepResult::Failed, cli::ErrorCategory::NotFound, std::nullopt);
    co_return BootOutcome{BootOutcome::Failed{"Tessmerel could not find your home folder.", std::nullopt}};
  }
  run.handle = cli::CliHandle{cli::managed_cli_exe(*home), {}, std::move(path_env), std::nullopt};
  const std::optional<ShippedCli> shipped = find_shipped_cli();
  bool touched = false;
  if (auto stop = co_await ensure_managed_tool(run, shipped, touched)) co_return stop;

  // 5. Hello and upgrade.
  run.hello_at = Clock::now();
  auto answer = co_await cli::desktop_hello(run.handle);
  if (!answer) {
    log_boot().error("the managed CLI does not answer: {}", cli::format_cli_error_line(answer.error()));
    // Reinstalling is offered only when a shipped copy exists, since that copy is what repair_task
    // installs from.
    show_damaged_tool(run, answer.error(), shipped.has_value());
    co_return BootOutcome{BootOutcome::Stopped{}};
  }
  run.hello = std::move(*answer);
  if (shipped && is_older_than_shipped(run.hello.cli.version, shipped->version)) {
    // Set before the upgrade and whatever its result: upgrade_to_shipped records the installation
    // step itself, as Ok or Failed, and a skipped one must not follow.
    touched = true;
    if (auto stop = co_await upgrade_to_shipped(run, *shipped)) co_return stop;
  }
  if (!touched && !lock_shell_state(st)->install_step_recorded)
    record_cli_install_step(st, run.first_run, FirstRunStepResult::Skipped, std::nullopt, std::nullopt);
  co_return std::nullopt;
}

// 6-7. Protocol check: a newer tool needs an application update; an older one updates itself.
runtime::Task<std::optional<BootOutcome>> check_protocol(BootRun& run) {
  ShellState& st = *run.state;
  const cli::ProtocolRange range = cli::load_release_manifest().protocol;
  switch (verdict_of(run.hello)) {
    case cli::ProtocolVerdict::Compatible:
      // Nothing is recorded here; adopt_tool records the successful check, so a tool that had to
      // update itself first is also reported once.
      break;
    case cli::ProtocolVerdict::ToolNewer:
      record_boot_step(st, run.first_run, FirstRunStep::ProtocolCheck, FirstRunStepResult::Failed,
                       cli::ErrorCategory::Incompatible, run.hello_at);
      log_boot().warn("tessmerel {} speaks protocols [{}]; this app speaks {}", json::excerpt(run.hello.cli.version),
                      fmt::join(run.hello.protocol.supports, ", "), range);
      show_page(st, UpdateRequiredView{.variant = UpdateRequiredVariant::App, .working = false});
      co_return BootOutcome{BootOutcome::Stopped{}};
    case cli::ProtocolVerdict::ToolTooOld: {
      // 7. Tool update.
      auto judged = co_await update_old_tool(run.state, run.handle, run.hello, run.first_run, run.hello_at);
      // When `stop` is set, update_old_tool has already shown its page and recorded the failure.
      if (judged.stop) co_return judged.stop;
      // The updated tool's answer replaces the old one, so that adopt_tool publishes the version
      // and endpoints that now apply.
      run.hello = std::move(judged.hello);
      break;
    }
  }
  co_return std::nullopt;
}

// 8. Ready to serve: the tool and its answer become the shell's; the registration runs on its
// own.
runtime::Task<void> adopt_tool(BootRun& run) {
  // Runs only once the protocol check has passed, so the handle and the hello that the rest of the
  // shell reads belong to a tool this app can talk to. The service step comes after it, and boot()
  // reads the version from the stored hello at its end.
  ShellState& st = *run.state;
  const cli::DesktopHello& hello = run.hello;
  record_boot_step(st, run.first_run, FirstRunStep::ProtocolCheck, FirstRunStepResult::Ok, std::nullopt, run.hello_at);
  log_boot().info("tessmerel {} ({}, protocol {})", json::excerpt(hello.cli.version), cli::install_method_name(hello.cli.install_method),
                  hello.protocol.current);
  const std::optional<ParsedUrl> hosted = hosted_origin_of(hello.endpoints.app_url);
  std::vector<KnownSignIn> sign_ins = sign_ins_of(hello.account);
  apply_usage_setting(*st.usage, hello, run.handle);
  *st.cli_handle.write() = run.handle;
  st.nav_state.write()->hosted_origin = hosted;
  lock_shell_state(st)->hello = hello;
  st.services.update_account_menu(run.state, std::move(sign_ins));

  if (auto app_path = current_app_path()) {
    // Detached on the boot's own executor; the boot never waits for it.
    auto ex = co_await boost::asio::this_coro::executor;
    // Nobody awaits the registration, so its exceptions end up here and are logged; they do not
    // fail the boot.
    auto on_end = [](std::exception_ptr e) { runtime::detail::log_task_failure(e, "the registration"); };
    boost::asio::co_spawn(
        ex, register_with_cli(run.handle, *app_path, st.app.context().version_text(), run.state, run.first_run), on_end);
  } else {
    record_boot_step(st, run.first_run, FirstRunStep::Register, FirstRunStepResult::Skipped, std::nullopt, std::nullopt);
  }
}

// 9. The local service: the second step of the starting page.
runtime::Task<BootOutcome> start_service_step(BootRun& run) {
  ShellState& st = *run.state;
  mark_step(run.steps, 0, BootStepState::Done);
  // Must be active before the service is started: if the start fails, boot() turns the first
  // active step into the failed one, which with the check marked done is this one.
  mark_step(run.steps, 1, BootStepState::Active);
  show_steps(st, run.steps);
  const SteadyTime t = Clock::now();
  auto service = co_await start_local_service(run.state);
  if (!service) {
    record_boot_step(st, run.first_run, FirstRunStep::DaemonStart, FirstRunStepResult::Failed, service.error().category, t);
    // The page is left to boot(), which shows the message and detail on the starting page.
    co_return BootOutcome{BootOutcome::Failed{service.error().message, service.error().detail}};
  }
  record_boot_step(st, run.first_run, FirstRunStep::DaemonStart, FirstRunStepResult::Ok, std::nullopt, t);
  co_return BootOutcome{BootOutcome::Ready{run.first_run}};
}

}  // namespace

runtime::Task<BootOutcome> run_boot_steps(std::shared_ptr<ShellState> state, std::vector<BootStep>& steps) {
  // One snapshot serves the whole run, so `first_run` keeps its value even if the settings change
  // while the steps are under way.
  const Settings settings = snapshot_settings(*state);
  if (show_welcome_if_due(*state, settings)) co_return BootOutcome{BootOutcome::Stopped{}};

  // 2. Starting page.
  BootRun run{.state = state, .steps = steps, .first_run = !settings.first_run_done};
  show_steps(*state, steps);
  std::optional<std::string> path_env = get_path_env(*state);

  std::optional<BootOutcome> stop;
  if (auto dev = cli::dev_cli_override())
    stop = co_await hello_dev_tool(run, std::move(*dev), std::move(path_env));
  else
    stop = co_await hello_managed_tool(run, std::move(path_env));
  // A set outcome ends the run here, before the protocol check: either the tool gave no answer to
  // check, or its page is already up.
  if (stop) co_return *stop;
  if (auto stopped = co_await check_protocol(run)) co_return *stopped;
  co_await adopt_tool(run);
  co_return co_await start_service_step(run);
}

runtime::Task<void> boot(std::shared_ptr<ShellState> state) {
  {
    auto core = lock_shell_state(*state);
    // Test and change share one lock, so of two simultaneous calls only one runs the steps and the
    // other returns at once. After a failed run the phase is BootFailed, which lets a retry
    // through.
    if (core->phase == ShellPhase::Booting || core->phase == ShellPhase::Ready) co_return;
    core->phase = ShellPhase::Booting;
  }
  std::vector<BootStep> steps = initial_boot_steps();
  BootOutcome outcome{BootOutcome::Stopped{}};
  try {
    outcome = co_await run_boot_steps(state, steps);
  } catch (const std::exception& e) {
    // A run that threw must not leave the phase at "booting", or retry could never run again.
    log_boot().error("the start-up stopped: {}", e.what());
    outcome = BootOutcome{BootOutcome::Failed{"Tessmerel could not start.", std::string(e.what())}};
  }
  const auto* ready = std::get_if<BootOutcome::Ready>(&outcome.value);

  bool links_queued = false;
  std::vector<QueuedLink> links;
  {
    auto core = lock_shell_state(*state);
    // Read before the queue is emptied, as the launch event below has to tell whether a link was
    // waiting.
    links_queued = !core->queued_links.empty();
    if (ready) {
      core->phase = ShellPhase::Ready;
      if (ready->first_run) core->boot_ready_at = Clock::now();
      // Only a ready run takes the links. After a failed or stopped one they stay queued, and the
      // next run that succeeds replays them.
      links = std::exchange(core->queued_links, {});
    } else {
      // Stopped ends here too, although the user may just be looking at the welcome page. It has
      // to, or the boot that follows the user's choice would be refused as already running.
      core->phase = ShellPhase::BootFailed;
    }
  }
  if (auto launched = build_launch_event(*state->usage, links_queued, ready != nullptr))
    record_usage_event(*state->usage, std::move(*launched));

  if (const auto* failed = std::get_if<BootOutcome::Failed>(&outcome.value)) {
    // Only the first active step is marked. If the service did not start, step 0 is done and step
    // 1 fails; if the tool did not answer, step 0 fails and step 1 stays pending.
    for (auto& s : steps)
      if (s.state == BootStepState::Active) {
        s.state = BootStepState::Failed;
        break;
      }
    show_page(*state, StartingView{.steps = clone_boot_steps(steps), .error = failed->error,
                                   .error_detail = failed->error_detail});
    check_app_update_after_failed_boot(state);
    co_return;
  }
  // A stopped run has already put up its own page, such as the welcome or repair page, so nothing
  // is shown over it.
  if (!ready) co_return;

  bool start_tasks = false;
  {
    auto core = lock_shell_state(*state);
    // These tasks are started once per state; a later boot that becomes ready again finds the flag
    // set and does not start a second watchdog or schedule.
    start_tasks = !std::exchange(core->startup_tasks_started, true);
  }
  if (start_tasks) {
    state->services.run_service_watchdog(state);
    state->services.run_update_schedule(state);
    state->services.run_inbox_alerts(state);
    state->services.spawn_command_menu_task(state);
    state->services.refresh_connection_menu(state);
    // The windows of our own pages (notices, settings, agents) open on a web process that is
    // up already: started once the landing is done with, so that it does not slow it down.
    platform::App* app = &state->app;
    // The delayed call holds only a weak reference, so waiting for it does not keep the shell
    // state alive; if the state is gone by then, the small windows are not prepared.
    std::weak_ptr<ShellState> weak = state;
    app->run_on_main_after(kWarmOwnPagesAfter, [app, weak] {
      app->warm_own_pages();
      if (auto s = weak.lock(); s && s->services.prepare_small_windows) s->services.prepare_small_windows(s);
    });
  }

  // On a first run a queued link is the landing itself, so the first run is closed before the
  // links are followed. Without links the folder page comes up instead and the first run stays
  // open for now.
  if (!links.empty() && ready->first_run) co_await mark_first_run_done(state);
  // One at a time, oldest first, each followed to its end.
  for (auto& link : links)
    co_await state->services.dispatch_deep_link(state, std::move(link.link), LinkSource::Replayed);
  // The landing has three cases: a first run without links asks for a folder, a page still blank
  // or starting goes to land(), and whatever a link or the user has opened is left alone.
  if (links.empty() && ready->first_run) {
    show_page(*state, OpenFolderView{.state = OpenFolderState::Choose});
  } else if (main_still_starting(*state)) {
    // Only when nothing else took `main` since the starting page (a link or the user).
    co_await land(state);
  }

  std::optional<std::string> cli_version;
  std::optional<std::string> service_version;
  {
    // Both versions are copied under the lock and compared after it, since the calls below work on
    // the state again.
    auto core = lock_shell_state(*state);
    if (core->hello) cli_version = core->hello->cli.version;
    service_version = core->service_version;
  }
  // If either version is unknown nothing can be said to be behind, and the update is announced
  // directly. With the service at 1.3.2 and the tool at 1.4.0 the agents are checked first, and
  // that task either announces the update or begins a hold.
  if (cli_version && service_version && is_version_behind(*service_version, *cli_version))
    state->services.boot_agents_check_task(state, *service_version, *cli_version);
  else
    state->services.announce_app_updated(state);
  show_pending_notice_if_held(state);
}

runtime::Task<void> run_boot_task(std::shared_ptr<ShellState> state) {
  *state->path_env_value.write() = std::nullopt;
  co_await boot(state);
}

// ----- command tasks ---------------------------------------------------------------------------

runtime::Task<void> welcome_continue_task(std::shared_ptr<ShellState> state, bool add_to_path) {
  std::optional<SteadyTime> shown;
  {
    auto core = lock_shell_state(*state);
    // Taken out as it is read, so a second press of the button finds no time and records no second
    // welcome step.
    shown = std::exchange(core->welcome_shown_at, std::nullopt);
  }
  if (shown)
    record_usage_event(*state->usage, usage::FirstRunStepEvent{FirstRunStep::Welcome, FirstRunStepResult::Ok,
                                                               std::nullopt, since(shown)});
  // The choice must be in the settings before boot() runs: with no choice there,
  // show_welcome_if_due would show the same page again.
  std::function<void(Settings&)> choose = [add_to_path](Settings& s) {
    s.path_setup_choice = add_to_path ? PathSetupChoice::Auto : PathSetupChoice::Skip;
  };
  (void)co_await edit_settings_async(state, std::move(choose));
  co_await boot(state);
}

runtime::Task<void> repair_task(std::shared_ptr<ShellState> state) {
  const std::optional<ShippedCli> shipped = find_shipped_cli();
  // There is nothing to install from, so the page offers no reinstall and the only way forward is
  // the check for an app update.
  if (!shipped) {
    show_page(*state, RepairView{.reason = RepairReason::Missing, .can_reinstall = false, .working = false});
    check_app_update_after_failed_boot(state);
    co_return;
  }
  show_page(*state, RepairView{.reason = RepairReason::Damaged, .can_reinstall = true, .working = true});
  const bool first_run = !snapshot_settings(*state).first_run_done;
  const SteadyTime t = Clock::now();
  auto installed = co_await install_shipped_cli(state, *shipped);
  if (!installed) {
    if (first_run)
      record_cli_install_step(*state, first_run, FirstRunStepResult::Failed, cli::cli_error_category(installed.error()), t);
    show_page(*state, RepairView{.reason = RepairReason::Damaged, .can_reinstall = true, .working = false,
                                 .error = cli::format_cli_error(installed.error())});
    check_app_update_after_failed_boot(state);
    co_return;
  }
  // Besides recording the result, this marks the installation step as recorded, so the boot below
  // does not add a skipped one after it.
  if (first_run) record_cli_install_step(*state, first_run, FirstRunStepResult::Ok, std::nullopt, t);
  // A full boot follows, not just a new hello, so the repaired tool goes through the same protocol
  // and service steps. It takes effect only if the phase is neither Booting nor Ready.
  co_await boot(state);
}

runtime::Task<void> restart_service_task(std::shared_ptr<ShellState> state) {
  show_page(*state, ServiceStoppedView{.working = true});
  auto started = co_await start_local_service(state);
  if (!started) {
    show_page(*state, ServiceStoppedView{.working = false, .error = started.error().message,
                                         .error_detail = started.error().detail});
    co_return;
  }
  // Other outcomes of a successful call are not counted as restarts; the page still moves on to
  // this machine below.
  if (started->outcome == cli::StartOutcome::Started || started->outcome == cli::StartOutcome::Restarted)
    record_usage_event(*state->usage, usage::DaemonRestarted{});
  std::optional<std::string> path;
  {
    auto core = lock_shell_state(*state);
    // Copied so that the lock is released before the suspension below.
    path = core->local_path;
  }
  co_await open_this_machine(state, path);
}

void install_boot_services(ShellServices& services) {
  services.run_boot_task = [](StatePtr state) { runtime::spawn(run_boot_task(std::move(state))); };
  // Goes straight to boot() and so keeps the PATH value already held, whereas run_boot_task clears
  // it first.
  services.retry_boot = [](StatePtr state) { runtime::spawn(boot(std::move(state))); };
  services.welcome_continue = [](StatePtr state, bool add) { runtime::spawn(welcome_continue_task(std::move(state), add)); };
  services.repair = [](StatePtr state) {
    // The task is made in a statement of its own because it copies `state`, which the next line
    // moves from. Inside one call the order of the arguments is not fixed, and the task could be
    // given an empty pointer.
    auto task = repair_task(state);
    spawn_one_at_a_time(std::move(state), &ShellState::repair_running, "repair", std::move(task));
  };
  services.restart_service = [](StatePtr state) { runtime::spawn(restart_service_task(std::move(state))); };
}

}  // namespace tessmerel
