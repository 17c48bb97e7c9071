// The account refresh: whoami read leniently, the throttle, the kept list and the navigation
// flag, the account items of the menu, the signed-out notice, and overlapping refreshes.
#include "shell/accounts/account_refresh.h"

#include "accounts_fixture.h"
#include "shell/accounts/account_menu.h"
#include "shell/core/log_targets.h"

namespace tessmerel::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using Strings = std::vector<std::string>;

const Org kAcme{"org_acme", "Acme"}, kBeta{"org_beta", "Beta", "bo@example.com"}, kGamma{"org_gamma", "Gamma"};

class AccountRefreshTest : public AccountsTest {
 protected:
  void SetUp() override { make(); }
  // Runs one refresh to its end and returns its result. The environment carries the manual clock,
  // so the throttle moves only when a test advances it, however long the tool takes.
  AccountRefreshResult refresh(bool force) {
    AccountsEnv env;
    env.clock = &clock;
    AccountRefreshResult out{};
    // State, flag and environment come in as parameters because a coroutine keeps those in its own
    // frame, while captures would stay behind in the lambda object. The result leaves through a
    // pointer, so its target must outlive the task.
    auto run = [](std::shared_ptr<ShellState> s, bool f, AccountsEnv e, AccountRefreshResult* r) -> runtime::Task<void> {
      *r = co_await refresh_account(std::move(s), f, e);
    };
    drive(run(state, force, env, &out));
    return out;
  }
  std::vector<KnownSignIn> kept() { return lock_shell_state(*state)->sign_ins; }
  bool nav_signed_in() { return state->nav_state.read()->signed_in; }
};

// The window counts from the last time the tool was asked, and its end is exclusive: after an ask
// at 0 s, refreshes at 1 s and 2.999 s do without the tool, and the one at 3 s asks again.
// Refreshes answered in between do not prolong it.
TEST_F(AccountRefreshTest, UnforcedRefreshesWithinThreeSecondsAnswerFromTheKeptList) {
  seed({kAcme});
  EXPECT_EQ(refresh(false), AccountRefreshResult::SignedIn);
  clock.advance(1s);
  // The tool would now report nobody signed in, so a SignedIn after this can only come from what
  // the app kept.
  seed({});
  EXPECT_EQ(refresh(false), AccountRefreshResult::SignedIn) << "the kept list answers";
  clock.advance(1999ms);
  EXPECT_EQ(refresh(false), AccountRefreshResult::SignedIn);
  EXPECT_EQ(calls_of("whoami").size(), 1u);
  clock.advance(1ms);
  EXPECT_EQ(refresh(false), AccountRefreshResult::NotSignedIn);
  // Forced refreshes ignore the window: the clock stands still, yet both ask. With the asks at 0 s
  // and 3 s that makes four whoami calls.
  EXPECT_EQ(refresh(true), AccountRefreshResult::NotSignedIn);
  EXPECT_EQ(refresh(true), AccountRefreshResult::NotSignedIn);
  EXPECT_EQ(calls_of("whoami").size(), 4u);

  // A failing tool is asked no more often.
  scenario({{"whoami", {{"exit", 1}, {"stderr", "boom\n"}}}});
  clock.advance(3s);
  // The failed ask opens a new window all the same. The next refresh is therefore answered from
  // the kept list, empty by now, and gives NotSignedIn without a sixth call.
  EXPECT_EQ(refresh(false), AccountRefreshResult::NoAnswer);
  EXPECT_EQ(refresh(false), AccountRefreshResult::NotSignedIn);
  EXPECT_EQ(calls_of("whoami").size(), 5u);
}

