// Navigation decided before anything leaves `main`, end to end: the real application under Xvfb
// with openbox, the stand-in's workbench serving a page of outside links, real clicks through the
// X server (xdotool), a recording outside site (tests/standin/outside.py), the recording opener
// of the sandbox's desktop and a recording ssh program in place of ssh.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/desktop_session.h"
#include "e2e/outside_site.h"
#include "e2e/recording_opener.h"

namespace tessmerel::e2e {
namespace {

class NavigationE2E : public DesktopSessionE2E {
 protected:
  void SetUp() override {
    DesktopSessionE2E::SetUp();
    if (IsSkipped()) return;
    install_recording_opener(*sandbox, opened_file());
    write_settings({{"connections", Json::array({{{"id", "box"}, {"label", "Build box"}, {"target", "build-box"}}})}});
    // Any ssh the application starts only writes down that it was started.
    const fs::path ssh = sandbox->root() / "bin" / "record-ssh";
    std::ofstream(ssh) << "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" << ssh_calls().string() << "'\nexit 255\n";
    fs::permissions(ssh, fs::perms::owner_all);
    sandbox->set_env("TESSMEREL_DESKTOP_SSH", ssh.string());
    outside = std::make_unique<OutsideSite>(sandbox->root());
    ASSERT_FALSE(outside->url().empty());
  }
  void TearDown() override {
    DesktopSessionE2E::TearDown();
    outside.reset();
  }

  fs::path opened_file() const { return sandbox->root() / "opened.txt"; }
  fs::path ssh_calls() const { return sandbox->root() / "ssh-calls.txt"; }
  std::vector<std::string> opened() const { return file_lines(opened_file()); }

  // The workbench page of outside links, shown in `main`.
  void show_links_page() {
    const std::string o = outside->url();
    const std::string page = R"(<!doctype html><html><head><title>links</title><style>
body { margin: 0; font: 18px sans-serif; } .row { display: block; height: 40px; line-height: 40px; padding: 0 12px; }
</style></head><body>
<a class="row" id="plain" href=")" + o + R"(/plain">An outside page</a>
<a class="row" id="to-connect" href=")" + o + "/302?to=" + encoded("tessmerel://connect?to=box") + R"(">Redirects to a connection link</a>
<a class="row" id="to-other" href=")" + o + "/302?to=" + encoded(o + "/landing") + R"(">Redirects to another outside page</a>
<a class="row" id="basic" href=")" + o + R"(/401">Asks for credentials</a>
<form class="row" id="post" method="post" action=")" + o + R"(/form"><input name="comment" value="hello">
  <button id="send">Send</button></form>
<a class="row" id="blank" target="_blank" href=")" + o + R"(/blank">In a new window</a>
<a class="row" id="routed" href=")" + o + R"(/routed">Routed by the page</a>
<button class="row" id="storm">Go somewhere 40 times</button>
<script>
document.getElementById('routed').addEventListener('click', e => {
  e.preventDefault(); history.pushState({}, '', '/routed-here'); document.title = 'routed';
});
document.getElementById('storm').addEventListener('click', () => {
  let i = 0;
  const t = setInterval(() => { location.href = ')" + o + R"(/storm/' + i++; if (i === 40) clearInterval(t); }, 60);
});
</script></body></html>)";
    show_served_page(origin, "/links", page);
  }

  // Clicks the middle of the element `id` of `main`'s page with the pointer, as a user does.
  void click(const std::string& id) { ASSERT_TRUE(click_on("main", "#" + id)) << id << "\n" << app->log(); }
  // Clicks `id` and waits until the browser was handed `address`.
  void click_and_expect_browser(const std::string& id, const std::string& address) {
    const std::size_t before = opened().size();
    click(id);
    ASSERT_TRUE(poll_until([&] { return opened().size() > before; }, 30s)) << id << "\n" << app->log();
    EXPECT_EQ(opened().back(), address) << id;
  }
  // Windows of the application on the display, as the X server lists them.
  std::size_t app_windows() const {
    const std::string out = run(std::string(XDOTOOL_PROGRAM) + " search --onlyvisible --pid " + std::to_string(app->pid()));
    return std::size_t(std::count(out.begin(), out.end(), '\n'));
  }
  std::string main_url() const { return value(Json{{"op", "url"}, {"window", "main"}}).get<std::string>(); }
  void start_on_links_page() {
    start("app.log");
    origin = wait_for_workbench();
    ASSERT_FALSE(origin.empty()) << read_file(call_log()) << app->log();
    bring_back_main();
    show_links_page();
  }

