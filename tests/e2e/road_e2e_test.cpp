// The main road end to end, with the real GTK window: a fresh home shows the welcome page,
// "Get started" installs the tool from the copy shipped with the application, the open-folder
// page's "Skip" lands `main` on the local workbench, and later starts go straight there. The
// tool is the stand-in (tests/standin), shipped through TESSMEREL_DESKTOP_RESOURCES; every
// user action is a click on the page, never a direct command call.
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "e2e/workbench_fixture.h"

namespace tessmerel::e2e {
namespace {

namespace fs = std::filesystem;

class RoadE2E : public WorkbenchE2E {};

TEST_F(RoadE2E, FirstRunInstallsTheShippedToolLandsOnTheWorkbenchAndLaterStartsGoStraightThere) {
  // A fresh home: the welcome page, and no tool has run.
  start("first.log");
  ASSERT_EQ(eval_until(sock(), kShownPage, "welcome|Welcome to Tessmerel", 60s), "welcome|Welcome to Tessmerel")
      << app->log();
  EXPECT_TRUE(calls().empty()) << read_file(call_log());
  EXPECT_FALSE(fs::exists(tool_home() / "current")) << "installed before the user chose to";

  // "Get started": the shipped copy is installed, then the open-folder page of a first run.
  ASSERT_EQ(eval_until(sock(), click_button("Get started"), true, 20s), true);
  ASSERT_EQ(eval_until(sock(), kShownPage, "open-folder|Open a folder", 90s), "open-folder|Open a folder")
      << read_file(call_log()) << app->log();
  EXPECT_EQ(count_calls({"self", "install"}), 1u) << read_file(call_log());
  EXPECT_TRUE(fs::is_regular_file(tool_home() / "current" / "tessmerel"));
  // The checked "add to my terminal" box reached the install.
  for (const Json& c : calls())
    if (is_call(c, {"self", "install"})) {
      const auto& argv = c["argv"];
      const auto at = std::find(argv.begin(), argv.end(), "--path-setup");
      ASSERT_NE(at, argv.end()) << c.dump();
      ASSERT_NE(std::next(at), argv.end()) << c.dump();
      EXPECT_EQ(*std::next(at), "auto") << c.dump();
    }
  EXPECT_FALSE(fs::exists(settings_file()) && Json::parse(read_file(settings_file()), nullptr, false)
                                                  .value("firstRunDone", false))
      << "the first run is not over before the user leaves the open-folder page";

  // "Skip": `main` opens the stand-in workbench on the service's loopback origin, with our user agent.
  ASSERT_EQ(eval_until(sock(), click_button("Skip"), true, 20s), true);
  const std::string origin = wait_for_workbench();
  ASSERT_FALSE(origin.empty()) << control(sock(), Json{{"op", "url"}}).dump() << "\n" << app->log();
  EXPECT_TRUE(origin.starts_with("http://127.0.0.1:")) << origin;
  EXPECT_EQ(eval_until(sock(), "return document.title", "Tessmerel Workbench", 30s), "Tessmerel Workbench");
  const fs::path requests = tool_home() / "logs" / "service-requests.jsonl";
  auto saw_our_agent = [&] {
    for (const Json& r : json_lines(requests))
      if (r.value("userAgent", Json()).is_string() && r["userAgent"] == kUserAgent) return true;
    return false;
  };
  EXPECT_TRUE(poll_until(saw_our_agent, 20s)) << "expected user agent " << kUserAgent << "\n" << read_file(requests);
  const pid_t service_pid = service().value("pid", 0);
  ASSERT_GT(service_pid, 0);

  // Closing `main` ends the application with 0; the first run is remembered; only the
  // service stays (stopServiceOnQuit is off by default).
  close_and_check_nothing_outlives(/*service_may_stay=*/true, service_pid);
  const Json settings = Json::parse(read_file(settings_file()), nullptr, false);
  EXPECT_EQ(settings.value("firstRunDone", false), true) << read_file(settings_file());
  EXPECT_EQ(settings.value("stopServiceOnQuit", true), false) << read_file(settings_file());
  EXPECT_TRUE(process_alive(service_pid));

  // A second start goes straight to the workbench: no welcome, no open-folder, no new install.
  start("second.log");
  std::set<std::string> seen;
  ASSERT_EQ(wait_for_workbench(&seen), origin) << app->log();
  for (const std::string& page : seen) {
    EXPECT_FALSE(page.starts_with("welcome|")) << page;
    EXPECT_FALSE(page.starts_with("open-folder|")) << page;
  }
  EXPECT_EQ(count_calls({"self", "install"}), 1u) << read_file(call_log());
  EXPECT_EQ(service().value("pid", 0), service_pid) << "the running service is reused";
  close_and_check_nothing_outlives(/*service_may_stay=*/true, service_pid);
}

TEST_F(RoadE2E, StopServiceOnQuitStopsTheServiceWhenMainCloses) {
  // A past first run with the setting on; the tool is not installed yet, so this start
  // installs the shipped copy without asking and lands on the workbench.
  fs::create_directories(settings_file().parent_path());
  std::ofstream(settings_file()) << R"({"firstRunDone": true, "stopServiceOnQuit": true})";
  start("app.log");
  ASSERT_FALSE(wait_for_workbench().empty()) << read_file(call_log()) << app->log();
  EXPECT_EQ(count_calls({"self", "install"}), 1u) << read_file(call_log());
  const pid_t service_pid = service().value("pid", 0);
  ASSERT_GT(service_pid, 0);
  ASSERT_TRUE(process_alive(service_pid));

  close_and_check_nothing_outlives(/*service_may_stay=*/false, service_pid);
  EXPECT_EQ(count_calls({"daemon", "stop"}), 1u) << read_file(call_log());
  EXPECT_FALSE(process_alive(service_pid));
}

// A logout or `kill` (SIGTERM) quits as closing `main` does, while a tool run hangs: the quit
// sequence runs once, hands app.quit over to the tool and waits for the service stop it asks
// for (here a stop that hangs, ended at its limit), and nothing the application started is left.
TEST_F(RoadE2E, SigtermRunsTheQuitSequenceWhileAToolRunHangs) {
  fs::create_directories(settings_file().parent_path());
  std::ofstream(settings_file()) << R"({"firstRunDone": true, "stopServiceOnQuit": true})";
  const fs::path scenario = sandbox->root() / "scenario.json";
  std::ofstream(scenario) << R"({"daemon stop": {"hang": true}, "whoami": {"hang": true}})";
  sandbox->set_env("TESSMEREL_STANDIN_SCENARIO", scenario.string());
  start("app.log");
  ASSERT_FALSE(wait_for_workbench().empty()) << read_file(call_log()) << app->log();
  const pid_t service_pid = service().value("pid", 0);
  // The account refresh of the workbench page: its whoami hangs until the signal comes.
  const pid_t whoami = wait_for_call_pid({"whoami"});
  ASSERT_GT(whoami, 0) << read_file(call_log());
  ASSERT_TRUE(process_alive(whoami));

  end_and_check_nothing_outlives(/*service_may_stay=*/true, service_pid,
                                 [&] { ASSERT_EQ(::kill(app->pid(), SIGTERM), 0); });
  EXPECT_FALSE(process_alive(whoami)) << command_line(whoami);
  EXPECT_EQ(count_calls({"daemon", "stop"}), 1u) << read_file(call_log());
  const std::string log = app->log();
  EXPECT_NE(log.find("stopping the local service, as set in Settings"), std::string::npos) << log;
  EXPECT_EQ(count_of(log, "] quitting\n"), 1u) << log;
  // app.quit reaches the tool once at most; the flush has 2 s for it, and on a loaded machine
  // the tool may not start within them: the log then says so, and the event is lost as the
  // application ends. Otherwise it was handed over.
  std::size_t quits = 0;
  for (const Json& event : json_lines(tool_home() / "usage.jsonl"))
    if (event.value("name", "") == "app.quit") ++quits;
  const bool flush_gave_up = log.find("quit before every usage event was handed over") != std::string::npos;
  EXPECT_LE(quits, 1u) << read_file(tool_home() / "usage.jsonl") << log;
  if (!flush_gave_up) { EXPECT_EQ(quits, 1u) << read_file(tool_home() / "usage.jsonl") << log; }
}

// A second launch that meets the running instance in its quit (held by a service stop that
// hangs) waits for it to end, then starts as the first instance and follows its link itself.
TEST_F(RoadE2E, SecondLaunchDuringAQuitStartsAnewOnceTheQuitEnds) {
  fs::create_directories(settings_file().parent_path());
  std::ofstream(settings_file()) << R"({"firstRunDone": true, "stopServiceOnQuit": true})";
  const fs::path scenario = sandbox->root() / "scenario.json";
  std::ofstream(scenario) << R"({"daemon stop": {"hang": true}})";
  sandbox->set_env("TESSMEREL_STANDIN_SCENARIO", scenario.string());
  start("app.log");
  ASSERT_FALSE(wait_for_workbench().empty()) << read_file(call_log()) << app->log();
  ASSERT_TRUE(control(sock(), Json{{"op", "close"}, {"window", "main"}})["ok"]);
  ASSERT_TRUE(poll_until([&] { return count_calls({"daemon", "stop"}) == 1; }, 20s)) << read_file(call_log());

  auto second = std::make_unique<AppProcess>(*sandbox, xvfb->display(), std::vector<std::string>{"tessmerel://local"},
                                             "second.log");
  auto first_code = app->wait_exit(60s, /*end_helpers=*/false);
  ASSERT_TRUE(first_code.has_value()) << app->log();
  EXPECT_EQ(*first_code, 0) << app->log();
  EXPECT_EQ(app->log().find(" Local "), std::string::npos) << "the quitting instance took the link";
  // The second launch is now the running instance: it stays, shows the workbench and has the link.
  EXPECT_FALSE(second->wait_exit(0ms)) << second->log();
  app = std::move(second);
  ASSERT_FALSE(wait_for_workbench().empty()) << app->log();
  EXPECT_TRUE(poll_until([&] { return app->log().find("following Local") != std::string::npos; }, 20s))
      << app->log();
}

}  // namespace
}  // namespace tessmerel::e2e