TEST_F(AccountRefreshTest, AReadableAnswerCountsWhateverTheExitCodeAndNothingElseChangesAnything) {
  // In nlohmann's brace lists, a list of string-and-value pairs becomes an object and anything
  // else an array. The additional braces after "signIns" make it an array of one object; dropping
  // a pair would change the shape.
  const json answer = {{"signedIn", true},
                       {"signIns", {{{"account", {{"email", "ada@example.com"}}}, {"organization", {{"id", "org_acme"}, {"name", "Acme"}}}}}}};
  scenario({{"whoami", {{"answer", answer}, {"exit", 3}}}});
  EXPECT_EQ(refresh(true), AccountRefreshResult::SignedIn);
  EXPECT_EQ(kept(), (std::vector<KnownSignIn>{known(kAcme)}));
  EXPECT_TRUE(nav_signed_in());

  struct Case {
    const char* name;
    json step;
    std::string warning;
  } cases[] = {
      {"not JSON, exit 0", {{"raw", "hello\n"}}, "warning whoami: "},
      {"nothing, exit 0", {{"exit", 0}}, "warning whoami: "},
      {"a wrong type deep inside", {{"answer", {{"signedIn", true}, {"signIns", {{{"account", json::object()}, {"organization", {{"id", "x"}}}}}}}}}, "warning whoami: "},
      {"an error answer", {{"error", {{"code", "NETWORK"}, {"message", "No network."}}}}, "warning whoami: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    scenario({{"whoami", c.step}});
    LogCapture shell(log_shell());
    EXPECT_EQ(refresh(true), AccountRefreshResult::NoAnswer);
    ASSERT_EQ(shell.lines().size(), 1u);
    EXPECT_EQ(shell.lines()[0].rfind(c.warning, 0), 0u) << shell.lines()[0];
    // The list still stems from the readable answer before the loop, so a case that touched it
    // would show here.
    EXPECT_EQ(kept(), (std::vector<KnownSignIn>{known(kAcme)}));
    EXPECT_TRUE(nav_signed_in());
    // Index 4 is the first account entry: About, a separator, Check for Updates and another
    // separator come before it.
    EXPECT_EQ(first_submenu()[4], "[Signed in to Acme as ada@example.com]");
  }

  // No tool known yet: no answer, no run, no log line.
  state->cli_handle.write()->reset();
  // The refreshes above have already logged whoami runs; with that log in place calls() could not
  // be empty.
  std::filesystem::remove(dir / "calls.jsonl");
  LogCapture shell(log_shell());
  EXPECT_EQ(refresh(true), AccountRefreshResult::NoAnswer);
  EXPECT_TRUE(calls().empty());
  EXPECT_TRUE(shell.lines().empty());
}

TEST(AccountLists, WhoamiAnswersBecomeSignIns) {
  auto read = [](const char* text) { return sign_ins_from_whoami(*cli::read_whoami(text)); };
  struct Case {
    const char* name;
    const char* whoami;
    // Each entry is the name to show, the e-mail and the organisation id. A blank name, a no-break
    // space included, gives way to the id, so t1 is shown as "t1"; a missing e-mail becomes an
    // empty string. Answers without a sign-in list leave the id unset even when the organisation
    // has one: org_7 serves as the name only.
    std::vector<KnownSignIn> expected;
  } cases[] = {
      {"signed out", R"({"signedIn": false})", {}},
      {"one entry per sign-in, in order",
       R"({"signedIn": true, "signIns": [
            {"account": {"email": "a@x"}, "organization": {"id": "t2", "name": "Team 2"}},
            {"account": {"name": "Ada"}, "organization": {"id": "t1", "name": "  "}}]})",
       {{"Team 2", "a@x", "t2"}, {"t1", "", "t1"}}},
      {"signed in without a list or an organisation", R"({"signedIn": true})", {{"your organisation", "", std::nullopt}}},
      {"signed in without a list", R"({"signedIn": true, "account": {"email": "a@x"}, "organization": {"name": "Acme"}})",
       {{"Acme", "a@x", std::nullopt}}},
      {"a blank organisation name falls back to its id",
       R"({"signedIn": true, "organization": {"id": "org_7", "name": "\u00a0"}})", {{"org_7", "", std::nullopt}}},
      {"a blank name without id", R"({"signedIn": true, "organization": {"name": " "}})",
       {{"your organisation", "", std::nullopt}}},
  };
  for (const auto& c : cases) EXPECT_EQ(read(c.whoami), c.expected) << c.name;
}