  // A page of rows (class "row") of 40 pixels.
  static std::string rows_page(const std::string& title, const std::string& body) {
    return "<!doctype html><html><head><title>" + title + R"(</title><style>
body { margin: 0; font: 18px sans-serif; } .row { display: block; height: 40px; line-height: 40px; padding: 0 12px; }
</style></head><body>)" + body + "</body></html>";
  }
  // Links with a ping to the outside site: an outside link, a link in a frame and a link of the
  // workbench (rows of a page's body).
  std::string pinged_links() const {
    const std::string o = outside->url();
    return R"(<a class="row" id="pinged-out" href=")" + o + "/pinged-out\" ping=\"" + o + R"(/ping-out">An outside link with a ping</a>
<iframe id="frame" style="display: block; width: 500px; height: 40px; border: 0" srcdoc="<body style='margin: 0'><a href='/pinged-frame' ping=')" +
           o + R"(/ping-frame' style='display: block; height: 40px; font: 18px sans-serif'>A frame's link with a ping</a>"></iframe>
<a class="row" id="pinged" href="/pinged" ping=")" + o + R"(/ping">A workbench link with a ping</a>
)";
  }
  // Clicks the links of pinged_links() as the user does: the outside one reaches the browser, the
  // frame's and the workbench's go on in the page.
  void click_pinged_links() {
    click_and_expect_browser("pinged-out", outside->url() + "/pinged-out");
    click("frame");
    ASSERT_EQ(eval_until(sock(), "const d = document.getElementById('frame').contentDocument;"
                                 " return !!d && d.readyState === 'complete' && d.location.pathname",
                         "/pinged-frame", 30s),
              "/pinged-frame")
        << app->log();
    click("pinged");
    ASSERT_EQ(eval_until(sock(), "return document.readyState === 'complete' && location.href", origin + "/pinged", 30s),
              origin + "/pinged")
        << app->log();
    std::this_thread::sleep_for(1s);  // a ping would have been sent by now
  }

  std::unique_ptr<OutsideSite> outside;
  std::string origin;
};

// Every outside link the user clicks reaches the browser as written, and the outside site hears
// nothing from the application: not the plain link, not the links whose server would redirect
// (to a saved connection's link, or elsewhere), not the one asking for credentials, not the form
// the user sends. A new-window link goes the new-window road; a click the page routes itself
// stays in the page.
TEST_F(NavigationE2E, ClickedOutsideLinksReachOnlyTheBrowser) {
  ASSERT_NO_FATAL_FAILURE(start_on_links_page());
  const std::string o = outside->url();
  const std::size_t windows = app_windows();

  click_and_expect_browser("plain", o + "/plain");
  click_and_expect_browser("to-connect", o + "/302?to=" + encoded("tessmerel://connect?to=box"));
  click_and_expect_browser("to-other", o + "/302?to=" + encoded(o + "/landing"));
  click_and_expect_browser("basic", o + "/401");
  click_and_expect_browser("send", o + "/form");
  click_and_expect_browser("blank", o + "/blank");
  click("routed");
  ASSERT_EQ(eval_until(sock(), "return document.title", "routed", 20s), "routed");

  EXPECT_EQ(eval(sock(), "return location.href")["value"], origin + "/routed-here");
  EXPECT_EQ(opened().size(), 6u) << app->log();
  EXPECT_EQ(app_windows(), windows);
  const std::string shot = screenshot("navigation-clicked");
  std::this_thread::sleep_for(1s);  // anything late would still show below
  EXPECT_EQ(outside->requests(), std::vector<std::string>{}) << app->log();
  EXPECT_FALSE(fs::exists(ssh_calls())) << read_file(ssh_calls());
  EXPECT_EQ(app->log().find("following "), std::string::npos) << app->log();
  std::cout << "screenshot: " << shot << "\n";
}

