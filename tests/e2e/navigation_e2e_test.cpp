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

}  // namespace
}  // namespace tessmerel::e2e
