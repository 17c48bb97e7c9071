// Drives that stop answering while the application runs (a network drive whose server went
// away), played by a FUSE folder of the test that freezes: the tool's program on one, whose
// starts then hang, and the log's folder on one, whose file then takes no line. Either way the
// user's settings are saved, tool runs still start (where their program answers), and a
// SIGTERM ends the application within the quit's own limits.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/freezing_mount.h"
#include "e2e/harness.h"
#include "e2e/workbench_fixture.h"

namespace tessmerel::e2e {
namespace {

namespace fs = std::filesystem;
using cli::testing::FreezingMount;

// The quit's longest wait without a service stop: the usage flush (2 s) and its grace (1 s),
// the settings saves still running (2 s), children that cannot be reaped (a short grace), and
// the window geometry's and the transfers' ends; with room for a loaded machine.
constexpr auto kQuitLimit = 15s;

class StuckDriveE2E : public WorkbenchE2E {
 protected:
  void write_settings() {
    fs::create_directories(settings_file().parent_path());
    std::ofstream(settings_file()) << R"({"firstRunDone": true})";
  }

  // The stand-in tool's launcher, as ship_standin_tool writes it.
  static std::string launcher() {
    const std::string python = fs::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
    return "#!/bin/sh\nexec " + python + " '" TESSMEREL_SOURCE_DIR "/tests/standin/tessmerel' \"$@\"\n";
  }

  void open_settings() {
    ASSERT_TRUE(control(sock(), Json{{"op", "menu_activate"}, {"window", "main"}, {"id", "settings"}})["ok"]);
    ASSERT_EQ(eval_until(sock(), "return !!document.getElementById('settings-ui-open')", true, 30s, "settings"), true)
        << app->log();
  }

  // Chooses where the workbench opens in the Settings window, as the user does with its list:
  // the application saves the choice and hands it to the tool ("desktop open-with").
  void choose_ui_open(const std::string& value) {
    const Json done = eval(sock(),
                           "const s = document.getElementById('settings-ui-open'); s.value = " + Json(value).dump() +
                               "; s.dispatchEvent(new Event('change')); return s.value",
                           "settings");
    ASSERT_EQ(done.value("value", Json()), value) << done.dump();
  }

  // Sends one change from the Settings window and tells how it was answered within 20 s:
  // "saved", "failed: …" or "no answer".
  std::string change_setting(const std::string& patch) {
    const Json answer =
        eval(sock(),
             "const answered = window.__TESSMEREL__.invoke('update_settings', {patch: " + patch +
                 "}).then(() => 'saved', e => 'failed: ' + e);"
                 " return await Promise.race([answered, new Promise(r => setTimeout(() => r('no answer'), 20000))])",
             "settings");
    return answer.value("value", Json("")).is_string() ? answer["value"].get<std::string>() : answer.dump();
  }

  Json saved_settings() const { return Json::parse(read_file(settings_file()), nullptr, false); }

  // Once the drive is let go, nothing of the application's is left running but the local
  // service (its starts held by the drive end then, and so does the log's writer).
  void expect_nothing_left(pid_t service_pid) {
    auto left = [&] {
      std::vector<pid_t> pids;
      for (pid_t pid : processes_with_env(marker()))
        if (pid != service_pid) pids.push_back(pid);
      return pids;
    };
    poll_until([&] { return left().empty(); }, 20s);
    EXPECT_TRUE(left().empty()) << "still running after the application ended:\n" << describe(left());
  }