// What nobody clicked: a button that sets the page's address 40 times opens the browser once; a
// script navigation to a link whose server redirects to a saved connection's link reaches that
// server (the one request left on this road) but never connects; a frame whose server asks for
// credentials gets no dialog.
TEST_F(NavigationE2E, NavigationsNobodyClickedAreBoundedAndRedirectsNeverAct) {
  ASSERT_NO_FATAL_FAILURE(start_on_links_page());
  const std::string o = outside->url();
  const std::size_t windows = app_windows();

  click("storm");
  ASSERT_TRUE(poll_until([&] { return !opened().empty(); }, 30s)) << app->log();
  // The 40 navigations take 2.4 s; the browser would have opened for any of them up to 5 s after
  // the first.
  std::this_thread::sleep_for(4s);
  ASSERT_EQ(opened().size(), 1u) << app->log();
  EXPECT_TRUE(opened().front().starts_with(o + "/storm/")) << opened().front();
  EXPECT_EQ(main_url(), origin + "/links");

  const std::string to_connect = o + "/302?to=" + encoded("tessmerel://connect?to=box");
  ASSERT_TRUE(eval(sock(), "location.href = " + Json(to_connect).dump() + "; return true").value("ok", false));
  ASSERT_TRUE(poll_until(
      [&] { return app->log().find("refused a redirect to tessmerel://connect") != std::string::npos; }, 30s))
      << app->log();

  ASSERT_TRUE(eval(sock(), "const f = document.createElement('iframe'); f.src = " + Json(o + "/401-frame").dump() +
                               "; document.body.appendChild(f); return true")
                  .value("ok", false));
  ASSERT_TRUE(poll_until(
      [&] { return app->log().find("refused a request for credentials from " + o) != std::string::npos; }, 30s))
      << app->log();
  std::this_thread::sleep_for(2s);  // the connection would have started by now
  const std::string shot = screenshot("navigation-unclicked");
  std::cout << "screenshot: " << shot << "\n";

  EXPECT_EQ(opened().size(), 1u) << app->log();
  EXPECT_FALSE(fs::exists(ssh_calls())) << read_file(ssh_calls());
  EXPECT_EQ(app->log().find("following Connect"), std::string::npos) << app->log();
  EXPECT_EQ(app_windows(), windows);
  EXPECT_EQ(eval(sock(), "return document.title")["value"], "links");
  const auto requests = outside->requests();
  EXPECT_NE(std::find(requests.begin(), requests.end(), "GET /302?to=" + encoded("tessmerel://connect?to=box")),
            requests.end());
  EXPECT_NE(std::find(requests.begin(), requests.end(), "GET /401-frame"), requests.end());
}

