// Signing in through the tool's "login" stream: the outcomes and what they leave behind, one
// sign-in at a time, cancelling at every moment, and the landing checks that may finish a
// sign-in before the tool reports it.
#include "shell/accounts/sign_in.h"

#include "accounts_fixture.h"
#include "shell/lifecycle/command_tasks.h"
#include "shell/core/log_targets.h"

namespace tessmerel::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

const json kAuthorize = {{"type", "authorize-url"}, {"url", "https://app.tessmerel.test/device?code=ABCD"}};
const json kWaiting = {{"type", "waiting"}};
// Without an organisation the key is left out altogether, not set to null. The name is "Acme" for
// whatever id is passed, as the tests tell organisations apart by id.
json signed_in(std::optional<std::string> org) {
  json line = {{"type", "signed-in"}, {"account", {{"email", "ada@example.com"}}}};
  if (org) line["organization"] = {{"id", *org}, {"name", "Acme"}};
  return line;
}
// Prints both lines and then stays running, so such a login ends only through a cancel or the time
// limit.
json hanging_login() { return {{"lines", {kAuthorize, kWaiting}}, {"hang", true}}; }

constexpr const char* kDefault = "The sign-in did not finish. Try again. If it keeps failing, check your connection.";

// There is no SetUp here: each test calls make() itself, and the table tests call it once per case
// so that no case starts with the state of the one before.
class SignInTest : public AccountsTest {
 protected:
  runtime::Task<void> sign_in(std::optional<std::string> org = std::nullopt) {
    return run_sign_in(state, std::move(org), std::nullopt, SignInVia::AppMenu, env());
  }
  AccountsEnv env(std::chrono::nanoseconds limit = 60s) {
    AccountsEnv e;
    e.clock = &clock;
    e.login_limit = limit;
    return e;
  }
  // The login process that answered, once it has been logged.
  int login_pid() {
    // Waiting for the log entry matters: without one pid_of() returns 0, which alive() reports as
    // not running, and a check that the process is gone would pass without proving anything.
    EXPECT_TRUE(wait_for_call("login"));
    return pid_of("login");
  }
  bool pending() { return lock_shell_state(*state)->pending_sign_in.has_value(); }
};

