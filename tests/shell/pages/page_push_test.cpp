// push_page_state and show_page over the in-memory window layer, and the addresses of our pages.
#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "config/assets.h"
#include "platform/first_page_state.h"
#include "platform/headless/delivery_detail.h"
#include "shell/pages/page_push.h"
#include "shell/pages/page_state.h"
#include "shell/pages/page_state_fixture.h"

namespace tessmerel {
namespace {

constexpr const char* kWorkbench = "http://127.0.0.1:4100/o/team";

class PagePush : public testing::PageModelTest {
 protected:
  // What a push to that label would carry now, in the form pushes() gives.
  std::string expected(std::string_view label) {
    return nlohmann::json::parse(serialize_page_state(build_page_state(*state, label))).dump();
  }
};

TEST_F(PagePush, PayloadIsTheCompactStateUnderTheEventName) {
  PageState ps;
  ps.app_version = "1.2.4";
  ps.view = OpenFolderView{};
  auto payload = page_state_payload(ps);
  EXPECT_EQ(payload.event, "shell://page-state");
  EXPECT_EQ(payload.json,
            R"({"theme":null,"platform":"linux","appVersion":"1.2.4","view":{"page":"open-folder","state":"choose"}})");
}

TEST_F(PagePush, ThePageGetsTheStateTextAsWrittenInItsKeyOrder) {
  testing::AsMainThread main_thread;
  open_shell_window("settings", "settings");
  push_page_state(*state, "settings");
  const std::string& script = app.window("settings")->scripts.back();
  // The delivery script's detail literal is the JSON text {"event":…,"ids":…,"payload":…}.
  const std::string detail = platform::delivery_detail_text(script);
  const std::string text = serialize_page_state(build_page_state(*state, "settings"));
  EXPECT_EQ(detail.substr(detail.find(R"("payload":)") + 10), text + "}");
  EXPECT_EQ(text.rfind(R"({"theme":null,"platform":"linux","appVersion":)", 0), 0u);
}

TEST_F(PagePush, TheDocumentIsServedWithTheStateAPushWouldCarry) {
  testing::AsMainThread main_thread;
  lock_shell_state(*state)->main_page =
      OpenFolderView{OpenFolderState::Error, "</script><!--", std::string("it broke & </SCRIPT>")};
  const auto html = config::serve_asset(config::embedded_asset_table(), "/index.html").body;
  for (const std::string label : {"main", "settings", "notice", "agents"}) {
    open_shell_window(label);
    push_page_state(*state, label);
    const std::string text = page_state_text(*state, label);
    ASSERT_EQ(pushes(label).size(), 1u) << label;
    EXPECT_EQ(nlohmann::json::parse(text).dump(), pushes(label)[0]) << label;
    // Our own document takes it in its head (its module script runs once the document is read).
    auto served = platform::embed_first_page_state(std::string(html.begin(), html.end()), text);
    ASSERT_TRUE(served) << label;
    const auto element = served->find(platform::kFirstPageStateId);
    EXPECT_LT(element, served->find("</head>")) << label;
    EXPECT_EQ(served->find("</script", element), served->find('<', element)) << label;
  }
}

TEST_F(PagePush, PushReachesOnlyTheWindowOfThatLabel) {
  testing::AsMainThread main_thread;
  open_shell_window("main");
  open_shell_window("settings", "settings");
  push_page_state(*state, "settings");
  ASSERT_EQ(pushes("settings"), std::vector<std::string>{expected("settings")});
  EXPECT_TRUE(pushes("main").empty());
  EXPECT_NE(pushes("settings")[0].find(R"("page":"settings")"), std::string::npos);
}

TEST_F(PagePush, PushToAWindowThatIsNotOpenDoesNothingAndLogsNothing) {
  testing::AsMainThread main_thread;
  testing::LogCapture log(log_shell());
  open_shell_window("main");
  push_page_state(*state, "settings");
  push_page_state(*state, "agents");
  EXPECT_TRUE(pushes("main").empty());
  EXPECT_TRUE(log.lines().empty());
  EXPECT_EQ(app.run_pending(), 0u);
}

TEST_F(PagePush, ShowPageOverTheWorkbenchNavigatesToTheShellPage) {
  testing::AsMainThread main_thread;
  testing::LogCapture log(log_shell());
  open_shell_window("main");
  app.load("main", kWorkbench);
  lock_shell_state(*state)->main_space = MainSpace::LocalWorkbench;

  show_page(*state, StartingView{{{"Checking", BootStepState::Active}}, std::nullopt, std::nullopt, std::nullopt});

  EXPECT_EQ(app.window("main")->url, "tessmerel-app://shell/index.html#/starting");
  EXPECT_TRUE(pushes("main").empty());  // the new page fetches its state
  {
    auto core = lock_shell_state(*state);
    EXPECT_EQ(core->main_space, MainSpace::ShellPage);
    EXPECT_EQ(page_kind_name(core->main_page), "starting");
  }
  EXPECT_EQ(log.lines(), std::vector<std::string>{"info showing the starting page"});
  // What the page fetches when it loads is the stored view.
  EXPECT_NE(expected("main").find(R"("steps":[{"label":"Checking","state":"active"}])"), std::string::npos);
}

TEST_F(PagePush, ShowPageOverAShellPagePushesWithoutNavigating) {
  testing::AsMainThread main_thread;
  open_shell_window("main", "starting");
  const std::string before = app.window("main")->url;

  show_page(*state, ServiceStoppedView{true, std::nullopt, std::nullopt});
  const std::string first = expected("main");
  show_page(*state, ServiceStoppedView{false, "The local service stopped answering.", std::nullopt});

  EXPECT_EQ(app.window("main")->url, before);
  auto got = pushes("main");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], first);
  EXPECT_EQ(got[1], expected("main"));
  EXPECT_NE(got[1].find("stopped answering"), std::string::npos);
}