// Links holding what a browser follows though RFC 3986 does not allow it raw ("|", "[", "]",
// "{", "}", a "%" not followed by two hexadecimal digits), clicked as the user does: each outside
// one reaches the browser once, escaped, so that no character is anything but what the address
// says, and the outside site hears nothing; each one of the workbench's own origin moves `main`
// there, to the address the page then shows (and the engine committed).
TEST_F(NavigationE2E, LinksWithCharactersABrowserFollowsReachTheirPlace) {
  ASSERT_NO_FATAL_FAILURE(start_on_links_page());
  const std::string o = outside->url();
  struct Link {
    std::string id, href, reached;  // reached: what the browser got, or what `main` shows
  };
  const std::vector<Link> outside_links = {
      {"out-bar", o + "/a|b", o + "/a%7Cb"},
      {"out-query-bar", o + "/x?family=A|B", o + "/x?family=A%7CB"},
      {"out-index", o + "/x?a[0]=1", o + "/x?a%5B0%5D=1"},
      {"out-braces", o + "/x#sec{1}", o + "/x#sec%7B1%7D"},
      {"out-percent", o + "/100%zz", o + "/100%25zz"},
  };
  const std::vector<Link> own_links = {
      {"own-brackets", "/search?tags[]=a", origin + "/search?tags[]=a"},
      {"own-bar", "?q=a|b", origin + "/odd?q=a|b"},
      {"own-path", "/odd/a|b[1]", origin + "/odd/a|b[1]"},
      {"own-braces", "/search#sec{1}", origin + "/search#sec{1}"},
      {"own-percent", "/100%zz", origin + "/100%zz"},
  };
  std::string page = "<!doctype html><html><head><title>odd</title><style>body { margin: 0; font: 18px sans-serif; }"
                     " .row { display: block; height: 40px; line-height: 40px; padding: 0 12px; }</style></head><body>";
  for (const auto* links : {&outside_links, &own_links})
    for (const Link& l : *links) page += "<a class=\"row\" id=\"" + l.id + "\" href=\"" + l.href + "\">" + l.href + "</a>";
  page += "</body></html>";

  show_served_page(origin, "/odd", page);
  const std::string shot = screenshot("navigation-odd-links");
  for (const Link& l : outside_links) click_and_expect_browser(l.id, l.reached);
  EXPECT_EQ(opened().size(), outside_links.size()) << app->log();
  for (const Link& l : own_links) {
    SCOPED_TRACE(l.id);
    show_served_page(origin, "/odd", page);
    click(l.id);
    EXPECT_EQ(eval_until(sock(), "return document.readyState === 'complete' && location.href", l.reached, 30s), l.reached)
        << app->log();
    EXPECT_EQ(main_url(), l.reached);
  }
  std::this_thread::sleep_for(1s);  // anything late would still show below
  EXPECT_EQ(opened().size(), outside_links.size()) << app->log();
  EXPECT_EQ(outside->requests(), std::vector<std::string>{}) << app->log();
  EXPECT_EQ(app->log().find("blocked "), std::string::npos) << app->log();
  std::cout << "screenshot: " << shot << "\n";
}

// A click on a control inside an outside link that the engine follows the link for (a button, a
// field) is the user's click on the link: the browser gets its address each time, a second click
// at once too, and the outside site hears nothing. No link sends its ping, whether it goes out or
// stays in the workbench, nor one in a frame.
TEST_F(NavigationE2E, AControlInsideALinkClicksTheLinkAndNoLinkPings) {
  ASSERT_NO_FATAL_FAILURE(start_on_links_page());
  const std::string o = outside->url();
  const std::string page = rows_page("controls", R"(
<a class="row" href=")" + o + R"(/wrapped"><button id="wrapped">A button in an outside link</button></a>
<a class="row" href=")" + o + R"(/wrapped-field"><input id="field" value="A field in an outside link"></a>
)" + pinged_links());
  show_served_page(origin, "/controls", page);
  const std::string shot = screenshot("navigation-controls");

  click_and_expect_browser("wrapped", o + "/wrapped");
  click_and_expect_browser("wrapped", o + "/wrapped");
  click_and_expect_browser("field", o + "/wrapped-field");
  ASSERT_NO_FATAL_FAILURE(click_pinged_links());
  EXPECT_EQ(opened().size(), 4u) << app->log();
  EXPECT_EQ(outside->requests(), std::vector<std::string>{}) << app->log();
  EXPECT_EQ(app->log().find("nobody clicked it"), std::string::npos) << app->log();
  std::cout << "screenshot: " << shot << "\n";
}

