// Links and places in the real engine: what frames may and may not set off, tessmerel:// links
// opened from the desktop (a first launch, a second one, one during a slow start), and the hosted
// workspace's session. The sandbox's desktop makes a recording program the default handler of
// http, https and mailto, and our installed desktop entry the handler of tessmerel.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/recording_opener.h"
#include "e2e/workbench_fixture.h"

namespace tessmerel::e2e {
namespace {

constexpr const char* kGio = "/usr/bin/gio";

class LinksE2E : public WorkbenchE2E {
 protected:
  void SetUp() override {
    WorkbenchE2E::SetUp();
    if (IsSkipped()) return;
    if (!fs::exists(kGio)) GTEST_SKIP() << "no gio to open links as the desktop does";
    fs::create_directories(settings_file().parent_path());
    std::ofstream(settings_file()) << R"({"firstRunDone": true})";
    install_recording_opener(*sandbox, opened_file());
  }

  // Running processes of our program in this sandbox.
  std::size_t instances() const {
    const fs::path program = fs::canonical(TESSMEREL_DESKTOP_BIN);
    std::size_t n = 0;
    for (pid_t pid : processes_with_env(marker())) {
      std::error_code ec;
      if (fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec) == program) ++n;
    }
    return n;
  }

  fs::path opened_file() const { return sandbox->root() / "opened.txt"; }
  std::vector<std::string> opened() const { return file_lines(opened_file()); }

  // `gio open <url>` in the sandbox's desktop; the process it starts writes to `log_name`.
  std::unique_ptr<AppProcess> gio_open(const std::string& url, const std::string& log_name) {
    sandbox->set_program(kGio);
    auto gio = std::make_unique<AppProcess>(*sandbox, xvfb->display(), std::vector<std::string>{"open", url}, log_name);
    sandbox->set_program(TESSMEREL_DESKTOP_BIN);
    // gio ends once it has started the handler; the handler stays (in gio's process group).
    const auto code = gio->wait_exit(30s, /*end_helpers=*/false);
    EXPECT_EQ(code, std::optional<int>(0)) << gio->log();
    return gio;
  }

  std::string main_url() {
    Json url = control(sock(), Json{{"op", "url"}, {"window", "main"}});
    return url.value("ok", false) && url["value"].is_string() ? url["value"].get<std::string>() : std::string();
  }
  // Waits until `main` shows the page at `want`, loaded (the address alone changes as soon as a
  // load starts).
  bool main_reaches(const std::string& want, std::chrono::milliseconds limit = 60s) {
    if (!poll_until([&] { return main_url() == want; }, limit)) return false;
    return eval_until(sock(), "return document.readyState === 'complete' && location.href", want, limit) == want;
  }

