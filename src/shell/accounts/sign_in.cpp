/*
 * Takes one browser sign-in from the tool's event stream to the opened workspace. run_sign_in
 * stores a pending record with a fresh attempt number, streams the tool's login and acts on the
 * outcome; check_sign_in_landed can get there earlier by comparing refreshed sign-ins with those
 * known at the start. Both must get the record from take_pending_sign_in before they finish
 * anything. The shared state is locked in short blocks that close before the next await.
 */
#include "shell/accounts/sign_in.h"

#include <algorithm>
#include <variant>

#include "cli/process.h"
#include "cli/text.h"
#include "cli/verbs.h"
#include "runtime/cancel.h"
#include "shell/boot/boot.h"
#include "shell/core/sign_ins.h"
#include "shell/boot/local_service.h"
#include "shell/core/log_targets.h"
#include "shell/pages/page_push.h"
#include "shell/core/state.h"
#include "shell/core/trace.h"
#include "json/text.h"

namespace tessmerel {

namespace {

constexpr std::string_view kDefaultFailure =
    "The sign-in did not finish. Try again. If it keeps failing, check your connection.";

// Success; the id is none when the tool's record named no organisation.
struct Landed {
  std::optional<std::string> organization;
};
// A refusal: the tool's own error record, or NOT_READY when there was no handle to run the tool
// with.
struct Rejected {
  std::string code;
  std::string message;
};
using Outcome = std::variant<Landed, Rejected, cli::CliError>;

void record(ShellState& state, UsageEvent event) {
  if (state.usage) record_usage_event(*state.usage, std::move(event));
}

cli::LoginScreen login_screen(const std::optional<SignInIntent>& intent) {
  if (!intent) return cli::LoginScreen::SignIn;
  return *intent == SignInIntent::Signup ? cli::LoginScreen::SignUp : cli::LoginScreen::Join;
}

std::string fmt_intent(const std::optional<SignInIntent>& intent) {
  if (!intent) return "sign-in";
  return *intent == SignInIntent::Signup ? "signup" : "join";
}

void show_signing_in(ShellState& state, std::optional<std::string> url, std::optional<std::string> error) {
  show_page(state, SigningInView{std::move(url), std::move(error)});
}

// The caller has already taken `pending` out of the state, so it comes by value; its start time
// and `via` go into the usage event.
runtime::Task<void> finish_sign_in(std::shared_ptr<ShellState> state, PendingSignIn pending,
                                   std::optional<std::string> organization, AccountsEnv env) {
  const auto took = env.time().now() - pending.started;
  record(*state, usage::SignInCompleted{pending.via, std::chrono::duration_cast<Duration>(took)});
  co_await open_this_machine(state, build_org_path(organization));
}

// Runs the tool's stream; the first final record decides.
runtime::Task<Outcome> stream_login(std::shared_ptr<ShellState> state, cli::CliHandle handle,
                                    std::optional<std::string> organization, std::optional<SignInIntent> screen,
                                    std::uint64_t attempt, runtime::CancelReceiver cancel, AccountsEnv env) {
  const cli::StreamCall call = cli::login_call(organization, login_screen(screen));
  std::optional<Outcome> kept;
  auto on_event = [&](cli::LoginEvent event) {
    // The address is an intermediate record: the tool goes on waiting for the browser, so the
    // stream must continue.
    if (auto* url = std::get_if<cli::LoginEvent::AuthorizeUrl>(&event.event)) {
      set_authorize_url(*state, attempt, url->url);
      return cli::StreamStep::Continue;
    }
    if (auto* done = std::get_if<cli::LoginEvent::SignedIn>(&event.event)) {
      trace::mark("signed_in_line");
      kept = Landed{done->organization ? done->organization->id : std::nullopt};
      return cli::StreamStep::Stop;
    }
    if (auto* error = std::get_if<cli::LoginEvent::Error>(&event.event)) {
      kept = Rejected{error->code, error->message};
      return cli::StreamStep::Stop;
    }
    return cli::StreamStep::Continue;
  };
  // A line that is no event may be the tool's error answer: it is kept, so that a failed run
  // still shows the tool's own message.
  std::string envelope;
  // A later error answer overwrites an earlier one, so the last is what a failed run reports.
  auto read = [&envelope](std::string_view line) {
    auto event = cli::read_login_event(line);
    if (!event && cli::parse_error_envelope(line)) envelope = std::string(line);
    return event;
  };
  auto out = co_await cli::stream_cli_events<cli::LoginEvent>(std::move(handle), call.words, env.login_limit,
                                                              std::move(cancel), read, on_event);
  // The order matters: a stream error, cancelling included, wins over a kept record, and a kept
  // record wins over the exit code. The envelope, stderr and code count only when the run ended
  // without a final record.
  if (!out) co_return Outcome{out.error()};
  if (kept) co_return std::move(*kept);
  co_return Outcome{cli::build_cli_failure(call.words, envelope, out->stderr, out->code)};
}

}  // namespace

std::vector<std::string> collect_known_orgs(const std::vector<KnownSignIn>& sign_ins) {
  std::vector<std::string> out;
  for (const auto& s : sign_ins)
    if (s.org_id) out.push_back(*s.org_id);
  return out;
}

// A message of nothing but spaces counts as none: "  " gives the default sentence, " Denied "
// gives "Denied".
std::string describe_sign_in_failure(const std::optional<std::string>& message) {
  if (message) {
    const std::string text = cli::lossy_utf8(*message);
    if (auto trimmed = cli::trim_unicode_space(text); !trimmed.empty()) return std::string(trimmed);
  }
  return std::string(kDefaultFailure);
}

std::optional<PendingSignIn> take_pending_sign_in(ShellState& state, std::uint64_t attempt) {
  auto core = lock_shell_state(state);
  // A task of attempt 1 that reports while attempt 2 is pending gets nothing here and leaves
  // attempt 2 alone.
  if (!core->pending_sign_in || core->pending_sign_in->attempt != attempt) return std::nullopt;
  std::optional<PendingSignIn> out;
  // Swapping with an empty optional clears the member. A plain move would leave it engaged, and
  // the sign-in would still look pending.
  out.swap(core->pending_sign_in);
  return out;
}

void set_authorize_url(ShellState& state, std::uint64_t attempt, std::string url) {
  {
    auto core = lock_shell_state(state);
    // Copied, as the page below needs the address too. The record's copy is what a second
    // run_sign_in shows again.
    if (core->pending_sign_in && core->pending_sign_in->attempt == attempt) core->pending_sign_in->authorize_url = url;
  }
  bool push = false;
  {
    auto core = lock_shell_state(state);
    if (core->main_space == MainSpace::ShellPage) {
      if (auto* page = std::get_if<SigningInView>(&core->main_page)) {
        page->authorize_url = std::move(url);
        push = true;
      }
    }
  }
  if (push) push_page_state(state, "main");
}

runtime::Task<void> run_sign_in(std::shared_ptr<ShellState> state, std::optional<std::string> organization,
                                std::optional<SignInIntent> screen, SignInVia via, AccountsEnv env) {
  // 1-2. One sign-in at a time.
  runtime::CancelReceiver cancel;
  std::uint64_t attempt = 0;
  std::optional<std::string> waiting_url;
  bool already = false;
  {
    // The look for a pending sign-in and the storing of a new one share this lock, so two calls at
    // the same moment cannot both start the tool.
    auto core = lock_shell_state(*state);
    if (core->pending_sign_in) {
      already = true;
      // The second call's organisation and screen are dropped; it just brings back the page with
      // the address known so far.
      waiting_url = core->pending_sign_in->authorize_url;
    } else {
      auto [sender, receiver] = runtime::cancel_once();
      cancel = std::move(receiver);
      attempt = ++core->sign_in_attempts;
      // Shared, so that copies of the closure fire the same sender.
      auto fire = std::make_shared<runtime::CancelSender>(std::move(sender));
      PendingSignIn pending;
      // The organisations held before the tool starts: the landing check takes an id outside this
      // list as new.
      pending.known_orgs = collect_known_orgs(core->sign_ins);
      pending.started = env.time().now();
      pending.attempt = attempt;
      pending.cancel = [fire] { fire->fire(); };
      pending.via = via;
      core->pending_sign_in = std::move(pending);
      core->last_sign_in_request = SignInRequest{organization, screen};
    }
  }
  if (already) {
    show_signing_in(*state, std::move(waiting_url), std::nullopt);
    co_return;
  }
  // 3.
  show_signing_in(*state, std::nullopt, std::nullopt);
  record(*state, usage::SignInStarted{via});
  log_auth().info("sign-in started ({}, organisation {})", fmt_intent(screen),
                  organization ? json::excerpt(*organization) : std::string("any"));

  // 4-6.
  Outcome outcome = Rejected{"NOT_READY", ""};
  auto handle = get_cli_handle(*state);
  if (!handle) {
    // Treated as a rejection so that steps 7 and 8 clear the pending record and show the error
    // text on the page.
    outcome = Rejected{"NOT_READY", handle.error()};
  } else {
    outcome = co_await stream_login(state, *handle, organization, screen, attempt, std::move(cancel), env);
    trace::mark("login_stream_done");
    // Returns before step 7, as cancelling has taken the record already; the page is left as it
    // is.
    if (auto* error = std::get_if<cli::CliError>(&outcome); error && error->is_cancelled()) {
      log_auth().info("sign-in cancelled");
      record(*state, usage::SignInCancelled{via});
      co_return;
    }
  }

  // 7.
  std::optional<PendingSignIn> pending = take_pending_sign_in(*state, attempt);
  // The landing check or a cancel can have ended this attempt during the stream, so neither the
  // page nor the usage events are touched again.
  if (!pending) {
    log_auth().info("a sign-in that already ended reported back; ignored");
    co_return;
  }

  // 8.
  if (auto* landed = std::get_if<Landed>(&outcome)) {
    log_auth().info("signed in");
    co_await state->services.refresh_account(state, true);
    trace::mark("sign_in_refreshed");
    co_await finish_sign_in(state, std::move(*pending), landed->organization, env);
  } else if (auto* rejected = std::get_if<Rejected>(&outcome)) {
    log_auth().warn("sign-in failed: {}", json::excerpt(rejected->code));
    const cli::ErrorCategory category = cli::classify_error_code(rejected->code);
    // The tool can report a cancel as an error code. It is counted as cancelled, yet the page
    // still shows its message.
    if (category == cli::ErrorCategory::Cancelled)
      record(*state, usage::SignInCancelled{via});
    else
      record(*state, usage::SignInFailed{via, category});
    show_signing_in(*state, std::nullopt, describe_sign_in_failure(rejected->message));
  } else {
    const auto& failure = std::get<cli::CliError>(outcome);
    record(*state, usage::SignInFailed{via, cli::cli_error_category(failure)});
    // Only a failed run with an error envelope has a message of the tool's; the other errors show
    // the default sentence.
    std::optional<std::string> message;
    if (auto* failed = std::get_if<cli::CliError::Failed>(&failure.kind); failed && failed->envelope)
      message = failed->envelope->message;
    show_signing_in(*state, std::nullopt, describe_sign_in_failure(message));
  }
}

runtime::Task<void> check_sign_in_landed(std::shared_ptr<ShellState> state, bool throttled, AccountsEnv env) {
  std::uint64_t attempt = 0;
  std::vector<std::string> known;
  std::optional<std::string> requested;
  {
    auto core = lock_shell_state(*state);
    if (!core->pending_sign_in) co_return;
    const auto now = env.time().now();
    // With a spacing of 2 s, a throttled check 1.5 s after the last is skipped and one after
    // exactly 2 s runs.
    if (throttled && core->last_sign_in_check && now - *core->last_sign_in_check < kLandingCheckSpacing) co_return;
    attempt = core->pending_sign_in->attempt;
    known = core->pending_sign_in->known_orgs;
    requested = core->last_sign_in_request.organization;
    // Set before the refresh, so that a focus during it is held back too; unthrottled checks also
    // move this time.
    core->last_sign_in_check = now;
  }
  // Without an answer there is nothing to compare, so the sign-in stays pending.
  if (co_await state->services.refresh_account(state, true) == AccountRefreshResult::NoAnswer) co_return;
  const std::vector<std::string> current = collect_known_orgs(snapshot_sign_ins(*state));
  auto is_new = [&](const std::string& org) { return std::find(known.begin(), known.end(), org) == known.end(); };
  std::optional<std::string> landed;
  // With {a} known and {a, b} current, b lands when it was requested or when nothing was. A
  // request for a does not land here, since a was there before; it waits for the tool's report.
  if (requested) {
    if (std::find(current.begin(), current.end(), *requested) != current.end() && is_new(*requested)) landed = requested;
  } else if (auto it = std::find_if(current.begin(), current.end(), is_new); it != current.end()) {
    landed = *it;
  }
  if (!landed) {
    log_auth().info("the sign-in has not landed yet; still waiting for the browser");
    co_return;
  }
  // The refresh left time for the tool to report or the user to cancel; the number read before it
  // shows whether the record is still the same attempt.
  std::optional<PendingSignIn> pending = take_pending_sign_in(*state, attempt);
  if (!pending) co_return;
  log_auth().info("signed in (seen before the CLI reported it)");
  co_await finish_sign_in(state, std::move(*pending), landed, env);
}

}  // namespace tessmerel