// A control inside an outside link that takes the click in the engine keeps it: a box or a radio
// button is ticked, a file field opens its chooser, a label clicks its control (inside the link,
// or outside it, or a label outside the link its control inside it), a summary opens its details;
// the browser gets nothing and the outside site hears nothing. A middle click on a box ticks it
// too, and Space on a box in a link ticks it. What the engine follows the link for still goes to
// the browser: a label's click on a field inside the link, a middle click on a summary, and a
// middle click on a button that sends its form (the link, not the form, as the engine has it).
TEST_F(NavigationE2E, AControlInsideALinkTakesTheClicksItTakesInTheEngine) {
  ASSERT_NO_FATAL_FAILURE(start_on_links_page());
  const std::string o = outside->url();
  const std::string page = rows_page("taken", R"(
<a class="row" href=")" + o + R"(/box-link"><input type="checkbox" id="box"> A box in an outside link</a>
<a class="row" href=")" + o + R"(/radio-link"><input type="radio" id="radio"> A radio button in an outside link</a>
<a class="row" href=")" + o + R"(/file-link"><input type="file" id="file"></a>
<a class="row" href=")" + o + R"(/label-link"><label><input type="checkbox" id="labelled"> <span id="label">A label around a box</span></label></a>
<div class="row"><input type="checkbox" id="outside-box"> <a href=")" + o + R"(/label-for-link"><label for="outside-box" id="label-for">A label in a link, for a box outside it</label></a></div>
<div class="row"><label for="inside-box" id="label-outside">A label outside a link, for the box in it</label> <a href=")" + o + R"(/inside-box-link"><input type="checkbox" id="inside-box"></a></div>
<a class="row" href=")" + o + R"(/summary-link"><details id="details"><summary id="summary">A summary in an outside link</summary></details></a>
<a class="row" href=")" + o + R"(/key-box-link"><input type="checkbox" id="key-box"> A box ticked with Space</a>
<a class="row" href=")" + o + R"(/label-field-link"><label for="labelled-field" id="label-field">A label for a field</label> <input id="labelled-field"></a>
<form id="sent" method="post" action=")" + o + R"(/sent"></form>
<a class="row" href=")" + o + R"(/form-button-link"><button form="sent" id="form-button">A button that sends its form</button></a>
)");
  show_served_page(origin, "/taken", page);
  const std::string before = screenshot("navigation-taken-before");

  // What the page shows of a control: a box or radio button ticked, the details open.
  auto state = [&](const std::string& expression) { return eval(sock(), "return " + expression)["value"]; };
  auto ticked = [&](const std::string& id) { return "document.getElementById('" + id + "').checked"; };
  struct Taken {
    std::string id, how, expression;  // how: "click" or "middle"
  };
  const std::vector<Taken> taken = {
      {"box", "click", ticked("box")},
      {"radio", "click", ticked("radio")},
      {"label", "click", ticked("labelled")},
      {"label-for", "click", ticked("outside-box")},
      {"label-outside", "click", ticked("inside-box")},
      {"summary", "click", "document.getElementById('details').open"},
      {"box", "middle", "!" + ticked("box")},
  };
  for (const Taken& t : taken) {
    SCOPED_TRACE(t.id + " " + t.how);
    ASSERT_EQ(state(t.expression), false);
    const std::string at = screen_point("main", "#" + t.id);
    ASSERT_FALSE(at.empty());
    ASSERT_EQ(xdotool("mousemove " + at + (t.how == "middle" ? " click 2" : " click 1")), 0);
    EXPECT_EQ(eval_until(sock(), "return " + t.expression, true, 20s), true) << app->log();
  }
  const std::string after = screenshot("navigation-taken-after");
  // Space on a box that has the keyboard.
  ASSERT_TRUE(eval(sock(), "document.getElementById('key-box').focus(); return true").value("ok", false));
  ASSERT_EQ(xdotool("key space"), 0);
  EXPECT_EQ(eval_until(sock(), "return " + ticked("key-box"), true, 20s), true) << app->log();
  // The file field opens the engine's file chooser over `main`.
  auto choosers = [&] {
    const Json all = value(Json{{"op", "dialogs"}});
    return all.is_array() ? std::count_if(all.begin(), all.end(), [](const Json& d) { return d.contains("folder"); }) : 0;
  };
  click("file");
  ASSERT_TRUE(poll_until([&] { return choosers() == 1; }, 20s)) << value(Json{{"op", "dialogs"}}).dump() << app->log();
  const std::string chooser = screenshot("navigation-taken-file-chooser");
  ASSERT_TRUE(control(sock(), Json{{"op", "close_dialog"}})["ok"]);
  ASSERT_TRUE(poll_until([&] { return choosers() == 0; }, 20s));
  std::this_thread::sleep_for(1s);  // the browser would have been handed a link by now
  EXPECT_EQ(opened(), std::vector<std::string>{}) << app->log();

  click_and_expect_browser("label-field", o + "/label-field-link");
  for (const char* id : {"summary", "form-button"}) {
    SCOPED_TRACE(id);
    const std::size_t handed = opened().size();
    const std::string at = screen_point("main", std::string("#") + id);
    ASSERT_FALSE(at.empty());
    ASSERT_EQ(xdotool("mousemove " + at + " click 2"), 0);
    ASSERT_TRUE(poll_until([&] { return opened().size() > handed; }, 30s)) << app->log();
  }
  EXPECT_EQ(opened(), (std::vector<std::string>{o + "/label-field-link", o + "/summary-link", o + "/form-button-link"}))
      << app->log();
  std::this_thread::sleep_for(1s);  // anything late would still show below
  EXPECT_EQ(outside->requests(), std::vector<std::string>{}) << app->log();
  EXPECT_EQ(main_url(), origin + "/taken");
  std::cout << "screenshots: " << before << " " << after << " " << chooser << "\n";
}

