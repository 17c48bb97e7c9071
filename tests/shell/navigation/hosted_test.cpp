/*
 * Tests how `main` gets into the hosted workspace: picking a sign-in, asking the tool for a web
 * link, loading that link, and what happens when one of these steps fails. The fixture cans the
 * tool's answer to `desktop web-link`. Each test then opens a link or navigates `main`, and checks
 * the tool's command lines, `main`'s address, the shell state and the noted notices. Much of the
 * work runs in tasks and on the window layer's queue, so the tests run pending work or wait before
 * they look at the address.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "shell/navigation/navigation_fixture.h"
#include "shell/core/sign_ins.h"

namespace tessmerel::testing {
namespace {

// The third field is the organisation that paths and `--organization` carry; the first is the name
// that notices show.
const KnownSignIn kAcme{"Acme", "ada@acme.test", "org_acme"};
const KnownSignIn kTeam1{"Team One", "ada@team1.test", "team1"};

// Keyed by the tool command it answers; a failing run has `error` in place of `answer`.
nlohmann::json web_link(const std::string& url) {
  return {{"desktop web-link", {{"answer", {{"url", url}, {"expiresAt", "2030-01-01T00:00:00Z"}}}}}};
}

class HostedTest : public NavigationTest {
 protected:
  void SetUp() override {
    // Must come first: it creates the `state` that the next line writes through.
    make_ready();
    *state->cli_handle.write() = standin_handle();
    scenario(web_link(std::string(kHosted) + "/cli/handoff?token=one-time-secret&next=%2Fworkspace"));
  }
  // Counts run over the whole test, so a second hand-off is seen as two lines, not one.
  std::vector<std::string> web_link_calls() {
    std::vector<std::string> out;
    for (auto& l : call_lines())
      if (l.rfind("desktop web-link", 0) == 0) out.push_back(l);
    return out;
  }
};

TEST_F(HostedTest, SignInChoice) {
  const std::vector<KnownSignIn> two = {kAcme, kTeam1};
  // The first argument is an organisation asked for outright, the second only a preference. An
  // outright request that matches nothing gives no sign-in, even if the preference would match. An
  // unmatched preference is ambiguous between two sign-ins, but is overridden when there is just
  // one.
  EXPECT_EQ(pick_sign_in(two, std::string("team1"), std::nullopt), PickResult{kTeam1});
  EXPECT_EQ(pick_sign_in(two, std::string("other"), std::string("team1")), PickResult{NoSignIn{}});
  EXPECT_EQ(pick_sign_in(two, std::nullopt, std::string("team1")), PickResult{kTeam1});
  EXPECT_EQ(pick_sign_in(two, std::nullopt, std::string("other")), PickResult{AmbiguousSignIn{}});
  EXPECT_EQ(pick_sign_in({kAcme}, std::nullopt, std::string("other")), PickResult{kAcme});
  EXPECT_EQ(pick_sign_in({}, std::nullopt, std::nullopt), PickResult{NoSignIn{}});
}

TEST_F(HostedTest, TheOrganisationSlugRunsToTheNextSlashOnly) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"/o/team_1/x", "team_1"},
      {"/o/team1", "team1"},
      {"/o/team1/", "team1"},
      // Only "/" ends the slug: a query or fragment right after it makes it no slug at all.
      {"/o/team1?page=a", std::nullopt},
      {"/o/team1#top", std::nullopt},
      {"/o/", std::nullopt},
      {"/o", std::nullopt},
      {"/o/-bad", std::nullopt},
      {"/x/team1", std::nullopt},
  };
  for (const auto& [path, slug] : cases) EXPECT_EQ(extract_org_slug(path), slug) << path;
}

TEST_F(HostedTest, TeamLinkHandsOffOnceAndLoadsOnlyInMain) {
  sign_in_to({kAcme, kTeam1});
  // With two sign-ins the link needs an organisation to choose by; the slug of this path, team1,
  // supplies it.
  lock_shell_state(*state)->local_path = "/o/team1/projects";
  LogCapture logs(log_shell());
  // From a page of This machine in team1: that organisation's sign-in; a refused path gives /workspace.
  drive(follow_deep_link(state, TeamLink{"/settings", std::nullopt}, LinkSource::LocalPage));
  EXPECT_EQ(web_link_calls(),
            std::vector<std::string>{"desktop web-link --next /workspace --organization team1 --json"});
  // The load of `main` waits on the window layer's queue until this runs.
  app.run_pending();
  EXPECT_EQ(main_address(), std::string(kHosted) + "/cli/handoff?token=one-time-secret&next=%2Fworkspace");
  {
    auto core = lock_shell_state(*state);
    EXPECT_EQ(core->main_space, MainSpace::HostedWorkspace);
    EXPECT_EQ(core->hosted_org, "team1");
    EXPECT_EQ(core->hosted_path, "/workspace");
  }
  // The hand-off link is a credential: never in the browser or the log.
  EXPECT_TRUE(opener->opened().empty());
  for (auto& l : logs.lines()) EXPECT_EQ(l.find("one-time-secret"), std::string::npos) << l;
  EXPECT_TRUE(usage_lines().empty());  // from a page: no call to action recorded
}

TEST_F(HostedTest, NoChoiceOfSignInIsANoticeWithoutAToolRun) {
  sign_in_to({kAcme, kTeam1});
  // "other" has no sign-in, which gives the first notice. The next call names no organisation
  // while two sign-ins exist, which is ambiguous and gives the second. `make_ready` sets only the
  // window's address to /o/team1, not `local_path`, so nothing settles the choice.
  drive(open_on_web(state, std::string("other"), std::nullopt, false));
  drive(open_on_web(state, std::nullopt, std::nullopt, false));
  EXPECT_EQ(started->take(), (std::vector<std::string>{"notice:Sign in to an organisation first: Tessmerel › Sign In…",
                                                       "notice:Open this from an organisation in the workbench."}));
  EXPECT_TRUE(web_link_calls().empty());
}

TEST_F(HostedTest, AHandOffOffTheHostedOriginIsNotLoaded) {
  sign_in_to({kAcme});
  scenario(web_link("https://evil.example/cli/handoff?token=x"));
  LogCapture logs(log_shell());
  const std::string before = main_address();
  drive(open_on_web(state, std::nullopt, std::string("/workspace/p/1"), false));
  // Runs whatever was queued, so a load that should not have happened would show in the address.
  app.run_pending();
  EXPECT_EQ(main_address(), before);
  EXPECT_EQ(started->take(), std::vector<std::string>{"notice:Couldn’t open Acme on the web."});
  EXPECT_TRUE(std::find(logs.lines().begin(), logs.lines().end(),
                        "error the web link does not point at the hosted app; not opening it") != logs.lines().end());
  EXPECT_TRUE(opener->opened().empty());
  // The tool was still asked, with the path passed through unchanged: the refusal concerns the
  // address it answered with.
  EXPECT_EQ(web_link_calls(), std::vector<std::string>{"desktop web-link --next /workspace/p/1 --organization org_acme --json"});
}

TEST_F(HostedTest, AFailedHandOffRefreshesTheAccountThenSaysSo) {
  sign_in_to({kAcme});
  scenario({{"desktop web-link", {{"error", {{"code", "NETWORK"}, {"message", "Offline."}}}}}});
  drive(open_on_web(state, std::nullopt, std::nullopt, false));
  // The order is part of the check. The advice about the connection belongs to this NETWORK error;
  // the refused address above gets the shorter notice.
  EXPECT_EQ(started->take(), (std::vector<std::string>{
                                 "account refresh",
                                 "notice:Couldn’t open Acme on the web. Check your connection and try again."}));
}

TEST_F(HostedTest, HostedSignInPageRenewsOnceThenReportsSignedOutElsewhere) {
  sign_in_to({kAcme});
  const std::string sign_in_page = std::string(kHosted) + "/login?next=%2Fworkspace";
  // A frame's report does nothing yet.
  EXPECT_TRUE(navigate(sign_in_page, false));
  // `settle` gives tasks about 200 ms, so an empty result means that nothing was started.
  EXPECT_TRUE(settle().empty());
  EXPECT_TRUE(web_link_calls().empty());

  // The renewal goes back to this organisation and path: the command below asks for /workspace/p,
  // not the /workspace in the sign-in page's own `next`.
  lock_shell_state(*state)->hosted_org = "org_acme";
  lock_shell_state(*state)->hosted_path = "/workspace/p";
  EXPECT_FALSE(navigate(sign_in_page, true));
  ASSERT_TRUE(wait_for_call("desktop web-link --next /workspace/p --organization org_acme --json"));
  // This flag is what makes a second interception in a row end differently from the first.
  EXPECT_TRUE(state->nav_state.read()->hosted_login_retried);
  // Each renewal has ended once the tool was asked and `main` sent to the hand-off.
  const std::string handoff = std::string(kHosted) + "/cli/handoff?token=one-time-secret&next=%2Fworkspace";
  // Waits for both the address and the call count, and gives up after 20 s so that a failure shows
  // in the checks that follow.
  auto wait_handoff = [&](std::size_t calls) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while ((main_address() != handoff || web_link_calls().size() < calls) && std::chrono::steady_clock::now() < until)
      app.run_pending();
  };
  wait_handoff(1);
  ASSERT_EQ(main_address(), handoff);

  // An ordinary hosted page in between: the next interception hands off again.
  app.window("main")->url = std::string(kHosted) + "/workspace/p";
  on_page_load(state, platform::PageLoadEvent::Committed, std::string(kHosted) + "/workspace/p");
  on_page_load(state, platform::PageLoadEvent::Finished, std::string(kHosted) + "/workspace/p");
  // A hosted page that finished loading clears the flag, so the sign-in page may be renewed again.
  EXPECT_FALSE(state->nav_state.read()->hosted_login_retried);
  EXPECT_FALSE(navigate(sign_in_page, true));
  wait_handoff(2);
  EXPECT_EQ(main_address(), handoff);
  EXPECT_EQ(web_link_calls().size(), 2u);

  // Twice in a row: signed out elsewhere; back on This machine in that organisation.
  healthy = true;
  lock_shell_state(*state)->local_service = std::string(kLocal) + "/";
  // No hosted page has finished since the last renewal, so the tool is not asked again and the
  // count below stays at 2.
  EXPECT_FALSE(navigate(sign_in_page, true));
  std::vector<std::string> noted;
  const auto until_notice = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::find(noted.begin(), noted.end(), "notice:Signed out of Acme elsewhere.") == noted.end() &&
         std::chrono::steady_clock::now() < until_notice)
    for (auto& e : wait_noted(1, std::chrono::seconds(1))) noted.push_back(e);
  // The account is refreshed before This machine opens, and the notice comes last.
  ASSERT_FALSE(noted.empty());
  EXPECT_EQ(noted.front(), "account refresh");
  EXPECT_EQ(noted.back(), "notice:Signed out of Acme elsewhere.");
  EXPECT_EQ(web_link_calls().size(), 2u);
  // This machine's page opens, then goes on to the organisation's page (the window layer
  // commits the load from its queue).
  const std::string local_page = std::string(kLocal) + "/?workbench=local";
  const auto until_local = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (main_address() != local_page && std::chrono::steady_clock::now() < until_local) app.run_pending();
  EXPECT_EQ(main_address(), local_page);
  // Made from `hosted_org`: org_acme becomes /o/org_acme, kept pending while the workbench's first
  // page loads.
  EXPECT_EQ(lock_shell_state(*state)->pending_local_url, "/o/org_acme");
}

TEST_F(HostedTest, HostedSignInPageWithoutAMatchingSignInReturnsToTheWorkbench) {
  sign_in_to({kAcme});
  // Matches no sign-in. The only one, Acme, is not taken in its place: no web link is requested
  // and `main` goes back to `local_path`.
  lock_shell_state(*state)->hosted_org = "gone";
  lock_shell_state(*state)->main_space = MainSpace::HostedWorkspace;
  lock_shell_state(*state)->local_path = "/o/team1";
  healthy = true;
  lock_shell_state(*state)->local_service = std::string(kLocal) + "/";
  EXPECT_FALSE(navigate(std::string(kHosted) + "/login", true));
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (main_address() != std::string(kLocal) + "/o/team1" && std::chrono::steady_clock::now() < until) {
    app.run_pending();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(main_address(), std::string(kLocal) + "/o/team1");
  EXPECT_TRUE(web_link_calls().empty());
  // No renewal was tried, so the flag stays unset.
  EXPECT_FALSE(state->nav_state.read()->hosted_login_retried);
}

}  // namespace
}  // namespace tessmerel::testing
