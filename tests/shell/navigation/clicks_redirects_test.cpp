// `main`'s navigations through the headless window layer, as the engine reports them: the user's
// clicks decided before any request, server redirects that never act but for one of a click's
// load to another site, and the bound on what reaches the browser without a click.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "shell/navigation/navigation_fixture.h"
#include "shell/pages/page_state_fixture.h"

namespace tessmerel::testing {
namespace {

using platform::NavigationRequest;

class MainNavigationTest : public NavigationTest {
 protected:
  // `main` on This machine's page, with the hooks the setup hook installs.
  void make_main() {
    make_ready();
    sign_in_to({{"Acme", "ada", "org_acme"}});
    auto& o = app.window("main")->options;
    o.on_navigation = [this](platform::App&, std::string_view, const NavigationRequest& r) {
      return on_navigation(state, r);
    };
    o.on_page_load = [this](platform::App&, std::string_view, platform::PageLoadEvent e, const std::string& url) {
      on_page_load(state, e, url);
    };
    app.load("main", page);
    settle();
  }
  // A server's redirect of `main`'s load under way to `url`.
  bool redirected_to(const std::string& url) {
    NavigationRequest r{url, true, false};
    r.redirect = true;
    return app.request_navigation("main", r);
  }
  // A server's redirect of the load the user's click on a link of `main`'s page started.
  bool click_redirected_to(const std::string& url) {
    NavigationRequest r{url, true, true};
    r.redirect = true;
    r.clicked = true;
    return app.request_navigation("main", r);
  }
  // A script of the page sets its location.
  bool script_goes_to(const std::string& url) { return app.request_navigation("main", NavigationRequest{url, true, false}); }
  std::vector<std::string> opened_since(std::size_t before) const {
    return {opener->opened().begin() + static_cast<std::ptrdiff_t>(before), opener->opened().end()};
  }
  // What a page load of This machine's page starts by itself is left out.
  static std::vector<std::string> acted(std::vector<std::string> noted) {
    std::erase(noted, "account refresh");
    std::erase(noted, "page connections");
    return noted;
  }
  std::size_t count_lines(const LogCapture& logs, const std::string& start) const {
    const auto lines = logs.lines();
    return std::size_t(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(start); }));
  }

  const std::string page = std::string(kLocal) + "/o/team1";
};