// When the rule that blocks pings cannot be compiled (its folder cannot be written: a file stands
// where it goes, which stops even root), no link sends its ping all the same: not an outside
// link, not a link in a frame, not a workbench link.
TEST_F(NavigationE2E, NoLinkPingsWhenThePingRuleCannotBeCompiled) {
  const fs::path rules = sandbox->root() / "data" / "io.tessmerel.workbench" / "webcache" / "content-rules";
  fs::create_directories(rules.parent_path());
  std::ofstream(rules) << "not a folder";
  ASSERT_NO_FATAL_FAILURE(start_on_links_page());
  ASSERT_TRUE(log_shows("could not compile the rule that stops link pings", 30s)) << app->log();
  show_served_page(origin, "/pings", rows_page("pings", pinged_links()));
  const std::string shot = screenshot("navigation-pings-without-rule");
  ASSERT_NO_FATAL_FAILURE(click_pinged_links());
  EXPECT_EQ(opened().size(), 1u) << app->log();
  EXPECT_EQ(outside->requests(), std::vector<std::string>{}) << app->log();
  std::cout << "screenshot: " << shot << "\n";
}

// A click on a link of the workbench's own origin whose server sends it to another site: that
// address reaches the browser once, as clicked, before any request to it. The same server's
// redirect to a tessmerel:// link, to a mail address or to a file opens nothing and follows no
// link, and neither does one of a page script's navigation or of a frame's link.
TEST_F(NavigationE2E, AWorkbenchLinkSentToAnotherSiteOpensTheBrowserOnce) {
  ASSERT_NO_FATAL_FAILURE(start_on_links_page());
  const std::string o = outside->url();
  const Json redirects = {{"/go-out", o + "/landing?a[0]=1"},
                          {"/go-link", "tessmerel://connect?to=box"},
                          {"/go-mail", "mailto:someone@example.test"},
                          {"/go-script", o + "/scripted"},
                          {"/go-frame", o + "/from-frame"},
                          {"/go-file", "file:///etc/passwd"}};
  const std::string page = R"(<!doctype html><html><head><title>sent on</title><style>
body { margin: 0; font: 18px sans-serif; } .row { display: block; height: 40px; line-height: 40px; padding: 0 12px; }
</style></head><body>
<a class="row" id="out" href="/go-out">Sent to an outside page</a>
<a class="row" id="link" href="/go-link">Sent to a connection link</a>
<a class="row" id="mail" href="/go-mail">Sent to a mail address</a>
<button class="row" id="scripted" onclick="location.href = '/go-script'">A script's navigation, sent outside</button>
<iframe id="frame" style="display: block; width: 400px; height: 40px; border: 0" srcdoc="<a href='/go-frame'
  style='display: block; height: 40px; font: 18px sans-serif'>A frame's link, sent outside</a>"></iframe>
<a class="row" id="file" href="/go-file">Sent to a file</a>
</body></html>)";
  show_served_page(origin, "/sent-on", page, redirects);
  const std::string shot = screenshot("navigation-sent-on");

  click_and_expect_browser("out", o + "/landing?a%5B0%5D=1");
  for (const char* id : {"link", "mail", "scripted", "frame"}) {
    SCOPED_TRACE(id);
    const std::size_t refusals = count_of(app->log(), "refused a redirect to ");
    click(id);
    // One line a second: each refusal has a line of its own.
    EXPECT_TRUE(poll_until([&] { return count_of(app->log(), "refused a redirect to ") > refusals; }, 30s)) << app->log();
    std::this_thread::sleep_for(1200ms);
    EXPECT_EQ(eval(sock(), "return location.href")["value"], origin + "/sent-on");
  }
  click("file");
  std::this_thread::sleep_for(3s);  // the browser would have opened, the connection started by now
  EXPECT_EQ(opened(), std::vector<std::string>{o + "/landing?a%5B0%5D=1"}) << app->log();
  EXPECT_EQ(outside->requests(), std::vector<std::string>{}) << app->log();
  EXPECT_FALSE(fs::exists(ssh_calls())) << read_file(ssh_calls());
  EXPECT_EQ(app->log().find("following "), std::string::npos) << app->log();
  std::cout << "screenshot: " << shot << "\n";
}