// show_page judges by where main is going: a navigation asked for in the same turn and not
// committed yet decides between a push and a navigation.
TEST_F(PagePush, ShowPageDuringANavigationJudgesByWhereMainIsGoing) {
  testing::AsMainThread main_thread;
  open_shell_window("main", "starting");
  app.hold_navigations("main", true);

  // Leaving our page for the workbench: the page ends on show, not pushed to the old document.
  ASSERT_TRUE(app.navigate("main", kWorkbench));
  show_page(*state, ServiceStoppedView{true, std::nullopt, std::nullopt});
  app.finish_navigation("main");
  EXPECT_EQ(app.window("main")->url, "tessmerel-app://shell/index.html#/service-stopped");
  EXPECT_TRUE(pushes("main").empty());

  // Leaving the workbench for our page: that load fetches the view; no second navigation.
  app.load("main", kWorkbench);
  ASSERT_TRUE(app.navigate("main", "tessmerel-app://shell/index.html#/starting"));
  show_page(*state, SigningInView{});
  EXPECT_EQ(app.window("main")->navigation_under_way, "tessmerel-app://shell/index.html#/starting");
  app.finish_navigation("main");
  EXPECT_EQ(app.window("main")->url, "tessmerel-app://shell/index.html#/starting");
  EXPECT_EQ(page_kind_name(lock_shell_state(*state)->main_page), "signing-in");
}

TEST_F(PagePush, ShowPageWithoutTheMainWindowOnlyStoresTheView) {
  testing::AsMainThread main_thread;
  show_page(*state, SigningInView{});
  EXPECT_EQ(page_kind_name(lock_shell_state(*state)->main_page), "signing-in");
  EXPECT_FALSE(app.has_window("main"));
}