TEST_F(SignInTest, OutcomesDecideThePageTheEventsAndWhereMainGoes) {
  struct Case {
    const char* name;
    json login;                      // the scenario step of "login"; null: no tool known
    std::string landed;              // "-": main stays on the signing-in page
    std::optional<std::string> error;
    std::vector<std::string> events;
    // Shortened just for the login that hangs; the other cases end without waiting for the limit.
    std::chrono::nanoseconds limit = 60s;
  } cases[] = {
      {"signed in to an organisation",
       {{"lines", {kAuthorize, kWaiting, signed_in("org_acme")}}},
       "/o/org_acme",
       std::nullopt,
       {R"(auth.sign_in_started {"via":"app_menu"})", R"(auth.sign_in_completed {"duration_s":0,"via":"app_menu"})"}},
      {"signed in without an organisation",
       {{"lines", {kAuthorize, signed_in(std::nullopt)}}},
       "/",
       std::nullopt,
       {R"(auth.sign_in_started {"via":"app_menu"})", R"(auth.sign_in_completed {"duration_s":0,"via":"app_menu"})"}},
      {"an error whose code says cancelled",
       {{"lines", {kAuthorize, {{"type", "error"}, {"code", "LOGIN_CANCELLED"}, {"message", "  You closed the tab. "}}}}},
       "-",
       "You closed the tab.",
       {R"(auth.sign_in_started {"via":"app_menu"})", R"(auth.sign_in_cancelled {"via":"app_menu"})"}},
      {"an error with a blank message",
       {{"lines", {{{"type", "error"}, {"code", "EXCHANGE_FAILED"}, {"message", " \n "}}}}},
       "-",
       kDefault,
       {R"(auth.sign_in_started {"via":"app_menu"})", R"(auth.sign_in_failed {"error_code":"rejected","via":"app_menu"})"}},
      {"exit 0 without a record",
       {{"lines", {kAuthorize, kWaiting}}, {"exit", 0}},
       "-",
       kDefault,
       {R"(auth.sign_in_started {"via":"app_menu"})", R"(auth.sign_in_failed {"error_code":"unknown","via":"app_menu"})"}},
      {"the tool fails with its error answer",
       {{"error", {{"code", "NETWORK_UNREACHABLE"}, {"message", "No network."}}}},
       "-",
       "No network.",
       {R"(auth.sign_in_started {"via":"app_menu"})", R"(auth.sign_in_failed {"error_code":"network","via":"app_menu"})"}},
      {"the time limit passes",
       hanging_login(),
       "-",
       kDefault,
       {R"(auth.sign_in_started {"via":"app_menu"})", R"(auth.sign_in_failed {"error_code":"timeout","via":"app_menu"})"},
       3s},
      {"no tool yet",
       nullptr,
       "-",
       "The tessmerel command-line tool is not ready yet.",
       {R"(auth.sign_in_started {"via":"app_menu"})", R"(auth.sign_in_failed {"error_code":"not_found","via":"app_menu"})"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    make();
    std::filesystem::remove(dir / "calls.jsonl");
    if (c.login.is_null())
      state->cli_handle.write()->reset();
    else
      scenario({{"login", c.login}});
    drive(run_sign_in(state, std::nullopt, std::nullopt, SignInVia::AppMenu, env(c.limit)));
    EXPECT_EQ(landed(), c.landed);
    // The page is read only when an error is expected, because signing_in_page() itself fails the
    // test once main has moved on to the workbench.
    if (c.error) { EXPECT_EQ(signing_in_page().error, c.error); }
    EXPECT_EQ(usage_lines(), c.events);
    EXPECT_FALSE(pending());
    // A sign-in that ended with the tool asks for the new account list before main moves.
    EXPECT_EQ(calls_of("whoami").size(), c.landed == "-" ? 0u : 1u);
    if (c.login.is_null()) { EXPECT_TRUE(calls_of("login").empty()); }
  }
}

TEST_F(SignInTest, TheWordsCarryTheOrganisationAndTheScreen) {
  make();
  scenario({{"login", {{"lines", {signed_in("team_1")}}}}});
  drive(run_sign_in(state, std::string("team_1"), SignInIntent::Join, SignInVia::DeepLink, env()));
  drive(run_sign_in(state, std::nullopt, SignInIntent::Signup, SignInVia::Retry, env()));
  EXPECT_EQ(calls_of("login"), (std::vector<std::string>{"login --json --client desktop --organization team_1 --join",
                                                         "login --json --client desktop --signup"}));
  // The page's retry uses what was asked last.
  auto last = lock_shell_state(*state)->last_sign_in_request;
  // The second request replaces the first as a whole: team_1 is not carried over although the
  // later request named no organisation.
  EXPECT_EQ(last.organization, std::nullopt);
  EXPECT_EQ(last.intent, SignInIntent::Signup);
}

TEST_F(SignInTest, ASecondRequestWhilePendingOnlyShowsThePageAgain) {
  make();
  scenario({{"login", hanging_login()}});
  auto first = start(sign_in());
  const int pid = login_pid();
  // The process is logged before its first line has reached the state, so the address needs a wait
  // of its own. The hanging login keeps pending_sign_in filled, which makes the dereference valid.
  pump_until([&] { return lock_shell_state(*state)->pending_sign_in->authorize_url.has_value(); });
  EXPECT_EQ(signing_in_page().authorize_url, kAuthorize["url"]);

  // Meanwhile main went elsewhere; asking again shows the page with the known address.
  show_page(*state, OpenFolderView{});
  // This returns although the first login still hangs: the second request neither waits for it nor
  // starts another, and its organisation and origin leave no trace in the calls or events.
  drive(run_sign_in(state, std::string("other"), std::nullopt, SignInVia::DeepLink, env()));
  EXPECT_EQ(signing_in_page().authorize_url, kAuthorize["url"]);
  EXPECT_EQ(calls_of("login").size(), 1u);
  EXPECT_EQ(usage_lines(), (std::vector<std::string>{R"(auth.sign_in_started {"via":"app_menu"})"}));
  EXPECT_EQ(lock_shell_state(*state)->sign_in_attempts, 1u);

  drive(cancel_sign_in_task(state));
  finish(first);
  EXPECT_FALSE(alive(pid));
}

TEST_F(SignInTest, CancelAtEveryMomentLeavesNoLoginProcess) {
  struct Case {
    const char* name;
    json login;
    bool landing_check_first;
  } cases[] = {
      {"before the tool prints", {{"delay", 3600}}, false},
      {"while it waits for the browser", hanging_login(), false},
      {"after a landing check found nothing", hanging_login(), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    make();
    // pid_of() takes the first matching entry of the log, so an old log would yield the process of
    // the previous case.
    std::filesystem::remove(dir / "calls.jsonl");
    usage->with_state([](UsageRecorder::Inner& in) { in.queue.clear(); });
    scenario({{"login", c.login}});
    auto running = start(sign_in());
    const int pid = login_pid();
    // Shows that there was a process to end; otherwise its absence after the cancel would mean
    // nothing.
    ASSERT_TRUE(alive(pid));
    if (c.landing_check_first) {
      drive(check_sign_in_landed(state, false, env()));
      EXPECT_TRUE(pending());
    }
    drive(cancel_sign_in_task(state));
    finish(running);
    // Signal 0 also succeeds for a process that has exited but has not been reaped, so this
    // demands that the login was both ended and collected.
    EXPECT_FALSE(alive(pid));
    EXPECT_FALSE(pending());
    // A cancel by the user takes main to the local workbench, unlike a cancelled error from the
    // tool, which leaves it on the signing-in page.
    EXPECT_EQ(landed(), "/");
    EXPECT_EQ(usage_lines(), (std::vector<std::string>{R"(auth.sign_in_started {"via":"app_menu"})",
                                                       R"(auth.sign_in_cancelled {"via":"app_menu"})"}));
  }
}

// The flag set to true marks a focus check, which is throttled. With an ask at 0 s, checks at 0 s
// and 1.999 s are skipped and the one at 2 s asks again, making two calls. The two unthrottled
// checks then ask without the clock moving, making four.
TEST_F(SignInTest, FocusChecksWithinTwoSecondsAskOnceAndTheDoneLinkAlwaysAsks) {
  make();
  scenario({{"login", hanging_login()}});
  auto running = start(sign_in());
  login_pid();
  drive(check_sign_in_landed(state, true, env()));
  drive(check_sign_in_landed(state, true, env()));
  EXPECT_EQ(calls_of("whoami").size(), 1u);
  clock.advance(1999ms);
  drive(check_sign_in_landed(state, true, env()));
  EXPECT_EQ(calls_of("whoami").size(), 1u);
  clock.advance(1ms);
  drive(check_sign_in_landed(state, true, env()));
  EXPECT_EQ(calls_of("whoami").size(), 2u);
  drive(check_sign_in_landed(state, false, env()));
  drive(check_sign_in_landed(state, false, env()));
  EXPECT_EQ(calls_of("whoami").size(), 4u);
  EXPECT_TRUE(pending());
  drive(cancel_sign_in_task(state));
  finish(running);

  // Without a pending sign-in nothing is asked.
  drive(check_sign_in_landed(state, false, env()));
  EXPECT_EQ(calls_of("whoami").size(), 4u);
}

TEST_F(SignInTest, ALandingCheckFinishesOnlyWithANewOrganisationAndTheLateReportIsIgnored) {
  make();
  const Org acme{"org_acme", "Acme"}, beta{"org_beta", "Beta"};
  seed({acme});
  // The tool's list and the app's list start out equal, so Acme counts as known before either
  // sign-in begins.
  keep_sign_ins({known(acme)});
  // The tool reports long after the browser is done.
  const auto report = dir / "report-now";
  // The signed-in line is held back until the report file exists, which lets the test decide when
  // the tool reports.
  scenario({{"login", {{"lines", {kAuthorize, kWaiting, {{"line", signed_in("org_beta")}, {"waitFile", report.string()}}}}}}});

  // Asking for an organisation that is already signed in: seeing it is no landing.
  auto requested = start(run_sign_in(state, std::string("org_acme"), std::nullopt, SignInVia::DeepLink, env()));
  login_pid();
  drive(check_sign_in_landed(state, false, env()));
  EXPECT_TRUE(pending());
  drive(cancel_sign_in_task(state));
  finish(requested);

  std::filesystem::remove(dir / "calls.jsonl");
  usage->with_state([](UsageRecorder::Inner& in) { in.queue.clear(); });
  LogCapture auth(log_auth());
  auto running = start(sign_in());
  login_pid();
  drive(check_sign_in_landed(state, false, env()));
  EXPECT_TRUE(pending()) << "nothing new yet";
  // Beta is missing from the list kept before this sign-in, so the next check takes it as the
  // landing and main goes to its address, not to Acme's.
  seed({beta, acme});  // the browser finished
  drive(check_sign_in_landed(state, false, env()));
  EXPECT_FALSE(pending());
  EXPECT_EQ(landed(), "/o/org_beta");
  // Creating the file releases the held line; the temporary stream closes at the end of the
  // statement.
  std::ofstream(report).put('\n');
  finish(running);  // the tool's own report comes later and finds nothing to finish
  EXPECT_EQ(landed(), "/o/org_beta");
  // One completed event in all: the landing check sent it, and the late report adds no second.
  EXPECT_EQ(usage_lines(), (std::vector<std::string>{R"(auth.sign_in_started {"via":"app_menu"})",
                                                     R"(auth.sign_in_completed {"duration_s":0,"via":"app_menu"})"}));
  const auto lines = auth.lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "info signed in (seen before the CLI reported it)"), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "info a sign-in that already ended reported back; ignored"),
            lines.end());
}

TEST(SignInText, FailureTextIsTrimmedOrTheDefault) {
  // The no-break space is more than one byte in UTF-8, so trimming has to recognise it as a
  // character and not test single bytes for blanks.
  EXPECT_EQ(describe_sign_in_failure(std::string("\u00a0 Try again later.\n")), "Try again later.");
  EXPECT_EQ(describe_sign_in_failure(std::string(" \t")), kDefault);
  EXPECT_EQ(describe_sign_in_failure(std::nullopt), kDefault);
}

}  // namespace
}  // namespace tessmerel::testing
