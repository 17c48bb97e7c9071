// The in-memory backend's window registry, hooks and loop: what the shell logic's tests
// rely on behaving like the real layer.
#include <thread>

#include <gtest/gtest.h>

#include "config/context.h"
#include "platform/headless/headless_app.h"

namespace tessmerel::platform {
namespace {

using headless::HeadlessApp;

// Fills in the runtime authority alone; other fields keep their defaults. Each call makes a new
// context, so no test shares state with another, and the app gets it as pointer to const.
std::shared_ptr<const config::AppContext> test_context() {
  auto ctx = std::make_shared<config::AppContext>();
  ctx->runtime_authority = config::build_runtime_authority();
  return ctx;
}

// Turns hook calls into text so that a test can compare whole sequences: a window event becomes
// "label:kind" and a run event "run:kind:code", with kinds as the integers of their enums. The
// hooks capture `this`, so a Recorder has to outlive the app that calls them; the tests declare it
// before the app, which is then destroyed first.
struct Recorder {
  std::vector<std::string> lines;
  AppHooks hooks() {
    AppHooks h;
    h.on_window_event = [this](App&, std::string_view label, const WindowEvent& ev) {
      lines.push_back(std::string(label) + ":" + std::to_string(int(ev.kind)));
    };
    h.on_run_event = [this](App&, const RunEvent& ev) {
      lines.push_back("run:" + std::to_string(int(ev.kind)) + ":" + std::to_string(ev.code));
    };
    return h;
  }
};

// Tests that watch navigations pass an empty `url`, so the window opens without a page and the
// hooks record only what the test itself asks for.
WindowOptions window(std::string label, std::string url = "tessmerel-app://shell/index.html") {
  WindowOptions o;
  o.label = std::move(label);
  o.url = std::move(url);
  return o;
}

// A cookie of `domain` and `path` that ends with the session (no expiry).
Cookie session_cookie(std::string name, std::string value, std::string domain, std::string path) {
  Cookie cookie;
  cookie.name = std::move(name);
  cookie.value = std::move(value);
  cookie.domain = std::move(domain);
  cookie.path = std::move(path);
  return cookie;
}

TEST(HeadlessWindows, RegistryRefusesBadWindowsAndForgetsClosedOnes) {
  Recorder rec;
  HeadlessApp app{test_context()};
  ASSERT_TRUE(app.build(rec.hooks()));
  ASSERT_TRUE(app.create_window(window("main")));
  EXPECT_EQ(app.create_window(window("main")).error(), "a window labelled main already exists");
  EXPECT_EQ(app.create_window(window("")).error(), "a window needs a label");
  WindowOptions owned = window("notice");
  owned.owner = "nowhere";
  EXPECT_EQ(app.create_window(owned).error(), "the owner window nowhere does not exist");
  // The refused attempt must not have taken the label: the same options succeed as soon as the
  // owner exists.
  owned.owner = "main";
  owned.focus_on_open = false;
  ASSERT_TRUE(app.create_window(owned));
  EXPECT_EQ(app.window_labels(), (std::vector<std::string>{"main", "notice"}));
  EXPECT_TRUE(*app.is_focused("main")) << "a window opened without focus took it";
  EXPECT_FALSE(*app.is_focused("notice"));

  ASSERT_TRUE(app.close("notice"));
  EXPECT_FALSE(app.has_window("notice"));
  // Nothing runs the loop between the close and this check, so Destroyed has to be reported before
  // `close` returns.
  EXPECT_EQ(rec.lines.back(), "notice:" + std::to_string(int(WindowEventKind::Destroyed)));
  // Every operation on a window that is gone says so.
  EXPECT_EQ(app.show("notice").error(), "no window labelled notice");
  EXPECT_EQ(app.set_size("notice", {400, 100}).error(), "no window labelled notice");
  EXPECT_EQ(app.scale_factor("notice").error(), "no window labelled notice");
  EXPECT_EQ(app.current_url("notice").error(), "no window labelled notice");
  EXPECT_EQ(app.evaluate_script("notice", "1").error(), "no window labelled notice");
  // Pushing to a window that is not open is not an error and reaches nobody.
  EXPECT_TRUE(app.emit_to_window("notice", "shell://page-state", Json::object()));
}

TEST(HeadlessWindows, SizesKeepTheMinimumAndQueriesAnswerInPhysicalPixels) {
  HeadlessApp app{test_context()};
  WindowOptions o = window("main");
  o.inner_size = {800, 500};
  o.min_inner_size = LogicalSize{960, 640};
  o.position = LogicalPosition{100, 50};
  ASSERT_TRUE(app.create_window(o));
  // Each side is raised to its minimum separately, 800 to 960 and 500 to 640. The scale is still 1
  // here, so logical and physical numbers agree.
  EXPECT_EQ(*app.inner_size("main"), (PhysicalSize{960, 640}));
  app.window("main")->scale = 2.0;
  ASSERT_TRUE(app.set_size("main", {1280, 600}));
  // The minimum applies in logical pixels, before scaling: the height of 600 becomes 640, then
  // 1280x640 at scale 2 gives 2560x1280. With the order swapped, 600 would scale to 1200 and pass
  // the minimum unnoticed.
  EXPECT_EQ(*app.inner_size("main"), (PhysicalSize{2560, 1280}));
  EXPECT_EQ(*app.outer_position("main"), (PhysicalPosition{200, 100}));
  // A zero side is refused rather than raised to the minimum as a small one is.
  EXPECT_FALSE(app.set_size("main", {0, 10}));
  EXPECT_FALSE(app.set_zoom("main", 0));
  EXPECT_TRUE(app.set_zoom("main", 1.25));
}

TEST(HeadlessWebViews, NavigationHookDecidesAndLoadsReportInOrder) {
  HeadlessApp app{test_context()};
  std::vector<std::string> seen;
  WindowOptions o = window("main", "");
  o.on_navigation = [&](App&, std::string_view, const NavigationRequest& r) {
    seen.push_back("nav " + r.url + (r.main_frame ? " main" : " sub") + (r.user_initiated ? " user" : ""));
    return r.url.starts_with("http://127.0.0.1");
  };
  o.on_page_load = [&](App&, std::string_view, PageLoadEvent ev, const std::string& url) {
    seen.push_back(std::to_string(int(ev)) + " " + url);
  };
  ASSERT_TRUE(app.create_window(o));

  // The status tells only that the request was taken, not that the page loaded: a refusal by the
  // hook still counts as success, so the test has to look at the current address.
  ASSERT_TRUE(app.navigate("main", "https://example.invalid/"));
  EXPECT_EQ(*app.current_url("main"), "") << "a refused navigation loaded";
  ASSERT_TRUE(app.navigate("main", "http://127.0.0.1:4000/"));
  EXPECT_EQ(*app.current_url("main"), "http://127.0.0.1:4000/");
  // A sub-frame navigation is asked about but never replaces the page.
  EXPECT_TRUE(app.request_navigation("main", {"http://127.0.0.1:4000/frame", false, true}));
  // The refused address ends after its first question. The accepted one is asked about twice, with
  // load event 0 in between; that event still carries the old address, empty here, hence "0 " with
  // nothing after it. Events 1 and 2 carry the new one.
  EXPECT_EQ(*app.current_url("main"), "http://127.0.0.1:4000/");
  // Asked in any frame first, then as the main frame's own navigation once its load started.
  EXPECT_EQ(seen, (std::vector<std::string>{"nav https://example.invalid/ sub", "nav http://127.0.0.1:4000/ sub",
                                            "0 ", "nav http://127.0.0.1:4000/ main", "1 http://127.0.0.1:4000/",
                                            "2 http://127.0.0.1:4000/", "nav http://127.0.0.1:4000/frame sub user"}));
  // Unlike an address the hook refuses, an empty one is an error of the call itself.
  EXPECT_TRUE(app.navigate("main", "").error().size() > 0);
}

TEST(HeadlessWebViews, MainFrameRefusedAtItsOwnReportFinishesWithoutCommitting) {
  HeadlessApp app{test_context()};
  std::vector<std::string> seen;
  WindowOptions o = window("main", "");
  // Lets everything go on in any frame, refuses the external address as the main frame's own.
  o.on_navigation = [&](App&, std::string_view, const NavigationRequest& r) {
    return !r.main_frame || r.url.starts_with("http://127.0.0.1");
  };
  o.on_page_load = [&](App&, std::string_view, PageLoadEvent ev, const std::string& url) {
    seen.push_back(std::to_string(int(ev)) + " " + url);
  };
  ASSERT_TRUE(app.create_window(o));
  ASSERT_TRUE(app.navigate("main", "http://127.0.0.1:4000/a"));
  // Drops the events of the first load, so that only the refused navigation is compared below.
  seen.clear();
  EXPECT_FALSE(app.request_navigation("main", {"https://example.invalid/", true, true}));
  EXPECT_EQ(*app.current_url("main"), "http://127.0.0.1:4000/a");
  // Event 1 is missing, but 2 still follows 0, so a listener that shows progress from 0 to 2 is
  // not left waiting. Both name the page that stayed.
  EXPECT_EQ(seen, (std::vector<std::string>{"0 http://127.0.0.1:4000/a", "2 http://127.0.0.1:4000/a"}));
}

TEST(HeadlessWebViews, HookThatClosesItsWindowIsSafe) {
  HeadlessApp app{test_context()};
  WindowOptions o = window("settings", "");
  // The window goes away while `navigate` is still working on it. Allowing the navigation
  // afterwards makes the app go on past the hook, where it must notice that the window is gone.
  o.on_navigation = [](App& a, std::string_view label, const NavigationRequest&) {
    (void)a.close(label);
    return true;
  };
  ASSERT_TRUE(app.create_window(o));
  EXPECT_TRUE(app.navigate("settings", "tessmerel-app://shell/index.html"));
  EXPECT_FALSE(app.has_window("settings"));
}

TEST(HeadlessWebViews, CookiesOfAnAddressIncludePathScopedOnes) {
  HeadlessApp app{test_context()};
  app.add_cookie(session_cookie("session", "a", "app.tessmerel.dev", "/"));
  app.add_cookie(session_cookie("scoped", "b", "app.tessmerel.dev", "/workspace"));
  app.add_cookie(session_cookie("wide", "c", ".tessmerel.dev", "/"));
  app.add_cookie(session_cookie("other", "d", "elsewhere.dev", "/"));
  // The callback writes into the local `out` by reference, so the loop is run before the lambda
  // returns. Names come back in the order the cookies were added.
  auto names = [&](std::string url) {
    std::vector<std::string> out;
    app.cookies_for_url(url, [&](Result<std::vector<Cookie>> r) {
      ASSERT_TRUE(r);
      for (const auto& c : *r) out.push_back(c.name);
    });
    app.run_pending();
    return out;
  };
  EXPECT_EQ(names("https://app.tessmerel.dev/"), (std::vector<std::string>{"session", "wide"}));
  EXPECT_EQ(names("https://app.tessmerel.dev/workspace/x"), (std::vector<std::string>{"session", "scoped", "wide"}));
  // A cookie path matches whole segments: "/workspace" covers "/workspace/x" but not
  // "/workspacex", though both begin with the same text.
  EXPECT_EQ(names("https://app.tessmerel.dev/workspacex"), (std::vector<std::string>{"session", "wide"}));
  bool deleted = false;
  // The value is left empty while the stored one is "b": the cookie is found without comparing
  // values.
  app.delete_cookie(session_cookie("scoped", "", "app.tessmerel.dev", "/workspace"),
                    [&](Status s) { deleted = bool(s); });
  app.run_pending();
  EXPECT_TRUE(deleted);
  EXPECT_EQ(names("https://app.tessmerel.dev/workspace/x"), (std::vector<std::string>{"session", "wide"}));
  bool failed = false;
  // An unreadable address reaches the callback as an error, not as an empty list.
  app.cookies_for_url("not a url", [&](Result<std::vector<Cookie>> r) { failed = !r; });
  app.run_pending();
  EXPECT_TRUE(failed);
}

TEST(HeadlessLoop, WorkFromOtherThreadsRunsOnTheMainThreadAndExitRunsOnce) {
  Recorder rec;
  HeadlessApp app{test_context()};
  ASSERT_TRUE(app.build(rec.hooks()));
  std::thread::id ran_on;
  // `run_on_main` only queues the work. Joining the worker first makes the count of 1 below
  // certain, and `ran_on` then shows which thread ran it.
  std::thread worker([&] { app.run_on_main([&] { ran_on = std::this_thread::get_id(); }); });
  worker.join();
  EXPECT_EQ(app.run_pending(), 1u);
  EXPECT_EQ(ran_on, std::this_thread::get_id());

  ASSERT_TRUE(app.create_window(window("main")));
  // No hook holds the window back here, so the request to close is followed at once by its
  // destruction.
  app.user_close("main");
  app.exit(0);
  // The first code stands: this second call changes neither the exit code nor the recorded run
  // events.
  app.exit(3);
  EXPECT_EQ(app.exit_code(), 0);
  const std::string close = "main:" + std::to_string(int(WindowEventKind::CloseRequested));
  const std::string destroyed = "main:" + std::to_string(int(WindowEventKind::Destroyed));
  EXPECT_EQ(rec.lines, (std::vector<std::string>{"run:0:0", close, destroyed, "run:1:0", "run:2:0"}));
}

TEST(HeadlessLoop, FailedSetupFailsTheBuild) {
  HeadlessApp app{test_context()};
  AppHooks h;
  h.setup = [](App&) -> Status { return fail("could not build the menu"); };
  auto st = app.build(h);
  // Stops the test here if the build succeeded, since there would be no error to read. The text
  // from `setup` must come through unchanged.
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), "could not build the menu");
}

}  // namespace
}  // namespace tessmerel::platform
