// `main` never left dead or blank, in shell logic over the headless window layer: what becomes
// of `main` when its web process ends, which committed documents may stay, and the page-lost
// page with its ways back.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/services/log.h"
#include "shell/navigation/main_alive.h"
#include "shell/navigation/navigation_fixture.h"
#include "shell/pages/page_push.h"

namespace tessmerel::testing {
namespace {

using platform::PageLoadEvent;
using namespace std::chrono_literals;

std::string_view name(AfterMainEnded a) {
  switch (a) {
    case AfterMainEnded::Reload: return "reload";
    case AfterMainEnded::ShowLost: return "show lost";
    case AfterMainEnded::Leave: return "leave";
  }
  return "?";
}

TEST(MainAlive, AnEndIsReloadedOnceThenThePageShowsAndOurOwnPageNeverGoesRound) {
  struct Case {
    std::string name;
    std::optional<std::chrono::seconds> since_last_end;
    bool recovering;
    bool own_page;
    AfterMainEnded want;
  };
  const std::vector<Case> cases = {
      {"a first end", std::nullopt, false, false, AfterMainEnded::Reload},
      {"again within 10 s", 9s, false, false, AfterMainEnded::ShowLost},
      {"again 10 s later", 10s, false, false, AfterMainEnded::Reload},
      {"long after, on the way back from the page", 60s, true, false, AfterMainEnded::ShowLost},
      {"the first end on the way back", std::nullopt, true, false, AfterMainEnded::ShowLost},
      {"our own page, a first end", std::nullopt, false, true, AfterMainEnded::Reload},
      {"our own page again at once", 1s, false, true, AfterMainEnded::Leave},
      {"our own page on the way back, long after", 60s, true, true, AfterMainEnded::Reload},
  };
  const auto now = std::chrono::steady_clock::time_point{} + 1000s;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NavState nav;
    nav.main_recovering = c.recovering;
    if (c.since_last_end) nav.main_ended_at = now - *c.since_last_end;
    EXPECT_EQ(name(after_main_ended(nav, now, c.own_page)), name(c.want));
    EXPECT_EQ(nav.main_ended_at, now);
  }
}

TEST_F(NavigationTest, OnlyADocumentOfAPlaceMainMayShowStays) {
  make_ready();
  struct Case {
    PageLoadEvent event;
    std::string url;
    bool signed_in;
    bool kept;
  };
  const std::vector<Case> cases = {
      {PageLoadEvent::Committed, std::string(kLocal) + "/o/team1", false, true},
      {PageLoadEvent::CommittedEmpty, std::string(kLocal) + "/to-data", false, false},
      {PageLoadEvent::Committed, "tessmerel-app://shell/index.html#/starting", false, true},
      {PageLoadEvent::CommittedEmpty, "tessmerel-app://shell/index.html#/starting", false, false},
      {PageLoadEvent::Committed, "about:blank", false, true},  // a page asked for it
      {PageLoadEvent::Committed, "http://127.0.0.1:9/302?to=data", false, false},
      {PageLoadEvent::Committed, "data:text/html,<p>x</p>", false, false},
      {PageLoadEvent::Committed, "file:///etc/passwd", false, false},
      {PageLoadEvent::Committed, std::string(kHosted) + "/workspace", false, false},
      {PageLoadEvent::Committed, std::string(kHosted) + "/workspace", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto nav = state->nav_state.write();
    nav->signed_in = c.signed_in;
    EXPECT_EQ(main_may_keep(*nav, c.event, c.url), c.kept);
  }
}

class MainAliveTest : public NavigationTest {
 protected:
  // `main`'s page loads and web process ends reach the shell's handlers, as the setup wires them.
  void wire_main() {
    make_ready();
    auto& o = app.window("main")->options;
    std::weak_ptr<ShellState> weak = state;
    o.on_page_load = [weak](platform::App&, std::string_view, PageLoadEvent event, const std::string& url) {
      if (auto s = weak.lock()) on_page_load(s, event, url);
    };
    o.on_web_process_ended = [weak](platform::App&, std::string_view) {
      if (auto s = weak.lock()) on_main_web_process_ended(s);
    };
    show(place);
  }
  void show(const std::string& url) {
    app.load("main", url);
    settle();
  }
  void end() {
    app.end_web_process("main");
    settle();
  }
  std::optional<PageLostView> lost_view() {
    auto core = lock_shell_state(*state);
    const auto* lost = std::get_if<PageLostView>(&core->main_page);
    if (!lost || core->main_space != MainSpace::ShellPage) return std::nullopt;
    return *lost;
  }
  bool on_lost_page() { return main_address() == build_shell_page_url(*state, "page-lost") && lost_view(); }
  int reloads() { return app.window("main")->reloads; }

  const std::string place = std::string(kLocal) + "/o/team1?q=a";
};

// The engine's own empty document (a redirect to data: or about:blank) and a page under an
// address the policy refuses are replaced by the page-lost page, which leads back to the last
// place `main` showed and to This machine's workbench in the last organisation. The empty
// document counts as no page: not the last place, not the local path. A page of ours shown after
// it wins.
TEST_F(MainAliveTest, ADocumentMainMayNotShowIsReplacedByThePageLostPage) {
  wire_main();
  ASSERT_EQ(snapshot_settings(*state).last_context, "team1");
  const std::vector<std::pair<std::string, std::function<void()>>> cases = {
      {"an empty document", [&] { app.load_emptied("main", std::string(kLocal) + "/to-data"); }},
      {"an outside address", [&] { app.load("main", "http://127.0.0.1:9/302?to=data"); }},
  };
  for (const auto& [what, commit] : cases) {
    SCOPED_TRACE(what);
    commit();
    settle();
    ASSERT_TRUE(on_lost_page()) << main_address();
    EXPECT_EQ(*lost_view(), (PageLostView{PageLostReason::Refused, place, "/o/team1"}));
    EXPECT_EQ(lock_shell_state(*state)->local_path, "/o/team1?q=a");
    EXPECT_EQ(state->nav_state.read()->last_place, place);
    EXPECT_TRUE(state->nav_state.read()->main_recovering);
    EXPECT_EQ(reloads(), 0);
    // "Reload the last page": `main` goes there, and is no longer on its way back.
    show(place);
    EXPECT_EQ(lock_shell_state(*state)->main_space, MainSpace::LocalWorkbench);
    EXPECT_FALSE(state->nav_state.read()->main_recovering);
  }
  // A last place `main` may no longer show is not offered (the hosted workspace after a sign-out).
  sign_in_to({KnownSignIn{}});
  show(std::string(kHosted) + "/workspace/p");
  sign_in_to({});
  app.load_emptied("main", std::string(kLocal) + "/to-data");
  settle();
  ASSERT_TRUE(on_lost_page());
  EXPECT_EQ(lost_view()->last_place, std::nullopt);

  // Our own page committed empty (it never is) is left as it is: what would replace it is our page.
  app.load_emptied("main", build_shell_page_url(*state, "starting"));
  settle();
  EXPECT_EQ(main_address(), build_shell_page_url(*state, "starting"));

  // A page of ours shown after it (a connection lost, from a task) stands.
  show(place);
  app.load_emptied("main", std::string(kLocal) + "/to-data");
  show_page(*state, ConnectionLostView{"Build box", false, std::nullopt});
  settle();
  EXPECT_EQ(main_address(), build_shell_page_url(*state, "connection-lost"));
  EXPECT_TRUE(std::holds_alternative<ConnectionLostView>(lock_shell_state(*state)->main_page));
}

// The first end reloads the page; a second within 10 s shows the page-lost page. A way back that
// ends again before it finished lands on that page at once, however long after; once a place
// finished, an end is reloaded again. Our own page that ends again at once is left as it is.
TEST_F(MainAliveTest, AWebProcessThatEndsAgainLeadsToThePageLostPageNeverToARoundOfReloads) {
  wire_main();
  LogCapture logs(log_shell());
  end();
  EXPECT_EQ(reloads(), 1);
  EXPECT_EQ(main_address(), place);
  clock.advance(3s);
  end();
  ASSERT_TRUE(on_lost_page()) << main_address();
  EXPECT_EQ(*lost_view(), (PageLostView{PageLostReason::Ended, place, "/o/team1"}));
  EXPECT_EQ(reloads(), 1);

  // "Reload the last page", a minute later: it ends again before it finished.
  clock.advance(60s);
  app.hold_navigations("main", true);
  ASSERT_TRUE(app.navigate("main", place));
  end();
  app.hold_navigations("main", false);
  app.finish_navigation("main");
  settle();
  EXPECT_TRUE(on_lost_page()) << main_address();
  EXPECT_EQ(reloads(), 1);

  // The way back works this time; a later end is reloaded once again.
  show(place);
  clock.advance(60s);
  end();
  EXPECT_EQ(reloads(), 2);
  EXPECT_EQ(main_address(), place);

  // Our own page: reloaded once, then left as it is.
  show(build_shell_page_url(*state, "starting"));
  clock.advance(60s);
  end();
  EXPECT_EQ(reloads(), 3);
  end();
  EXPECT_EQ(reloads(), 3);
  EXPECT_EQ(main_address(), build_shell_page_url(*state, "starting"));
  const auto lines = logs.lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "error our page in main ended again at once; nothing more is tried"),
            1);
}

}  // namespace
}  // namespace tessmerel::testing