// A click on a link (or a form the user sent) that leaves the page's origin is judged before any
// request: the page only moves when the policy lets it load in `main`; the browser gets the
// address as clicked, a link is followed with the page's source, the rest is refused.
TEST_F(MainNavigationTest, ClicksAreDecidedBeforeAnyRequest) {
  make_main();
  struct Case {
    std::string url;
    bool loads;
    std::vector<std::string> opened;
    std::vector<std::string> noted;
  };
  const std::vector<Case> cases = {
      {"https://docs.example/a?b=1#c", false, {"https://docs.example/a?b=1#c"}, {}},
      {"mailto:someone@example.test", false, {"mailto:someone@example.test"}, {}},
      {"tessmerel://connect?to=build-box", false, {}, {"connection link:2:1"}},
      {"tessmerel://auth/logout", false, {}, {"sign out:current:host_link"}},
      {"data:text/html,<p>x</p>", false, {}, {}},
      {std::string(kHosted) + "/workspace/p", true, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    app.load("main", page);
    settle();
    const std::size_t before = opener->opened().size();
    EXPECT_EQ(app.click_link("main", c.url), c.loads);
    EXPECT_EQ(opened_since(before), c.opened);
    EXPECT_EQ(main_address(), c.loads ? c.url : page);
    EXPECT_EQ(acted(c.noted.empty() ? settle() : wait_noted(c.noted.size())), c.noted);
  }
}

// Links holding what a browser follows though RFC 3986 does not allow it raw ("|", "[", "]",
// "{", "}", a "%" not followed by two hexadecimal digits) are followed: an outside one reaches the
// browser once, escaped, so that no character is anything but what the address says; one of the
// page's own origin moves `main` there.
TEST_F(MainNavigationTest, LinksWithCharactersABrowserFollowsAreFollowed) {
  make_main();
  struct Case {
    std::string tail;
    std::string escaped;
  };
  const std::vector<Case> cases = {
      {"/a|b", "/a%7Cb"},
      {"/x?family=A|B", "/x?family=A%7CB"},
      {"/x?a[0]=1", "/x?a%5B0%5D=1"},
      {"/x#sec{1}", "/x#sec%7B1%7D"},
      {"/100%zz", "/100%25zz"},
      {"/search?tags[]=a&q=a|b#{x}", "/search?tags%5B%5D=a&q=a%7Cb#%7Bx%7D"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tail);
    app.load("main", page);
    settle();
    const std::size_t before = opener->opened().size();
    EXPECT_FALSE(app.click_link("main", "https://docs.example" + c.tail));
    EXPECT_EQ(opened_since(before), std::vector<std::string>{"https://docs.example" + c.escaped});
    EXPECT_EQ(main_address(), page);
    // Of the page's own origin: the engine's to go, and the page goes.
    EXPECT_TRUE(app.click_link("main", std::string(kLocal) + c.tail));
    EXPECT_EQ(main_address(), std::string(kLocal) + c.tail);
    EXPECT_EQ(opened_since(before).size(), 1u);
    EXPECT_EQ(acted(settle()), std::vector<std::string>{});
  }
}

// `main`'s guard leaves the places `main` may show to the engine as the known places and the
// sign-in change: a click to the hosted workspace then goes on as the user's own navigation (the
// hook judges it as it goes, and still answers the hosted sign-in page itself); signed out, the
// same click is stopped again and its address goes to the browser as clicked.
TEST_F(MainNavigationTest, ClicksThePolicyAllowsGoOnInThePage) {
  make_main();
  std::vector<std::string> heard;
  auto& o = app.window("main")->options;
  o.on_navigation = [this, &heard](platform::App&, std::string_view, const NavigationRequest& r) {
    heard.push_back(std::string(r.clicked ? "clicked " : r.main_frame ? "main " : "asked ") + r.url);
    return on_navigation(state, r);
  };
  state->nav_state.tell_known_places();
  settle();
  EXPECT_EQ(app.window("main")->guard_passes, link_guard_passes(*state->nav_state.read()));

  const std::string workspace = std::string(kHosted) + "/workspace/p";
  EXPECT_TRUE(app.click_link("main", workspace));
  EXPECT_EQ(heard, (std::vector<std::string>{"asked " + workspace, "main " + workspace}));
  EXPECT_EQ(main_address(), workspace);

  app.load("main", page);
  settle();
  heard.clear();
  const std::string sign_in = std::string(kHosted) + "/login?next=x";
  app.click_link("main", sign_in);
  ASSERT_FALSE(heard.empty());
  EXPECT_EQ(heard.front(), "clicked " + sign_in);
  EXPECT_EQ(main_address(), page);

  // Nothing but the write: the guard hears of it.
  state->nav_state.write()->signed_in = false;
  settle();
  heard.clear();
  const std::size_t before = opener->opened().size();
  EXPECT_FALSE(app.click_link("main", workspace));
  EXPECT_EQ(heard, (std::vector<std::string>{"clicked " + workspace}));
  EXPECT_EQ(opened_since(before), (std::vector<std::string>{workspace}));
  EXPECT_EQ(main_address(), page);
}

// A redirect never acts: one to a link, to another place on the web or to anything but an http(s)
// page is refused in whatever frame it happens, and the failed load it ends in is not taken for
// the page's own navigation. One to a place `main` may show goes on.
TEST_F(MainNavigationTest, RedirectsNeverActAsLinksOrOpenTheBrowser) {
  make_main();
  struct Case {
    std::string url;
    bool goes_on;
  };
  const std::vector<Case> cases = {
      {"tessmerel://connect?to=build-box", false},
      {"tessmerel://updates/check", false},
      {"tessmerel://auth/logout", false},
      {"tessmerel://connections/manage", false},
      {"https://elsewhere.example/landing", false},
      {"mailto:someone@example.test", false},
      {"about:blank", false},
      {"data:text/html,x", false},
      {"tessmerel-app://shell/index.html", false},
      {std::string(kLocal) + "/o/team2", true},
      {std::string(kHosted) + "/workspace", true},
  };
  LogCapture logs(log_shell());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    app.load("main", page);
    settle();
    EXPECT_EQ(redirected_to(c.url), c.goes_on);
    EXPECT_EQ(main_address(), c.goes_on ? c.url : page);
    // The layer's report of the failed load under the redirect's address is not made.
    if (!c.goes_on) { EXPECT_FALSE(app.load_failed("main", c.url)); }
    EXPECT_EQ(acted(settle()), std::vector<std::string>{});
    // Any frame's redirect: the same answer, and nothing acts.
    NavigationRequest frame{c.url, false, false};
    frame.redirect = true;
    EXPECT_EQ(on_navigation(state, frame), c.goes_on);
  }
  EXPECT_TRUE(opener->opened().empty());
  EXPECT_EQ(acted(settle()), std::vector<std::string>{});
  // One line a second, with the origin only.
  EXPECT_EQ(count_lines(logs, "warning refused a redirect to "), 1u);
  EXPECT_EQ(logs.lines().front(), "warning refused a redirect to tessmerel://connect");
  a_while_later();
  EXPECT_FALSE(redirected_to("https://elsewhere.example/landing?token=secret"));
  EXPECT_EQ(logs.lines().back(), "warning refused a redirect to https://elsewhere.example (17 more like it left out)");

  // The same address asked for directly by the page is the page's own again: its failed load
  // (a scheme the engine does not load) is followed as the page's link.
  app.load("main", page);
  settle();
  EXPECT_FALSE(script_goes_to("tessmerel://connect?to=build-box"));
  EXPECT_EQ(wait_noted(1), std::vector<std::string>{"connection link:2:1"});
}

