// Signing out: whom a request means, the confirmation, the tool's logout, where `main` goes,
// and the hosted workspace's cookies once no sign-in is left.
#include "shell/accounts/sign_out.h"

#include "accounts_fixture.h"
#include "shell/core/log_targets.h"

namespace tessmerel::testing {
namespace {

using nlohmann::json;
using Strings = std::vector<std::string>;

const Org kAcme{"org_acme", "Acme"}, kBeta{"org_beta", "Beta"};
// A sign-in without an organisation id: the words for the tool then carry no `--organization`,
// just `logout --json`.
const KnownSignIn kFallback{"your organisation", "ada@example.com", std::nullopt};

platform::Cookie cookie(std::string name, std::string domain, std::string path) {
  platform::Cookie c;
  c.name = std::move(name);
  // The value is the same for every cookie, as the checks go by name or by domain.
  c.value = "1";
  c.domain = std::move(domain);
  c.path = std::move(path);
  return c;
}

class SignOutTest : public AccountsTest {
 protected:
  // Also called by hand at the head of each table case, to put back the hosted origin and the
  // cookies an earlier case may have removed.
  void SetUp() override {
    make();
    dialogs->auto_close_messages(true);
    state->nav_state.write()->hosted_origin = parse_url("https://app.tessmerel.test");
    // Three of the five would be sent to app.tessmerel.test: `root`, `ws` (whatever its path) and
    // `parent`, through its leading dot. `elsewhere` and `workbench` belong to other hosts and
    // must outlive every sign-out.
    for (auto& c : {cookie("root", "app.tessmerel.test", "/"), cookie("ws", "app.tessmerel.test", "/workspace"),
                    cookie("parent", ".tessmerel.test", "/"), cookie("elsewhere", "other.test", "/"),
                    cookie("workbench", "127.0.0.1", "/")})
      app.add_cookie(c);
  }

