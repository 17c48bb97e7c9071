#include <gtest/gtest.h>

#include <algorithm>

#include "shell/navigation/navigation_fixture.h"

namespace tessmerel::testing {
namespace {

const std::string kKey = "0123456789abcdef0123456789abcdef";

TEST_F(NavigationTest, DuringTheBootLinksWaitInArrivalOrderAndConnectionListsGoAtOnce) {
  make_ready();
  lock_shell_state(*state)->phase = ShellPhase::Booting;
  // Hidden beforehand, so that the visibility check further down proves a link brought the window
  // up during the boot.
  app.window("main")->visible = false;
  LogCapture logs(log_shell());
  handle_deep_link(state, "tessmerel://team");
  handle_deep_link(state, "tessmerel://connections/check?key=" + kKey + "&id=box");
  handle_deep_link(state, "tessmerel://open?path=/o/a");
  handle_deep_link(state, "tessmerel://connect?to=box");
  handle_deep_link(state, "tessmerel://open?path=/o/../etc");
  {
    auto core = lock_shell_state(*state);
    // Five links went in: the connections check acts at once and the path with ".." is refused,
    // which leaves three. The size is asserted because indexing a shorter queue would be
    // undefined.
    ASSERT_EQ(core->queued_links.size(), 3u);
    EXPECT_EQ(core->queued_links[0].link, DeepLink{TeamLink{}});
    EXPECT_EQ(core->queued_links[1].link, DeepLink{OpenLink{"/o/a"}});
    EXPECT_EQ(core->queued_links[2].link, DeepLink{ConnectLink{"box"}});
    // Waiting changes a link's source to Replayed, which matters when it is sent on later: an
    // update check, for one, is refused from that source.
    for (auto& q : core->queued_links) EXPECT_EQ(q.source, LinkSource::Replayed);
  }
  EXPECT_TRUE(app.window("main")->visible);  // brought forward
  EXPECT_EQ(wait_noted(1), std::vector<std::string>{"connection link:5:5"});
  EXPECT_TRUE(std::find(logs.lines().begin(), logs.lines().end(),
                        "warning ignored an tessmerel:// link the app does not know") != logs.lines().end());
  // The whole text never reaches the log.
  for (auto& l : logs.lines()) EXPECT_EQ(l.find("etc"), std::string::npos) << l;
}

// One element that is not a string, or not an address, drops its valid neighbour too, and a bare
// string in place of an array is dropped as well. The final count of 2 therefore comes from the
// last event alone.
TEST_F(NavigationTest, LinksEventIsHandledWholeOrNotAtAll) {
  make_ready();
  lock_shell_state(*state)->phase = ShellPhase::Booting;
  using nlohmann::json;
  on_deep_link_event(state, json::array({"tessmerel://local", 7}));
  on_deep_link_event(state, json::array({"tessmerel://local", "not an address"}));
  on_deep_link_event(state, json("tessmerel://local"));
  EXPECT_TRUE(lock_shell_state(*state)->queued_links.empty());
  on_deep_link_event(state, json::array({"tessmerel://local", "tessmerel://open?path=/o/team1"}));
  auto core = lock_shell_state(*state);
  ASSERT_EQ(core->queued_links.size(), 2u);
  EXPECT_EQ(core->queued_links[1].link, DeepLink{OpenLink{"/o/team1"}});
}

// One setting of the update-check gate. main_at is the address given to the main window, and acted
// says whether the check must run or be refused with a warning.
struct GateCase {
  std::string name;
  ShellPhase phase;
  MainSpace space;
  std::string main_at;
  LinkSource source;
  bool acted;
};

// The first row is the one that passes. The next two change just the source and the fourth just
// the phase, so each shows that this one condition is enough to refuse.
TEST_F(NavigationTest, UpdateCheckLinksOnlyFromThisMachinesPageWhenReady) {
  make_ready();
  const std::string local = std::string(kLocal) + "/o/team1";
  const std::vector<GateCase> cases = {
      {"local page", ShellPhase::Ready, MainSpace::LocalWorkbench, local, LinkSource::LocalPage, true},
      {"from outside", ShellPhase::Ready, MainSpace::LocalWorkbench, local, LinkSource::Outside, false},
      {"replayed", ShellPhase::Ready, MainSpace::LocalWorkbench, local, LinkSource::Replayed, false},
      {"booting", ShellPhase::Booting, MainSpace::LocalWorkbench, local, LinkSource::LocalPage, false},
      {"hosted", ShellPhase::Ready, MainSpace::HostedWorkspace, std::string(kHosted) + "/workspace",
       LinkSource::OtherPage, false},
      {"space says local, address does not", ShellPhase::Ready, MainSpace::LocalWorkbench,
       std::string(kDistant) + "/", LinkSource::OtherPage, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // The inner block gives the state back before the link is spawned, since the link's handling
      // reads the same state.
      auto core = lock_shell_state(*state);
      core->phase = c.phase;
      core->main_space = c.space;
    }
    app.window("main")->url = c.main_at;
    LogCapture logs(log_shell());
    spawn_deep_link(state, CheckUpdatesLink{}, c.source);
    if (c.acted) {
      EXPECT_EQ(wait_noted(1), std::vector<std::string>{"update check:user"});
    } else {
      EXPECT_TRUE(settle().empty());
      EXPECT_EQ(logs.lines().front(), "warning ignored an update-check link outside the local workbench");
    }
    // A refused update check is dropped, not kept for later: even the booting row leaves the queue
    // empty, unlike the links in the first test.
    EXPECT_TRUE(lock_shell_state(*state)->queued_links.empty());
  }
}

TEST_F(NavigationTest, AccountLinksFromADistantWorkbenchAreRefused) {
  make_ready();
  state->nav_state.write()->distant_origin = parse_url(std::string(kDistant) + "/");
  app.window("main")->url = std::string(kDistant) + "/o/x";
  LogCapture logs(log_shell());
  for (DeepLink link : {DeepLink{AuthLoginLink{}}, DeepLink{AuthLogoutLink{}}, DeepLink{TeamLink{}}})
    spawn_deep_link(state, link, LinkSource::DistantPage);
  EXPECT_TRUE(settle().empty());
  EXPECT_EQ(logs.lines(),
            std::vector<std::string>(3, "warning ignored a sign-in or hosted-pages link from a distant workbench"));
  // The same sign-in link from the desktop signs in and counts as a call to action.
  spawn_deep_link(state, AuthLoginLink{"acme", SignInIntent::Join}, LinkSource::Outside);
  // The main window still shows the distant address here, so it is the source passed with the link
  // that decides, not the page on show.
  EXPECT_EQ(wait_noted(1), std::vector<std::string>{"sign in:acme:deep_link"});
  EXPECT_EQ(usage_lines(), std::vector<std::string>{R"(cta.clicked {"cta":"sign_in","placement":"deep_link"})"});
}

TEST_F(NavigationTest, ReplayedLocalLinkLeavesADistantWorkbenchAndCountsNoSwitch) {
  make_ready();
  drive(dispatch_deep_link(state, LocalLink{}, LinkSource::Replayed));
  // take also empties the list, so the later check sees just what the second dispatch started.
  EXPECT_EQ(started->take(), std::vector<std::string>{"switch to this machine"});
  EXPECT_TRUE(usage_lines().empty());
  // From a page the workbench is already on show: nothing to leave, nothing to record.
  drive(dispatch_deep_link(state, LocalLink{}, LinkSource::LocalPage));
  EXPECT_TRUE(started->take().empty());
  EXPECT_TRUE(usage_lines().empty());
}

TEST_F(NavigationTest, FollowingIsLoggedWithTheLinksDebugText) {
  make_ready();
  LogCapture logs(log_shell());
  drive(dispatch_deep_link(state, AuthDoneLink{}, LinkSource::Outside));
  EXPECT_EQ(logs.lines(), std::vector<std::string>{"info following AuthDone"});
  EXPECT_EQ(started->take(), std::vector<std::string>{"sign-in check"});
}

TEST_F(NavigationTest, ShowWorkbenchGoesBackToTheDistantWorkbenchOrItsReconnect) {
  make_ready();
  // Already on This machine: nothing happens, nothing is recorded.
  drive(show_workbench(state, SpaceSwitchVia::Menu));
  EXPECT_TRUE(started->take().empty());
  EXPECT_TRUE(usage_lines().empty());

  // A connection being opened, the connection-lost page on show: stays.
  {
    auto core = lock_shell_state(*state);
    core->connecting_id = "box";
    core->main_space = MainSpace::ShellPage;
    core->main_page = ConnectionLostView{};
  }
  drive(show_workbench(state, std::nullopt));
  EXPECT_TRUE(started->take().empty());
  // From the hosted workspace: the connection is tried again and the switch recorded.
  lock_shell_state(*state)->main_space = MainSpace::HostedWorkspace;
  // connecting_id and the connection-lost page are still set from the block above. Only the main
  // space has changed, and that turns "stay" into "reconnect".
  drive(show_workbench(state, SpaceSwitchVia::Menu));
  EXPECT_EQ(started->take(), std::vector<std::string>{"reconnect"});
  EXPECT_EQ(usage_lines(), std::vector<std::string>{R"(app.space_switched {"to":"local","via":"menu"})"});
}

}  // namespace
}  // namespace tessmerel::testing