// A link of `main`'s own origin that the user clicked, whose server sends the load to another
// site: the browser gets that address as clicked (escaped, once for each click, without the bound
// on unclicked addresses and without using it up). A redirect of such a click to a link, a mail
// address or anything but an http(s) page is refused as any redirect is; one to a place `main`
// may show goes on.
TEST_F(MainNavigationTest, AClickedLinkSentToAnotherSiteReachesTheBrowser) {
  make_main();
  LogCapture logs(log_shell());
  struct Case {
    std::string url;
    bool goes_on;
    std::vector<std::string> opened;
  };
  const std::vector<Case> cases = {
      {"https://elsewhere.example/landing?a[0]=1#{x}", false, {"https://elsewhere.example/landing?a%5B0%5D=1#%7Bx%7D"}},
      {"http://elsewhere.example/again", false, {"http://elsewhere.example/again"}},
      {"tessmerel://connect?to=build-box", false, {}},
      {"tessmerel://auth/logout", false, {}},
      {"mailto:someone@example.test", false, {}},
      {"file:///etc/passwd", false, {}},
      {"data:text/html,x", false, {}},
      {"about:blank", false, {}},
      {"tessmerel-app://shell/index.html", false, {}},
      {std::string(kLocal) + "/o/team2", true, {}},
      {std::string(kHosted) + "/workspace", true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    app.load("main", page);
    settle();
    const std::size_t before = opener->opened().size();
    EXPECT_EQ(click_redirected_to(c.url), c.goes_on);
    EXPECT_EQ(main_address(), c.goes_on ? c.url : page);
    if (!c.goes_on) { EXPECT_FALSE(app.load_failed("main", c.url)); }
    EXPECT_EQ(opened_since(before), c.opened);
    EXPECT_EQ(acted(settle()), std::vector<std::string>{});
  }
  // Nobody's click: the same redirect is refused, and the page's own navigation still opens the
  // browser once (the clicks used nothing of its bound).
  a_while_later();
  app.load("main", page);
  settle();
  const std::size_t before = opener->opened().size();
  EXPECT_FALSE(redirected_to("https://elsewhere.example/unclicked"));
  EXPECT_FALSE(script_goes_to("https://elsewhere.example/script"));
  EXPECT_EQ(opened_since(before), std::vector<std::string>{"https://elsewhere.example/script"});
  EXPECT_EQ(count_lines(logs, "warning refused a redirect to https://elsewhere.example"), 1u);
}

// While signed in, a redirect to the hosted sign-in page is the hosted session ending: it still
// renews the session rather than loading the page.
TEST_F(MainNavigationTest, ARedirectToTheHostedSignInPageStillRenewsTheSession) {
  make_main();
  app.load("main", std::string(kHosted) + "/workspace");
  settle();
  EXPECT_FALSE(redirected_to(std::string(kHosted) + "/login"));
  EXPECT_TRUE(state->nav_state.read()->hosted_login_retried);
}

// What reaches the browser with nobody's click (a script setting the location, a frame moving the
// top) opens it once every 5 s; the rest are dropped, with one log line a second that counts them.
// Clicks are not bounded, and do not use up the bound.
TEST_F(MainNavigationTest, NavigationsNobodyClickedOpenTheBrowserOnceEveryFiveSeconds) {
  make_main();
  LogCapture logs(log_shell());
  struct Step {
    std::chrono::milliseconds after;  // since the step before
    std::string url;
    bool clicked;
    bool opens;
  };
  const std::vector<Step> steps = [] {
    std::vector<Step> s;
    // 40 in 2.4 s: the first opens.
    for (int i = 0; i < 40; ++i) s.push_back({std::chrono::milliseconds(i ? 60 : 0), "https://spam.example/" + std::to_string(i), false, i == 0});
    // Clicks meanwhile all open.
    for (int i = 0; i < 3; ++i) s.push_back({std::chrono::milliseconds(10), "https://docs.example/" + std::to_string(i), true, true});
    // 5 s after the last one opened: one more; just before: none.
    s.push_back({std::chrono::milliseconds(5000 - 39 * 60 - 30 - 1), "https://spam.example/early", false, false});
    s.push_back({std::chrono::milliseconds(1), "https://spam.example/late", false, true});
    s.push_back({std::chrono::milliseconds(4000), "mailto:x@spam.example", false, false});
    s.push_back({std::chrono::milliseconds(1000), "mailto:x@spam.example", false, true});
    return s;
  }();
  std::vector<std::string> want;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.url);
    clock.advance(step.after);
    if (step.clicked) EXPECT_FALSE(app.click_link("main", step.url));
    else EXPECT_FALSE(script_goes_to(step.url));
    if (step.opens) want.push_back(step.url);
    EXPECT_EQ(main_address(), page);
  }
  EXPECT_EQ(opener->opened(), want);
  // 39 dropped in the first 2.4 s: one line, then one line for those of the next seconds.
  const auto lines = logs.lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0],
            "warning did not open https://spam.example in the browser: nobody clicked it, and the last such address "
            "was opened less than 5 s ago");
  // At 60 ms, 1,080 ms, 2,100 ms, 4,999 ms and 9,000 ms.
  EXPECT_EQ(count_lines(logs, "warning did not open "), 5u);
  EXPECT_TRUE(lines[1].ends_with("(16 more like it left out)")) << lines[1];
}

// The settings window opens its web links in the browser: a click at once, a page's own
// navigation within the same bound; a redirect never.
TEST_F(MainNavigationTest, TheSettingsWindowsLinksKeepTheSameRules) {
  make_main();
  auto link = [&](const std::string& url, bool clicked, bool redirect = false) {
    NavigationRequest r{url, true, false};
    r.clicked = clicked;
    r.redirect = redirect;
    return on_settings_link(state, r);
  };
  EXPECT_FALSE(link("https://docs.example/1", true));
  EXPECT_FALSE(link("https://docs.example/2", true));
  EXPECT_FALSE(link("https://docs.example/3", false));
  EXPECT_FALSE(link("https://docs.example/4", false));
  EXPECT_FALSE(link("https://docs.example/5", true, true));
  EXPECT_TRUE(link("tessmerel-app://shell/index.html#/settings", false));
  EXPECT_EQ(opener->opened(),
            (std::vector<std::string>{"https://docs.example/1", "https://docs.example/2", "https://docs.example/3"}));
}

}  // namespace
}  // namespace tessmerel::testing