 public:
  // Public because the tables' lambdas call it through a `SignOutTest&`: a TEST_F body is a
  // derived class and may reach protected members only through its own type. It changes the shell
  // state alone and does not navigate the window.
  void show_hosted(std::optional<std::string> org) {
    auto core = lock_shell_state(*state);
    core->main_space = MainSpace::HostedWorkspace;
    core->hosted_org = std::move(org);
  }
  void show_local(std::string path) {
    auto core = lock_shell_state(*state);
    core->main_space = MainSpace::LocalWorkbench;
    core->local_path = std::move(path);
  }
 protected:
  // Sorted, so the expected lists must be written in alphabetical order and do not depend on the
  // order in which the app keeps its cookies.
  Strings cookie_names() {
    Strings out;
    for (auto& c : app.cookies()) out.push_back(c.name);
    std::sort(out.begin(), out.end());
    return out;
  }
  // Takes confirmations and messages alike, in the order shown, so an unexpected error message
  // makes a list of titles differ too.
  Strings dialog_titles() {
    Strings out;
    for (auto& d : dialogs->shown()) out.push_back(d.title);
    return out;
  }
};

TEST_F(SignOutTest, TargetsSignInsAndWhatMainShowsDecideTheDialogTheWordsTheWayAndTheCookies) {
  const Strings all_cookies{"elsewhere", "parent", "root", "workbench", "ws"};
  // What is left once the hosted workspace's cookies have gone.
  const Strings others{"elsewhere", "workbench"};
  struct Case {
    const char* name;
    SignOutTarget target;
    // Lets `Current` mean the organisation `main` shows: with `/o/org_beta/projects` on show it
    // asks about Beta. Without it, two sign-ins lead to a notice and no dialog, while a single one
    // is taken as meant.
    bool use_current;
    std::vector<KnownSignIn> sign_ins;
    // Sets what `main` shows; it runs after the sign-ins are in place and before the request.
    std::function<void(SignOutTest&)> main;
    Strings dialogs;      // titles
    Strings logout;       // the tool's words
    std::string landed;   // "-": main stays where it was
    Strings cookies_left;
    Strings started;      // notices
  } cases[] = {
      {"another organisation while the hosted one stays", {SignOutTarget::Organization{"org_beta"}}, false,
       {known(kAcme), known(kBeta)}, [](SignOutTest& t) { t.show_hosted("org_acme"); },
       {"Sign out of Beta"}, {"logout --json --organization org_beta"}, "-", all_cookies, {}},
      {"the organisation on show, another stays", {SignOutTarget::Organization{"org_acme"}}, false,
       {known(kAcme), known(kBeta)}, [](SignOutTest& t) { t.show_hosted("org_acme"); },
       {"Sign out of Acme"}, {"logout --json --organization org_acme"}, "/o/org_acme", all_cookies, {}},
      {"all of them", {SignOutTarget::All{}}, false, {known(kAcme), known(kBeta)},
       [](SignOutTest& t) { t.show_hosted("org_acme"); },
       {"Sign out of all organisations"}, {"logout --json --all"}, "/", others, {}},
      {"the last one while the local workbench shows", {SignOutTarget::Organization{"org_acme"}}, false,
       {known(kAcme)}, [](SignOutTest& t) { t.show_local("/o/org_acme"); },
       {"Sign out of Acme"}, {"logout --json --organization org_acme"}, "-", others, {}},
      {"the current one, asked from the page", {SignOutTarget::Current{}}, true, {known(kAcme), known(kBeta)},
       [](SignOutTest& t) { t.show_local("/o/org_beta/projects"); },
       {"Sign out of Beta"}, {"logout --json --organization org_beta"}, "-", all_cookies, {}},
      {"the current one from outside, with two sign-ins", {SignOutTarget::Current{}}, false,
       {known(kAcme), known(kBeta)}, [](SignOutTest& t) { t.show_local("/o/org_beta"); },
       {}, {}, "-", all_cookies, {"notice:Choose the organisation in Tessmerel › Sign Out."}},
      {"an organisation without a sign-in", {SignOutTarget::Organization{"org_gone"}}, false, {known(kAcme)},
       [](SignOutTest& t) { t.show_hosted("org_acme"); }, {}, {}, "-", all_cookies, {}},
      {"the sign-in without an organisation id", {SignOutTarget::Current{}}, false, {kFallback},
       [](SignOutTest& t) { t.show_hosted(std::nullopt); },
       {"Sign out of your organisation"}, {"logout --json"}, "/", others, {}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The framework has already run SetUp once before this body; this further call gives the case
    // its own starting point.
    SetUp();
    // The checks below compare complete lists of calls, so the calls of the previous case must go
    // first. Removing a file that does not exist is no error.
    std::filesystem::remove(dir / "calls.jsonl");
    dialogs->auto_confirm(true);
    keep_sign_ins(c.sign_ins);
    seed({kAcme, kBeta});
    c.main(*this);
    // A copy, since the window's own `url` may change during the sign-out.
    const std::string url_before = app.window("main")->url;
    drive(run_sign_out(state, c.target, c.use_current, SignOutVia::AppMenu));
    // One dialog each time; SetUp made a fresh list of them.
    Strings titles = dialog_titles();
    EXPECT_EQ(titles, c.dialogs);
    EXPECT_EQ(calls_of("logout"), c.logout);
    if (c.landed == "-") {
      EXPECT_EQ(app.window("main")->url, url_before);
    } else {
      EXPECT_EQ(landed(), c.landed);
    }
    EXPECT_EQ(cookie_names(), c.cookies_left);
    Strings notices;
    // `rfind` with position 0 can match at the very start only, so this is a prefix test; other
    // things started are ignored.
    for (auto& e : started->take())
      if (e.rfind("notice:", 0) == 0) notices.push_back(e);
    EXPECT_EQ(notices, c.started);
    // A sign-out that ran ends with a fresh account list.
    EXPECT_EQ(calls_of("whoami").size(), c.logout.empty() ? 0u : 1u);
    // The new object has to go into both the fixture and the app's services: otherwise the test
    // would read one list while the app writes to another.
    dialogs = std::make_shared<platform::HeadlessDialogs>();
    app.services().dialogs = dialogs;
    dialogs->auto_close_messages(true);
  }
}

TEST_F(SignOutTest, TheConfirmationNamesTheOrganisationAndCancelChangesNothing) {
  keep_sign_ins({known(kAcme)});
  seed({kAcme});
  dialogs->auto_confirm(false);
  // Declined: the dialog is all that happens. The tool is not called at all, not even for a fresh
  // account list, and no usage line is written.
  drive(run_sign_out(state, {SignOutTarget::Organization{"org_acme"}}, false, SignOutVia::AppMenu));
  ASSERT_EQ(dialogs->shown().size(), 1u);
  const auto& asked = dialogs->shown()[0];
  EXPECT_EQ(asked.kind, platform::HeadlessDialogs::Kind::Confirm);
  EXPECT_EQ(asked.text,
            "Sign out of Acme on this computer? Acme’s projects stay listed under Acme, signed out. Your local files "
            "are not touched.");
  EXPECT_EQ(asked.confirm_label, "Sign Out");
  EXPECT_EQ(asked.parent, std::optional<std::string>("main"));
  EXPECT_TRUE(calls().empty());
  EXPECT_EQ(cookie_names().size(), 5u);
  EXPECT_TRUE(usage_lines().empty());

  // The same dialogs object goes on, so the second confirmation is at index 1, and the single
  // usage line at the end also proves that the cancelled request left none.
  dialogs->auto_confirm(true);
  drive(run_sign_out(state, {SignOutTarget::All{}}, false, SignOutVia::DeepLink));
  EXPECT_EQ(dialogs->shown()[1].text,
            "Sign out of every organisation on this computer? Their projects stay listed under them, signed out. Your "
            "local files are not touched.");
  EXPECT_EQ(usage_lines(), (Strings{R"(auth.signed_out {"via":"deep_link"})"}));
}

TEST_F(SignOutTest, ASignOutTheServerWasNotToldOfStillSignsOut) {
  keep_sign_ins({known(kAcme), known(kBeta)});
  seed({kAcme, kBeta});
  dialogs->auto_confirm(true);
  scenario({{"logout", {{"default", true}, {"patch", {{"remoteRevoked", false}}}}}});
  LogCapture auth(log_auth());
  drive(run_sign_out(state, {SignOutTarget::Organization{"org_beta"}}, false, SignOutVia::HostLink));
  const auto lines = auth.lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "warning signed out locally; the server was not told (offline?)"),
            lines.end());
  EXPECT_EQ(lock_shell_state(*state)->sign_ins, (std::vector<KnownSignIn>{known(kAcme)}));
  EXPECT_EQ(usage_lines(), (Strings{R"(auth.signed_out {"via":"host_link"})"}));
}

// The tool ran and read well but removed nothing. While the sign-in is still there the user
// learns that the sign-out did not happen and `main`, the cookies and the usage stay as they
// were; when it was already gone (signed out elsewhere, or a second confirmation of the same
// sign-out) the fresh account list is all that changes.
TEST_F(SignOutTest, AToolThatSignedNothingOutIsNotTakenForASignOut) {
  struct Case {
    const char* name;
    SignOutTarget target;
    std::vector<Org> tool_holds;  // the tool's sign-ins before the logout
    json logout;                  // null: the stand-in's own answer
    Strings messages;             // texts of the message dialogs
    // The app's list after the fresh read. It starts as Acme and Beta in every case and ends as
    // what the tool holds: in the first case that is Acme alone, so Beta drops out although the
    // logout removed nothing.
    std::vector<KnownSignIn> after;
  } cases[] = {
      {"one organisation the tool kept", {SignOutTarget::Organization{"org_acme"}}, {kAcme},
       {{"answer", {{"signedOut", false}, {"remoteRevoked", false}}}},
       {"The tessmerel command-line tool did not sign out of Acme."}, {known(kAcme)}},
      {"every organisation, the tool kept them", {SignOutTarget::All{}}, {kAcme, kBeta},
       {{"answer", {{"signedOut", false}}}}, {"The tessmerel command-line tool did not sign out."},
       {known(kAcme), known(kBeta)}},
      {"an organisation already signed out elsewhere", {SignOutTarget::Organization{"org_acme"}}, {kBeta}, nullptr,
       {}, {known(kBeta)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    std::filesystem::remove(dir / "calls.jsonl");
    dialogs = std::make_shared<platform::HeadlessDialogs>();
    app.services().dialogs = dialogs;
    dialogs->auto_confirm(true);
    dialogs->auto_close_messages(true);
    // Usage still queued from before would break the check that this case records none.
    usage->with_state([](UsageRecorder::Inner& in) { in.queue.clear(); });
    keep_sign_ins({known(kAcme), known(kBeta)});
    seed(c.tool_holds);
    scenario(c.logout.is_null() ? json::object() : json{{"logout", c.logout}});
    show_hosted("org_acme");
    const std::string url_before = app.window("main")->url;
    drive(run_sign_out(state, c.target, false, SignOutVia::AppMenu));
    Strings messages;
    for (auto& d : dialogs->shown()) {
      // The confirmation comes first in every case; only the messages after it are compared.
      if (d.kind != platform::HeadlessDialogs::Kind::Message) continue;
      EXPECT_EQ(d.title, "Couldn’t sign out");
      messages.push_back(d.text);
    }
    EXPECT_EQ(messages, c.messages);
    EXPECT_TRUE(usage_lines().empty());
    EXPECT_EQ(app.window("main")->url, url_before);
    EXPECT_EQ(cookie_names(), (Strings{"elsewhere", "parent", "root", "workbench", "ws"}));
    EXPECT_EQ(lock_shell_state(*state)->sign_ins, c.after);
    started->take();
  }
}

// Two requests for the same organisation each ask, as any two links in flight may; the one
// confirmed after the first sign-out finds nothing left and neither counts nor reports one.
TEST_F(SignOutTest, ASecondConfirmationOfTheSameSignOutChangesNothingMore) {
  keep_sign_ins({known(kAcme), known(kBeta)});
  seed({kAcme, kBeta});
  dialogs->auto_close_messages(true);
  // Started without waiting for its end, as nothing answers the confirmation yet. Waiting for one
  // pending dialog before the second request fixes the order of the two.
  auto first = start(run_sign_out(state, {SignOutTarget::Organization{"org_acme"}}, false, SignOutVia::DeepLink));
  pump_until([&] { return dialogs->pending().size() == 1; });
  auto second = start(run_sign_out(state, {SignOutTarget::Organization{"org_acme"}}, false, SignOutVia::DeepLink));
  pump_until([&] { return dialogs->pending().size() == 2; });
  // One answer must release the first request, because `finish(first)` waits for it while the
  // second dialog is still open.
  ASSERT_TRUE(dialogs->answer_confirm(true));
  finish(first);
  ASSERT_TRUE(dialogs->answer_confirm(true));
  finish(second);
  // The second request still runs the tool; it is the tool's answer that shows nothing was left,
  // so the usage is counted once.
  EXPECT_EQ(calls_of("logout"),
            (Strings{"logout --json --organization org_acme", "logout --json --organization org_acme"}));
  EXPECT_EQ(usage_lines(), (Strings{R"(auth.signed_out {"via":"deep_link"})"}));
  EXPECT_EQ(dialog_titles(), (Strings{"Sign out of Acme", "Sign out of Acme"}));
  EXPECT_EQ(lock_shell_state(*state)->sign_ins, (std::vector<KnownSignIn>{known(kBeta)}));
}

TEST_F(SignOutTest, FailuresAreShownInTheMessageDialogAndNothingElseHappens) {
  struct Case {
    const char* name;
    json logout;  // null: no tool known
    std::string contains;
  } cases[] = {
      {"no tool yet", nullptr, "The tessmerel command-line tool is not ready yet."},
      {"the tool fails", {{"error", {{"code", "NETWORK"}, {"message", "No network."}}}}, "No network."},
      {"an answer that does not read", {{"answer", {{"remoteRevoked", true}}}}, "signedOut"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    dialogs = std::make_shared<platform::HeadlessDialogs>();
    app.services().dialogs = dialogs;
    dialogs->auto_confirm(true);
    dialogs->auto_close_messages(true);
    keep_sign_ins({known(kAcme)});
    seed({kAcme});
    // A null `logout` takes the tool's handle away instead of scripting an answer.
    if (c.logout.is_null())
      state->cli_handle.write()->reset();
    else
      scenario({{"logout", c.logout}});
    usage->with_state([](UsageRecorder::Inner& in) { in.queue.clear(); });
    drive(run_sign_out(state, {SignOutTarget::All{}}, false, SignOutVia::AppMenu));
    // The confirmation, then the message. An ASSERT, since the lines below index the second entry.
    ASSERT_EQ(dialogs->shown().size(), 2u);
    EXPECT_EQ(dialogs->shown()[1].kind, platform::HeadlessDialogs::Kind::Message);
    EXPECT_EQ(dialogs->shown()[1].title, "Couldn’t sign out");
    EXPECT_NE(dialogs->shown()[1].text.find(c.contains), std::string::npos) << dialogs->shown()[1].text;
    EXPECT_TRUE(usage_lines().empty());
    EXPECT_EQ(cookie_names().size(), 5u);
  }
}

TEST(SignOutCookies, ACookieGoesWhenItIsSentToTheHostWhateverItsPath) {
  struct Case {
    const char* domain;
    bool matches;
  } cases[] = {
      {"app.tessmerel.test", true},  {"APP.Tessmerel.test", true}, {".app.tessmerel.test", true},
      {".tessmerel.test", true},     {"tessmerel.test", false},    {"other.app.tessmerel.test", false},
      {"pp.tessmerel.test", false},  {".test.", false},            {"", false},
  };
  // Case is ignored and a leading dot admits subdomains: `.tessmerel.test` covers the host,
  // `tessmerel.test` without the dot does not. `pp.tessmerel.test` is a plain text suffix of the
  // host and must not match.
  for (const auto& c : cases)
    EXPECT_EQ(cookie_matches_host(cookie("x", c.domain, "/deep/path"), "app.tessmerel.test"), c.matches) << c.domain;
}

}  // namespace
}  // namespace tessmerel::testing