TEST_F(PagePush, FromAWorkerPushesThatWaitTogetherAreDeliveredOnceWithTheLatestView) {
  open_shell_window("main", "blank");
  open_shell_window("agents", "agents");
  std::thread worker([&] {
    show_page(*state, OpenFolderView{OpenFolderState::Working, "one", std::nullopt});
    show_page(*state, OpenFolderView{OpenFolderState::Error, "two", "Boom"});
    push_page_state(*state, "main");
    for (int i = 0; i < 50; ++i) push_page_state(*state, "agents");
  });
  worker.join();
  // Stored at once; nothing has touched the windows yet.
  EXPECT_EQ(page_kind_name(lock_shell_state(*state)->main_page), "open-folder");
  EXPECT_TRUE(pushes("main").empty());

  // One delivery per window, built when it runs.
  app.run_pending();
  ASSERT_EQ(pushes("main"), std::vector<std::string>{expected("main")});
  EXPECT_NE(pushes("main")[0].find(R"("folderName":"two")"), std::string::npos);
  EXPECT_EQ(pushes("agents"), std::vector<std::string>{expected("agents")});

  // Once delivered, the next push from a worker is queued again.
  std::thread later([&] {
    show_page(*state, OpenFolderView{OpenFolderState::Choose, "three", std::nullopt});
    push_page_state(*state, "agents");
  });
  later.join();
  app.run_pending();
  ASSERT_EQ(pushes("main").size(), 2u);
  EXPECT_NE(pushes("main")[1].find(R"("folderName":"three")"), std::string::npos);
  EXPECT_EQ(pushes("agents").size(), 2u);
}

// The folder name of the main window's pushes, in order ("" for a push without one).
std::vector<std::string> folder_names(const std::vector<std::string>& pushes) {
  std::vector<std::string> names;
  for (const auto& text : pushes) {
    auto view = nlohmann::json::parse(text).at("view");
    names.push_back(view.value("folderName", ""));
  }
  return names;
}

OpenFolderView working_in(std::string name) { return OpenFolderView{OpenFolderState::Working, std::move(name), std::nullopt}; }

TEST_F(PagePush, AWindowRunsOneDeliveryAtATimeAndThenGetsOnlyTheNewestState) {
  testing::AsMainThread main_thread;
  open_shell_window("main");
  open_shell_window("agents", "agents");
  app.hold_deliveries("main", true);
  app.hold_deliveries("agents", true);

  show_page(*state, working_in("one"));
  for (const char* name : {"two", "three", "four"}) show_page(*state, working_in(name));
  // Held: the page is still running the first delivery.
  EXPECT_EQ(folder_names(pushes("main")), (std::vector<std::string>{"one"}));

  // Another window is not held by this one.
  push_page_state(*state, "agents");
  EXPECT_EQ(pushes("agents").size(), 1u);
  push_page_state(*state, "agents");
  EXPECT_EQ(pushes("agents").size(), 1u);

  // Done with the first: the newest state goes, once, and the other window still waits.
  EXPECT_EQ(app.finish_deliveries("main"), 1u);
  EXPECT_EQ(folder_names(pushes("main")), (std::vector<std::string>{"one", "four"}));
  EXPECT_EQ(pushes("main").back(), expected("main"));
  EXPECT_EQ(pushes("agents").size(), 1u);

  // Nothing waited behind the second: its end sends nothing, and the next push goes at once.
  EXPECT_EQ(app.finish_deliveries("main"), 1u);
  EXPECT_EQ(pushes("main").size(), 2u);
  app.hold_deliveries("main", false);
  show_page(*state, working_in("five"));
  EXPECT_EQ(folder_names(pushes("main")), (std::vector<std::string>{"one", "four", "five"}));

  EXPECT_EQ(app.finish_deliveries("agents"), 1u);
  EXPECT_EQ(pushes("agents").size(), 2u);
  EXPECT_EQ(pushes("agents").back(), expected("agents"));
}

TEST_F(PagePush, ABurstFromAWorkerWhileHeldEndsWithTheLastState) {
  open_shell_window("main");
  app.hold_deliveries("main", true);
  std::thread first([&] { show_page(*state, working_in("first")); });
  first.join();
  app.run_pending();
  std::thread burst([&] {
    for (int i = 0; i < 100; ++i) show_page(*state, working_in("burst " + std::to_string(i)));
  });
  burst.join();
  app.run_pending();  // the waiting push finds the window busy
  EXPECT_EQ(folder_names(pushes("main")), (std::vector<std::string>{"first"}));
  app.finish_deliveries("main");
  EXPECT_EQ(folder_names(pushes("main")), (std::vector<std::string>{"first", "burst 99"}));
}