// The shape depends on the number of entries: none offers only signing in, one gets a direct
// sign-out item, and three move signing out into a submenu that ends with an item for all of them.
TEST(AccountLists, TheMenuModelByNumberOfSignIns) {
  using M = AccountMenuItem;
  // Two awkward entries: the empty e-mail leaves a line that ends in "as " with its trailing
  // space, and the name with angle brackets must reach the menu texts unescaped.
  const KnownSignIn a{"Acme", "ada@example.com", "org_acme"}, b{"Beta", "", "org_beta"}, c{"<b>team_1</b>", "c@x", "team_1"};
  // Without an organisation id the sign-out item keeps its prefix and nothing follows the colon,
  // so its id is just "sign-out:".
  const KnownSignIn fallback{"your organisation", "ada@example.com", std::nullopt};
  struct Case {
    const char* name;
    std::vector<KnownSignIn> list;
    std::vector<M> expected;
  } cases[] = {
      {"none", {}, {M::line("Not signed in"), M::item("auth", "Sign In…")}},
      {"one",
       {a},
       {M::line("Signed in to Acme as ada@example.com"), M::item("auth", "Add an Organisation…"),
        M::item("sign-out:org_acme", "Sign Out of Acme…")}},
      {"the fallback entry",
       {fallback},
       {M::line("Signed in to your organisation as ada@example.com"), M::item("auth", "Add an Organisation…"),
        M::item("sign-out:", "Sign Out of your organisation…")}},
      {"three",
       {a, b, c},
       {M::line("Signed in to Acme as ada@example.com"), M::line("Signed in to Beta as "),
        M::line("Signed in to <b>team_1</b> as c@x"), M::item("auth", "Add an Organisation…"),
        M::submenu("Sign Out", {M::item("sign-out:org_acme", "Acme…"), M::item("sign-out:org_beta", "Beta…"),
                                M::item("sign-out:team_1", "<b>team_1</b>…"), M::separator(),
                                M::item("sign-out-all", "All Organisations…")})}},
  };
  for (const auto& k : cases) EXPECT_EQ(build_account_menu_model(k.list), k.expected) << k.name;
}

// A tool that lists one organisation twice (two accounts, say): each is a line, but one
// sign-out signs the organisation out, so it gets one item; two items of one id would make
// the menu refuse the submenu and leave no way to sign out.
TEST_F(AccountRefreshTest, AnOrganisationListedTwiceGetsOneSignOutItem) {
  seed({kAcme, {"org_acme", "Acme", "bob@example.com"}, kBeta});
  ASSERT_EQ(refresh(true), AccountRefreshResult::SignedIn);
  EXPECT_EQ(first_submenu(),
            (Strings{"About Tessmerel", "---", "Check for Updates…", "---", "[Signed in to Acme as ada@example.com]",
                     "[Signed in to Acme as bob@example.com]", "[Signed in to Beta as bo@example.com]",
                     "Add an Organisation…", "Sign Out", "---", "[Install ‘tessmerel’ Command…]", "Connection",
                     "Settings…", "---", "Quit Tessmerel"}));
  // The account entries start at index 4: three lines, then the Add item at 7 and the Sign Out
  // submenu at 8, whose own id leads to its items.
  const auto sign_out = *menus->items(menus->items(kAppSubmenuId)->at(8).id);
  Strings ids;
  for (auto& i : sign_out) ids.push_back(i.kind == platform::MenuItemKind::Separator ? "---" : i.id);
  EXPECT_EQ(ids, (Strings{"sign-out:org_acme", "sign-out:org_beta", "---", "sign-out-all"}));

  // Only that organisation, twice: its one item in the submenu.
  seed({kAcme, {"org_acme", "Acme", "bob@example.com"}});
  ASSERT_EQ(refresh(true), AccountRefreshResult::SignedIn);
  EXPECT_TRUE(menus->item("sign-out:org_acme"));
  EXPECT_FALSE(menus->item("sign-out:org_beta"));
}