  // SIGTERM, as a logout sends it; the exit code once the application ended within `limit`.
  std::optional<int> terminate(std::chrono::milliseconds limit) {
    EXPECT_EQ(::kill(app->pid(), SIGTERM), 0);
    return app->wait_exit(limit, /*end_helpers=*/false);
  }
};

// Every start of the tool hangs once its drive stops answering (its program cannot be read),
// and each gives up at its limit; the starts left hanging never hold a save of the user's
// settings, which has a lane of its own, and the quit is not held by them either.
TEST_F(StuckDriveE2E, ASettingsChangeIsSavedWhileToolStartsHangOnTheToolsDrive) {
  fs::create_directories(sandbox->root() / "tool-drive");
  FreezingMount drive(sandbox->root() / "tool-drive");
  if (!drive.mounted()) GTEST_SKIP() << drive.why();
  drive.put("tessmerel", launcher(), 0755);
  sandbox->set_env("TESSMEREL_DESKTOP_CLI", (drive.path() / "tessmerel").string());
  write_settings();
  start("app.log");
  ASSERT_FALSE(wait_for_workbench().empty()) << read_file(call_log()) << app->log();
  const pid_t service_pid = service().value("pid", 0);
  open_settings();
  ASSERT_TRUE(poll_until([&] { return count_calls({"desktop", "hello"}) >= 1; }, 10s)) << read_file(call_log());

  drive.freeze();
  // Far more starts than the application ever runs at once: each choice hands itself to the
  // tool, whose start hangs on the drive.
  for (int i = 0; i < 24; ++i) choose_ui_open(i % 2 ? "browser" : "desktop");
  ASSERT_TRUE(poll_until([&] { return drive.held() >= 8; }, 30s)) << drive.held() << " requests held\n" << app->log();

  // A change of the user's is answered and written all the same.
  EXPECT_EQ(change_setting(R"({osNotifications: false})"), "saved") << app->log();
  EXPECT_EQ(saved_settings().value("osNotifications", true), false) << read_file(settings_file());
  EXPECT_EQ(saved_settings().value("uiOpen", ""), "browser") << read_file(settings_file());

  // The quit does not wait for the starts that hang.
  auto code = terminate(kQuitLimit);
  ASSERT_TRUE(code.has_value()) << "not ended " << kQuitLimit.count() << " s after SIGTERM\n" << app->log();
  EXPECT_EQ(*code, 0) << app->log();
  EXPECT_EQ(app->log().find("a settings save was still running at exit"), std::string::npos) << app->log();
  drive.release();
  expect_nothing_left(service_pid);
}

// The log's folder on a drive that stops answering after the start: the file takes no line any
// more, yet tool runs start as before (no child holds the log's file), the application answers,
// the quit ends within its limits, and once the drive answers again the lines logged meanwhile
// reach the file, in their order, the newest of them last.
TEST_F(StuckDriveE2E, ToolRunsAndTheQuitGoOnWhenTheLogsDriveStopsAnswering) {
  const fs::path logs = sandbox->root() / "data" / "io.tessmerel.workbench" / "logs";
  fs::create_directories(logs);
  FreezingMount drive(logs);
  if (!drive.mounted()) GTEST_SKIP() << drive.why();
  write_settings();
  start("app.log");
  ASSERT_FALSE(wait_for_workbench().empty()) << read_file(call_log()) << app->log();
  const pid_t service_pid = service().value("pid", 0);
  open_settings();
  ASSERT_TRUE(poll_until([&] { return drive.content("Tessmerel.log").value_or("").find("[INFO]") != std::string::npos; },
                         20s))
      << "the log file on the drive holds no line";

  drive.freeze();
  // A choice in Settings: it is logged, saved and handed to the tool, whose start goes on.
  const std::size_t handed = count_calls({"desktop", "open-with"});
  choose_ui_open("browser");
  EXPECT_TRUE(poll_until([&] { return count_calls({"desktop", "open-with"}) > handed; }, 20s))
      << "no tool run started once the log's drive stopped answering\n"
      << app->log();
  EXPECT_EQ(change_setting(R"({osNotifications: false})"), "saved") << app->log();

  auto code = terminate(kQuitLimit);
  ASSERT_TRUE(code.has_value()) << "not ended " << kQuitLimit.count() << " s after SIGTERM\n" << app->log();
  EXPECT_EQ(*code, 0) << app->log();
  // The quit's lines wait for the drive.
  EXPECT_GE(drive.held(), 1u) << "nothing was written to the log file after the freeze";

  // The drive answers again: what was logged meanwhile reaches the file, the quit's last.
  drive.thaw();
  EXPECT_TRUE(poll_until([&] { return drive.content("Tessmerel.log").value_or("").find("] quitting") != std::string::npos; },
                         20s))
      << drive.content("Tessmerel.log").value_or("");
  drive.release();
  expect_nothing_left(service_pid);
}

}  // namespace
}  // namespace tessmerel::e2e
