// `main` never left dead or blank, end to end: the real application under Xvfb with openbox, the
// stand-in's workbench serving pages and redirects of the test's own, a recording outside site
// (tests/standin/outside.py), and real clicks through the X server (xdotool). A redirect to file:
// ends `main`'s web process in the engine; one to data: or about:blank in the top frame commits
// the engine's own empty document. Either way `main` ends on our page that says so, and its two
// ways back work.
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

const std::string kLostTitle = "This page can’t be shown";
const std::string kEndedLede = "It stopped working more than once, so Tessmerel didn’t load it again.";
const std::string kRefusedLede = "It was sent somewhere Tessmerel doesn’t show in this window.";
const std::string kReloadButton = "[data-actions] button:nth-of-type(1)";
const std::string kThisMachineButton = "[data-actions] button:nth-of-type(2)";
const std::string kEndedAgain = "the page of main ended again; it is not loaded again";
const std::string kReloaded = "the page of main ended; loading it again";

class MainAliveE2E : public DesktopSessionE2E {
 protected:
  void SetUp() override {
    DesktopSessionE2E::SetUp();
    if (IsSkipped()) return;
    install_recording_opener(*sandbox, sandbox->root() / "opened.txt");
    write_settings();
    outside = std::make_unique<OutsideSite>(sandbox->root());
    ASSERT_FALSE(outside->url().empty());
  }
  void TearDown() override {
    DesktopSessionE2E::TearDown();
    outside.reset();
  }

  // The workbench's page of links at /links, with `extra` in its body; the workbench's own
  // redirects beside it.
  void serve_links(const std::string& extra = "") {
    const std::string page = R"(<!doctype html><html><head><title>links</title><style>
body { margin: 0; font: 18px sans-serif; } .row { display: block; height: 40px; line-height: 40px; padding: 0 12px; }
</style></head><body>
<a class="row" id="to-file" href="/to-file">Redirects to a file</a>
<a class="row" id="to-data" href="/to-data">Redirects to a data: page</a>
<a class="row" id="to-blank" href="/to-blank">Redirects to about:blank</a>
)" + extra + "</body></html>";
    fs::create_directories(tool_home());
    std::ofstream(tool_home() / "service-control.json")
        << Json{{"pages", {{"/links", page}}},
                {"redirects",
                 {{"/to-file", "file:///etc/passwd"}, {"/to-data", kData}, {"/to-blank", "about:blank"}}}}
               .dump();
  }
  void start_on_links_page() {
    start("app.log");
    origin = wait_for_workbench();
    ASSERT_FALSE(origin.empty()) << read_file(call_log()) << app->log();
    bring_back_main();
    serve_links();
    ASSERT_TRUE(control(sock(), Json{{"op", "navigate"}, {"url", origin + "/links"}})["ok"]);
    ASSERT_TRUE(links_page_back()) << app->log();
  }
  bool links_page_back(std::chrono::milliseconds limit = 30s) {
    return eval_until(sock(), "return document.readyState === 'complete' && location.href", origin + "/links", limit) ==
           origin + "/links";
  }

  std::string shown() const {
    const Json r = control(sock(), Json{{"op", "eval"}, {"window", "main"}, {"script", kShownPage}}, 5s);
    return r.value("ok", false) && r["value"].is_string() ? r["value"].get<std::string>() : std::string();
  }
  // True once `main` shows our page-lost page with this lede and its buttons.
  bool lost_page_shows(const std::string& lede, std::chrono::milliseconds limit = 30s) {
    const std::string script =
        "const l = document.querySelector('.ds-lede'); const b = Array.from(document.querySelectorAll("
        "'[data-actions] button')).map(b => b.textContent.trim());"
        " return document.readyState === 'complete' && !!document.querySelector('[data-page=\"page-lost\"]')"
        " && (l ? l.textContent : '') + '|' + b.join('|')";
    const std::string want = lede + "|Reload the last page|Use This machine";
    return eval_until(sock(), script, want, limit) == want && shown() == "page-lost|" + kLostTitle;
  }
  std::size_t lines(const std::string& text) const { return count_of(app->log(), text); }
  void click(const std::string& selector) { ASSERT_TRUE(click_on("main", selector)) << selector << "\n" << app->log(); }

  static inline const std::string kData = "data:text/html,<h1>not for main</h1>";
  std::unique_ptr<OutsideSite> outside;
  std::string origin;
};