TEST_F(PagePush, ABurstFromATaskIsDeliveredOnceItPausesNotStateByState) {
  // A task pushes 200 states in a row while the main thread turns between them: the window is
  // not sent each state as it comes (a long page would be written and drawn again and again),
  // but the newest once the pushes pause. A task preempted for over the quiet time can split
  // the burst, so the bound is loose; sent state by state it would be about 200.
  open_shell_window("main");
  std::atomic<bool> done{false};
  std::thread burst([&] {
    for (int i = 0; i < 200; ++i) {
      show_page(*state, working_in("burst " + std::to_string(i)));
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    done = true;
  });
  while (!done) {
    app.run_pending();
    std::this_thread::yield();
  }
  burst.join();
  app.run_pending();
  const auto names = folder_names(pushes("main"));
  ASSERT_FALSE(names.empty());
  EXPECT_EQ(names.back(), "burst 199");
  EXPECT_LT(names.size(), 50u);
}

TEST_F(PagePush, AFailedDeliveryScriptStillLetsTheNextOneGo) {
  testing::AsMainThread main_thread;
  open_shell_window("main");
  app.hold_deliveries("main", true);
  show_page(*state, working_in("one"));
  show_page(*state, working_in("two"));
  EXPECT_EQ(app.finish_deliveries("main", platform::fail("the script threw")), 1u);
  EXPECT_EQ(folder_names(pushes("main")), (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(app.finish_deliveries("main", platform::fail("the script threw")), 1u);
  show_page(*state, working_in("three"));
  EXPECT_EQ(folder_names(pushes("main")), (std::vector<std::string>{"one", "two", "three"}));
}

TEST_F(PagePush, AWindowThatClosesDropsWhatWaitsAndANewOneIsNotHeld) {
  testing::AsMainThread main_thread;
  testing::LogCapture log(log_shell());
  open_shell_window("agents", "agents");
  app.hold_deliveries("agents", true);
  push_page_state(*state, "agents");
  push_page_state(*state, "agents");
  ASSERT_TRUE(app.close("agents"));
  EXPECT_TRUE(log.lines().empty());

  open_shell_window("agents", "agents");
  push_page_state(*state, "agents");
  EXPECT_EQ(pushes("agents"), std::vector<std::string>{expected("agents")});
}

TEST_F(PagePush, AShowFromAWorkerNavigatesToTheNewestPageKind) {
  open_shell_window("main");
  app.load("main", kWorkbench);
  std::thread worker([&] {
    show_page(*state, SigningInView{});
    show_page(*state, ServiceStoppedView{true, std::nullopt, std::nullopt});
  });
  worker.join();
  app.run_pending();
  EXPECT_EQ(app.window("main")->url, "tessmerel-app://shell/index.html#/service-stopped");
}

TEST(ShellPageUrl, KindNameIsTheFragmentOfIndexHtml) {
  const std::string url = build_shell_page_url("open-folder");
  EXPECT_EQ(url, "tessmerel-app://shell/index.html#/open-folder");
  auto parsed = parse_url(url);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->path, "/index.html");
  EXPECT_EQ(parsed->fragment, "/open-folder");
}

TEST_F(PagePush, ShellPageUrlsAreThoseOfTheShellOrigin) {
  EXPECT_EQ(build_shell_page_url(*state, "starting"), "tessmerel-app://shell/index.html#/starting");
  const std::pair<const char*, bool> cases[] = {
      {"tessmerel-app://shell/index.html#/starting", true},
      {"tessmerel-app://shell/", true},
      {"tessmerel-app://shell/assets/index.js?x=1", true},
      {"TESSMEREL-APP://Shell/index.html", true},  // scheme and host compare without case
      {"tessmerel-app://shell:81/index.html", false},
      {"tessmerel-app://shell.evil/index.html", false},
      {"tessmerel-app://other/index.html", false},
      {"http://shell/index.html", false},
      {kWorkbench, false},
      {"https://app.tessmerel.dev/workspace", false},
      {"about:blank", false},
      {"index.html#/starting", false},
      {"", false},
  };
  for (auto [url, shell] : cases) EXPECT_EQ(is_shell_page_url(*state, url), shell) << url;
}

}  // namespace
}  // namespace tessmerel