// The application's web-process extension tells the engine's collector, once per load of a page's
// main frame, that the page's landing is done (src/web_process/extension.cpp): two loads of
// `main`, the first with two frames of its own and the second with one, make one report each,
// both of `main`'s page, and no frame makes one.
TEST_F(NavigationE2E, TheCollectorHearsOfEachLoadOfMainOnceWhateverItsFrames) {
  sandbox->set_env("TESSMEREL_TEST_WEB_PROCESS_NOTES", "1");
  ASSERT_NO_FATAL_FAILURE(start_on_links_page());
  // The pages of the reports written so far, in order ("page <id> loaded, …" of each web process).
  auto reported = [&] {
    std::vector<std::string> pages;
    std::istringstream lines(app->log());
    const std::string mark = "web process: page ";
    for (std::string line; std::getline(lines, line);)
      if (line.starts_with(mark) && line.find(" loaded, its heap reported to the collector") != std::string::npos)
        pages.push_back(line.substr(mark.size(), line.find(' ', mark.size()) - mark.size()));
    return pages;
  };
  ASSERT_TRUE(poll_until([&] { return !reported().empty(); }, 30s)) << app->log();
  const std::size_t before = reported().size();
  auto frames_loaded = [&](int count) {
    return eval_until(sock(),
                      "const f = [...document.querySelectorAll('iframe')]; return f.length === " +
                          std::to_string(count) +
                          " && f.every(x => x.contentDocument && x.contentDocument.readyState === 'complete')",
                      true, 30s);
  };
  const std::string frame = R"(<iframe style="display: block; height: 40px; border: 0" srcdoc="<p>A frame</p>"></iframe>)";

  show_served_page(origin, "/framed", rows_page("framed", frame + frame));
  ASSERT_EQ(frames_loaded(2), true) << app->log();
  std::this_thread::sleep_for(1s);  // a report of a frame would have been written by now
  const std::vector<std::string> first = reported();
  ASSERT_EQ(first.size(), before + 1) << app->log();

  show_served_page(origin, "/framed-again", rows_page("framed again", frame));
  ASSERT_EQ(frames_loaded(1), true) << app->log();
  std::this_thread::sleep_for(1s);
  const std::vector<std::string> second = reported();
  ASSERT_EQ(second.size(), before + 2) << app->log();
  EXPECT_EQ(second.back(), first.back()) << "both loads are of main's page\n" << app->log();
  std::cout << "screenshot: " << screenshot("navigation-framed-reported") << "\n";
}

}  // namespace
}  // namespace tessmerel::e2e