// A workbench link whose server redirects to file: ends the web process. The first end reloads
// the page; the next, within 10 s, leaves `main` on our page, whose "Reload the last page" goes
// back by a real click. Then the page itself ends the process as it loads (a frame of another
// origin redirected to file:): `main` is on our page again; a click on "Reload the last page" that
// ends it once more lands there at once, with no reload between; "Use This machine" reaches This
// machine's workbench.
TEST_F(MainAliveE2E, AWebProcessEndedByARedirectToAFileEndsOnOurPageAndEachWayBackWorks) {
  ASSERT_NO_FATAL_FAILURE(start_on_links_page());

  // The first end is reloaded; the user clicks again. On a loaded machine the reload can take
  // longer than 10 s, and a later end is reloaded again: the user would click once more.
  for (int round = 0; round < 3 && lines(kEndedAgain) == 0; ++round) {
    const std::size_t reloaded = lines(kReloaded);
    click("#to-file");
    ASSERT_TRUE(poll_until([&] { return lines(kReloaded) > reloaded || lines(kEndedAgain) > 0; }, 30s))
        << app->log();
    if (lines(kEndedAgain) == 0) { ASSERT_TRUE(links_page_back()) << app->log(); }
  }
  ASSERT_TRUE(lost_page_shows(kEndedLede)) << shown() << "\n" << app->log();
  EXPECT_EQ(lines(kEndedAgain), 1u);
  std::cout << "screenshot: " << screenshot("main-alive-ended") << "\n";

  click(kReloadButton);
  ASSERT_TRUE(links_page_back()) << shown() << "\n" << app->log();

  // Now /links itself ends the process each time it loads: reloaded or not (that depends on how
  // long ago the last end was), `main` ends on our page.
  serve_links("<iframe src=\"" + outside->url() + "/302?to=" + encoded("file:///etc/passwd") + "\"></iframe>");
  ASSERT_TRUE(control(sock(), Json{{"op", "navigate"}, {"url", origin + "/links"}})["ok"]);
  ASSERT_TRUE(lost_page_shows(kEndedLede)) << shown() << "\n" << app->log();

  // The way back fails again, long after the last end (a first end would be reloaded): our page
  // again, at once, with no reload in between.
  std::this_thread::sleep_for(11s);
  const std::size_t reloaded = lines(kReloaded);
  const std::size_t ended_again = lines(kEndedAgain);
  click(kReloadButton);
  ASSERT_TRUE(poll_until([&] { return lines(kEndedAgain) > ended_again; }, 30s)) << app->log();
  ASSERT_TRUE(lost_page_shows(kEndedLede)) << shown() << "\n" << app->log();
  EXPECT_EQ(lines(kReloaded), reloaded) << app->log();

  click(kThisMachineButton);
  ASSERT_TRUE(page_is("location.origin === " + Json(origin).dump() + " && location.pathname === '/' && !!window.standin",
                      30s))
      << shown() << "\n" << app->log();
  EXPECT_NE(app->log().find("following Open"), std::string::npos) << app->log();
}

// A top-frame redirect to data: or about:blank is offered to no hook and commits the engine's
// empty document: by a click on a workbench link, and by a page script's navigation to an outside
// address (whose empty document would stand under that address). Each lands on our page, never
// white, and "Reload the last page" (a real click) brings the workbench page back.
TEST_F(MainAliveE2E, ATopFrameRedirectToDataOrBlankEndsOnOurPageNotOnAnEmptyOne) {
  ASSERT_NO_FATAL_FAILURE(start_on_links_page());
  const std::string to_data_outside = outside->url() + "/302?to=" + encoded(kData);
  struct Case {
    std::string name;
    std::string click;   // a link to click, or
    std::string script;  // the page's own navigation
  };
  const std::vector<Case> cases = {
      {"data-click", "#to-data", ""},
      {"data-script-outside", "", "location.href = " + Json(to_data_outside).dump()},
      {"blank-click", "#to-blank", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.click.empty()) click(c.click);
    else ASSERT_TRUE(eval(sock(), c.script + "; return true").value("ok", false));
    ASSERT_TRUE(lost_page_shows(kRefusedLede)) << shown() << "\n" << app->log();
    EXPECT_TRUE(value(Json{{"op", "url"}, {"window", "main"}}).get<std::string>().starts_with("tessmerel-app://shell/"));
    std::cout << "screenshot: " << screenshot("main-alive-" + c.name) << "\n";
    click(kReloadButton);
    ASSERT_TRUE(links_page_back()) << shown() << "\n" << app->log();
  }
  EXPECT_EQ(count_of(app->log(), "main was left the engine's empty document"), cases.size()) << app->log();
  // Nothing of it reached the browser.
  EXPECT_FALSE(fs::exists(sandbox->root() / "opened.txt")) << read_file(sandbox->root() / "opened.txt");
}

}  // namespace
}  // namespace tessmerel::e2e