TEST_F(AccountRefreshTest, TheAccountItemsFollowTheListAndNothingElseOfTheMenuMoves) {
  // Taken from the menu as make() built it, before the first refresh; the end of the test demands
  // exactly these texts again once everyone is signed out.
  const Strings before = first_submenu();
  EXPECT_EQ(before, (Strings{"About Tessmerel", "---", "Check for Updates…", "---", "[Not signed in]", "Sign In…", "---",
                             "[Install ‘tessmerel’ Command…]", "Connection", "Settings…", "---", "Quit Tessmerel"}));
  seed({kAcme, kBeta, kGamma});
  EXPECT_EQ(refresh(true), AccountRefreshResult::SignedIn);
  EXPECT_EQ(first_submenu(),
            (Strings{"About Tessmerel", "---", "Check for Updates…", "---", "[Signed in to Acme as ada@example.com]",
                     "[Signed in to Beta as bo@example.com]", "[Signed in to Gamma as ada@example.com]",
                     "Add an Organisation…", "Sign Out", "---", "[Install ‘tessmerel’ Command…]", "Connection",
                     "Settings…", "---", "Quit Tessmerel"}));
  auto sign_out = *menus->items(menus->items(kAppSubmenuId)->at(8).id);
  Strings ids;
  for (auto& i : sign_out) ids.push_back(i.kind == platform::MenuItemKind::Separator ? "---" : i.id);
  EXPECT_EQ(ids, (Strings{"sign-out:org_acme", "sign-out:org_beta", "sign-out:org_gamma", "---", "sign-out-all"}));
  // Lines and the submenu carry ids of their own that no menu action answers to.
  auto items = *menus->items(kAppSubmenuId);
  // Indexes 4 to 8 are the three lines, the Add item and the Sign Out submenu. The Add item is
  // skipped because its id, "auth", does name an action.
  for (std::size_t i = 4; i <= 8; ++i) {
    if (items[i].id != "auth") {
      EXPECT_EQ(items[i].id.rfind("#", 0), 0u) << items[i].text;
    }
  }

  seed({});
  EXPECT_EQ(refresh(true), AccountRefreshResult::NotSignedIn);
  EXPECT_EQ(first_submenu(), before);
  EXPECT_FALSE(nav_signed_in());
}

// A refresh of the same organisations renames the items in place (an open menu keeps them);
// another organisation in the same place replaces them, so no item keeps a stale action.
TEST_F(AccountRefreshTest, TheSameOrganisationsAgainChangeOnlyTextsInPlace) {
  auto placed = [&] { return *state->menu_handles()->account_items.lock(); };
  // With two organisations the submenu sits at index 7, one earlier than with three. Id and text
  // are joined so that one comparison covers both what an item does and what it says.
  auto sign_out_items = [&] {
    Strings out;
    const auto items = *menus->items(menus->items(kAppSubmenuId)->at(7).id);
    for (auto& i : items) out.push_back(i.id + "=" + i.text);
    return out;
  };
  seed({kAcme, kBeta});
  ASSERT_EQ(refresh(true), AccountRefreshResult::SignedIn);
  const Strings ids = placed();
  // Two lines, the Add item and the Sign Out submenu; the items inside the submenu are not counted
  // here.
  ASSERT_EQ(ids.size(), 4u);

  seed({kAcme, kBeta});
  ASSERT_EQ(refresh(true), AccountRefreshResult::SignedIn);
  EXPECT_EQ(placed(), ids);

  // The id stays org_beta while the name changes, so the entries count as the same ones: the
  // placed ids hold, and both the line and the sign-out item take the new text.
  seed({kAcme, {"org_beta", "Beta Two", "bo@example.com"}});
  ASSERT_EQ(refresh(true), AccountRefreshResult::SignedIn);
  EXPECT_EQ(placed(), ids);
  EXPECT_EQ(first_submenu()[5], "[Signed in to Beta Two as bo@example.com]");
  EXPECT_EQ(sign_out_items()[1], "sign-out:org_beta=Beta Two…");

  seed({kAcme, kGamma});
  ASSERT_EQ(refresh(true), AccountRefreshResult::SignedIn);
  // There are two organisations as before, so the number of items cannot tell the difference; the
  // other organisation id has to lead to new items.
  EXPECT_NE(placed(), ids);
  EXPECT_EQ(first_submenu()[5], "[Signed in to Gamma as ada@example.com]");
  EXPECT_EQ(sign_out_items()[1], "sign-out:org_gamma=Gamma…");
  EXPECT_FALSE(menus->item("sign-out:org_beta"));
}