  // Marks the document `main` shows now, so that fresh_page_at can tell a later one from it
  // (a refused load leaves it in place, its address unchanged).
  void mark_page() { run_in_main("window.__seen_before = true; return true"); }
  bool fresh_page_at(const std::string& want, std::chrono::milliseconds limit = 90s) {
    return eval_until(sock(), "return document.readyState === 'complete' && !window.__seen_before && location.href",
                      want, limit) == want;
  }
  // Waits until `main` shows the workbench page, loaded, and its own request has been answered
  // (a link the test sends as the page would could be lost to that request).
  void wait_for_workbench_page() {
    ASSERT_EQ(eval_until(sock(), "return document.readyState === 'complete' && document.title", "Tessmerel Workbench",
                         60s),
              "Tessmerel Workbench")
        << app->log();
    ASSERT_TRUE(workbench_page_settled()) << app->log();
  }
  void run_in_main(const std::string& script) {
    Json r = eval(sock(), script);
    ASSERT_TRUE(r.value("ok", false)) << r.dump();
  }
};

// A page of an unknown loopback origin that tells its parent it loaded.
std::string reporting_page() { return "<!doctype html><script>parent.postMessage('loaded ' + location.origin, '*')</script>"; }
std::string origin_of(const std::string& url) { return url.substr(0, url.find('/', std::string("http://").size())); }

// In the workbench, a frame may load and move between unknown places, but neither its web and
// mail addresses nor its tessmerel:// links set anything off; the same addresses from `main`'s
// own frame each open once in the browser (or are followed once) while `main` stays.
TEST_F(LinksE2E, FramesNeverActWhileTheMainFrameActsOnceAndStays) {
  start("app.log");
  const std::string origin = wait_for_workbench();
  ASSERT_FALSE(origin.empty()) << read_file(call_log()) << app->log();
  wait_for_workbench_page();
  LoopbackPage first(reporting_page());
  LoopbackPage second(reporting_page());

  const std::string page =
      "<!doctype html><title>links</title><script>window.__msgs = [];"
      " addEventListener('message', e => window.__msgs.push(String(e.data)));</script>"
      "<iframe id=\"f\" src=\"" + first.url() + "\"></iframe>";
  show_served_page(origin, "/links", page);
  const std::string has_message = "return window.__msgs.includes(";
  EXPECT_EQ(eval_until(sock(), has_message + Json("loaded " + origin_of(first.url())).dump() + ")", true, 30s), true)
      << app->log();
  run_in_main("document.getElementById('f').src = " + Json(second.url()).dump() + "; return true");
  EXPECT_EQ(eval_until(sock(), has_message + Json("loaded " + origin_of(second.url())).dump() + ")", true, 30s), true)
      << app->log();
  run_in_main("document.getElementById('f').src = 'tessmerel://auth/logout'; return true");
  run_in_main("document.getElementById('f').src = 'mailto:frame@example.test'; return true");
  // The frame's own decisions come before the main frame's below: whatever they had set off
  // would show among the recordings and log lines checked at the end.
  std::this_thread::sleep_for(1s);

  const std::string web = second.url() + "?from=main";
  run_in_main("location.href = " + Json(web).dump() + "; return true");
  ASSERT_TRUE(poll_until([&] { return opened().size() == 1; }, 30s)) << app->log();
  // A page's own navigations open the browser once every 5 s at most.
  std::this_thread::sleep_for(5100ms);
  run_in_main("location.href = 'mailto:main@example.test'; return true");
  ASSERT_TRUE(poll_until([&] { return opened().size() == 2; }, 30s)) << app->log();
  run_in_main("location.href = 'tessmerel://auth/logout'; return true");
  ASSERT_TRUE(poll_until([&] { return app->log().find("following AuthLogout") != std::string::npos; }, 30s))
      << app->log();

  EXPECT_EQ(opened(), (std::vector<std::string>{web, "mailto:main@example.test"}));
  EXPECT_EQ(count_of(app->log(), "following "), 1u) << app->log();
  EXPECT_EQ(main_url(), origin + "/links");
  EXPECT_EQ(eval(sock(), "return document.title")["value"], "links");
}

// `gio open` starts the application on the link's page; once it shows there, another launch
// hands its link over and ends, leaving one instance.
TEST_F(LinksE2E, DesktopLinksStartTheAppAndReachTheRunningOne) {
  app = gio_open("tessmerel://open?path=/o/team1", "app.log");
  const std::string origin = wait_for_workbench(nullptr, 90s);
  ASSERT_FALSE(origin.empty()) << read_file(call_log()) << app->log();
  ASSERT_TRUE(main_reaches(origin + "/o/team1")) << main_url() << "\n" << app->log();

  auto running = gio_open("tessmerel://open?path=/o/team3", "second.log");
  EXPECT_TRUE(main_reaches(origin + "/o/team3")) << main_url() << "\n" << app->log();
  EXPECT_TRUE(poll_until([&] { return instances() == 1; }, 30s)) << instances() << " instances\n" << app->log();
  EXPECT_EQ(count_of(app->log(), "following "), 2u) << app->log();
}

// A link handed over by a second launch during a slow start is kept, and followed after the
// start-up and after the launch's own link; the second launch ends, leaving one instance.
TEST_F(LinksE2E, ALinkHandedOverDuringASlowStartIsFollowedAfterTheLaunchLink) {
  // The local service's start goes on until the test has seen the second launch's link kept
  // (its limit, a minute, leaves a loaded machine the time to start the second launch).
  const fs::path scenario = sandbox->root() / "scenario.json";
  const fs::path end_start = sandbox->root() / "end-service-start";
  std::ofstream(scenario) << Json{{"daemon start", {{"waitFile", end_start.string()}, {"default", true}}}}.dump();
  sandbox->set_env("TESSMEREL_STANDIN_SCENARIO", scenario.string());

  app = gio_open("tessmerel://open?path=/o/team1", "app.log");
  ASSERT_TRUE(poll_until([&] { return count_calls({"daemon", "start"}) == 1; }, 60s)) << app->log();
  auto during_start = gio_open("tessmerel://open?path=/o/team2", "second.log");
  const std::string kept = R"(keeping Open { path: "/o/team2" } until the start-up is done)";
  const bool kept_during_start = poll_until([&] { return app->log().find(kept) != std::string::npos; }, 40s);
  std::ofstream(end_start) << "go";
  ASSERT_TRUE(kept_during_start) << app->log() << during_start->log();
  const std::string origin = wait_for_workbench(nullptr, 120s);
  ASSERT_FALSE(origin.empty()) << "main shows " << main_url() << " (" << eval(sock(), kShownPage).dump() << ")\n"
                               << read_file(call_log()) << app->log();
  ASSERT_TRUE(main_reaches(origin + "/o/team2")) << main_url() << "\n" << app->log();

  const std::string log = app->log();
  const auto first = log.find(R"(following Open { path: "/o/team1" })");
  const auto second = log.find(R"(following Open { path: "/o/team2" })");
  ASSERT_NE(first, std::string::npos) << log;
  ASSERT_NE(second, std::string::npos) << log;
  EXPECT_LT(first, second) << log;
  EXPECT_TRUE(poll_until([&] { return instances() == 1; }, 30s)) << instances() << " instances\n" << app->log();
}

// On a first run the link waits through the welcome page: once the user starts, `main` goes to
// the link's page in place of the open-folder page, and the first run is over.
TEST_F(LinksE2E, OnAFirstRunTheLinkWaitsThroughTheWelcomePage) {
  fs::remove(settings_file());
  app = gio_open("tessmerel://open?path=/o/team1", "app.log");
  ASSERT_EQ(eval_until(sock(), kShownPage, "welcome|Welcome to Tessmerel", 60s), "welcome|Welcome to Tessmerel")
      << app->log();
  EXPECT_NE(app->log().find(R"(keeping Open { path: "/o/team1" } until the start-up is done)"), std::string::npos)
      << app->log();
  EXPECT_EQ(app->log().find("following "), std::string::npos) << app->log();

  ASSERT_EQ(eval_until(sock(), click_button("Get started"), true, 20s), true);
  std::set<std::string> seen;
  const std::string origin = wait_for_workbench(&seen, 90s);
  ASSERT_FALSE(origin.empty()) << read_file(call_log()) << app->log();
  ASSERT_TRUE(main_reaches(origin + "/o/team1")) << main_url() << "\n" << app->log();
  for (const std::string& page : seen) EXPECT_FALSE(page.starts_with("open-folder|")) << page;
  EXPECT_EQ(Json::parse(read_file(settings_file()), nullptr, false).value("firstRunDone", false), true)
      << read_file(settings_file());
}

// A loopback hosted workspace (tests/standin/hosted.py) whose sessions the test ends.
class HostedWorkspace {
 public:
  explicit HostedWorkspace(const fs::path& dir) : dir_(dir) {
    const fs::path ready = dir / "hosted-ready.json";
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpgid(0, 0);
      const std::string script = std::string(TESSMEREL_SOURCE_DIR) + "/tests/standin/hosted.py";
      ::execlp("python3", "python3", script.c_str(), "--ready-file", ready.c_str(), "--log", log().c_str(),
               "--control", control().c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    url_ = ready_url(ready);
  }
  ~HostedWorkspace() {
    if (pid_ > 0) ::kill(-pid_, SIGKILL);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  const std::string& url() const { return url_; }
  fs::path log() const { return dir_ / "hosted-requests.jsonl"; }
  fs::path control() const { return dir_ / "hosted-control.json"; }
  void send(const Json& control_json) const { std::ofstream(control()) << control_json.dump(); }
  std::size_t handoffs() const {
    std::size_t n = 0;
    for (const Json& r : json_lines(log()))
      if (r.value("path", std::string()).starts_with("/cli/handoff")) ++n;
    return n;
  }

 private:
  fs::path dir_;
  pid_t pid_ = -1;
  std::string url_;
};

// tessmerel://team shows the hosted workspace after one hand-off; a session that ends is renewed
// with one more; when the fresh hand-off ends too, `main` goes back to This machine at the
// organisation's page. The one-time link reaches neither the browser nor the log.
TEST_F(LinksE2E, HostedSessionIsRenewedOnceThenMainReturnsToThisMachine) {
  HostedWorkspace hosted(sandbox->root());
  ASSERT_FALSE(hosted.url().empty());
  sandbox->set_env("TESSMEREL_STANDIN_APP_URL", hosted.url());
  fs::create_directories(tool_home());
  std::ofstream(tool_home() / "auth.json") << R"({"signIns": [{"account": {"name": "Ada Lovelace",
      "email": "ada@example.com"}, "organization": {"id": "org_acme", "name": "Acme"}}]})";
  start("app.log");
  const std::string origin = wait_for_workbench();
  ASSERT_FALSE(origin.empty()) << read_file(call_log()) << app->log();

  wait_for_workbench_page();

  mark_page();
  run_in_main("location.href = 'tessmerel://team'; return true");
  ASSERT_TRUE(fresh_page_at(hosted.url() + "/workspace")) << main_url() << "\n" << app->log();
  EXPECT_EQ(hosted.handoffs(), 1u);

  hosted.send({{"endSession", true}});
  mark_page();
  run_in_main("setTimeout(() => location.reload(), 100); return true");
  ASSERT_TRUE(poll_until([&] { return hosted.handoffs() == 2; }, 60s)) << read_file(hosted.log()) << app->log();
  ASSERT_TRUE(fresh_page_at(hosted.url() + "/workspace")) << main_url() << "\n" << app->log();

  hosted.send({{"endSession", true}, {"refuseHandoffs", true}});
  mark_page();
  run_in_main("setTimeout(() => location.reload(), 100); return true");
  ASSERT_TRUE(fresh_page_at(origin + "/o/org_acme")) << main_url() << "\n" << read_file(hosted.log()) << app->log();
  EXPECT_EQ(hosted.handoffs(), 3u) << read_file(hosted.log());

  EXPECT_TRUE(opened().empty());
  EXPECT_EQ(app->log().find("token="), std::string::npos) << app->log();
}

}  // namespace
}  // namespace tessmerel::e2e