// A known organisation must be in the list before and missing after; without one, the list must go
// from something to empty. With org_x on show, a change from y alone to nothing gives no notice,
// because org_x was not there to be lost.
TEST(AccountNotices, ASignOutIsReportedOnlyWhileTheHostedWorkspaceOfThatOrganisationShows) {
  const KnownSignIn x{"Xeno", "", "org_x"}, y{"Yarrow", "", "org_y"};
  struct Case {
    const char* name;
    MainSpace space;
    std::optional<std::string> hosted;
    std::vector<KnownSignIn> before, after;
    std::optional<SignedOutNotice> expected;
  } cases[] = {
      {"the organisation on show went, others stay", MainSpace::HostedWorkspace, "org_x", {x, y}, {y},
       SignedOutNotice{"Xeno was signed out on this computer.", "org_x"}},
      {"another organisation went", MainSpace::HostedWorkspace, "org_x", {x, y}, {x}, std::nullopt},
      {"it was not signed in before either", MainSpace::HostedWorkspace, "org_x", {y}, {}, std::nullopt},
      {"every sign-in went, no organisation known", MainSpace::HostedWorkspace, std::nullopt, {x}, {},
       SignedOutNotice{"This computer was signed out.", std::nullopt}},
      {"nothing was signed in", MainSpace::HostedWorkspace, std::nullopt, {}, {}, std::nullopt},
      {"the same change on the local workbench", MainSpace::LocalWorkbench, "org_x", {x, y}, {y}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(signed_out_notice(c.space, c.hosted, c.before, c.after), c.expected) << c.name;
}

TEST_F(AccountRefreshTest, ALostSignInOfTheHostedOrganisationStartsItsNotice) {
  keep_sign_ins({known(kAcme), known(kBeta)});
  {
    // The inner block releases the state before the refresh, which has to store its new list in
    // that same state.
    auto core = lock_shell_state(*state);
    core->main_space = MainSpace::HostedWorkspace;
    core->hosted_org = "org_acme";
  }
  // Set by hand to see when a refresh clears it: it stays while another sign-in is left and is
  // dropped once the list is empty.
  state->nav_state.write()->hosted_login_retried = true;
  seed({kBeta});
  refresh(true);
  EXPECT_EQ(started->take(), (Strings{"signed out notice:Acme was signed out on this computer.|org_acme"}));
  EXPECT_TRUE(state->nav_state.read()->hosted_login_retried) << "still signed in elsewhere";
  seed({});
  refresh(true);
  // Before this refresh only Beta was kept, so losing it does not concern the Acme workspace on
  // show.
  EXPECT_TRUE(started->take().empty()) << "the organisation on show was not signed in any more";
  EXPECT_FALSE(state->nav_state.read()->hosted_login_retried);
}

TEST_F(AccountRefreshTest, AnOlderRefreshLandingLastNeverBringsBackItsList) {
  seed({kAcme});
  // The first whoami answers slowly with the organisation; a later one (after a sign-out)
  // answers at once without it.
  const json with_acme = {{"signedIn", true},
                          {"signIns", {{{"account", {{"email", "ada@example.com"}}}, {"organization", {{"id", "org_acme"}, {"name", "Acme"}}}}}}};
  json steps = json::array();
  // (Long enough that the later refresh, a whole tool run, lands first on a loaded machine.)
  steps.push_back(json{{"delay", 8}, {"answer", with_acme}});
  steps.push_back(json{{"answer", json{{"signedIn", false}}}});
  scenario({{"whoami", steps}});
  AccountsEnv env;
  env.clock = &clock;
  AccountRefreshResult slow{}, fast{};
  // The fixture's refresh() returns only after its task has ended, so two overlapping refreshes
  // need tasks started by hand.
  auto run = [](std::shared_ptr<ShellState> s, AccountsEnv e, AccountRefreshResult* r) -> runtime::Task<void> {
    *r = co_await refresh_account(std::move(s), true, e);
  };
  auto first = start(run(state, env, &slow));
  // Makes sure the first refresh has run the tool before the second starts; otherwise the second
  // could draw the slow step and the two would swap roles.
  ASSERT_TRUE(wait_for_call("whoami"));
  drive(run(state, env, &fast));
  EXPECT_EQ(fast, AccountRefreshResult::NotSignedIn);
  // The slow answer lists Acme, but a newer one has been stored meanwhile, so it is dropped and
  // the result comes from the kept list.
  finish(first);
  EXPECT_EQ(slow, AccountRefreshResult::NotSignedIn) << "answers from the newer list";
  EXPECT_TRUE(kept().empty());
  EXPECT_FALSE(nav_signed_in());
  EXPECT_EQ(first_submenu()[4], "[Not signed in]");
}

}  // namespace
}  // namespace tessmerel::testing
