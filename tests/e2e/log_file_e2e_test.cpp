// The log file of the real application when its writer ends (killed, as the kernel's
// out-of-memory killer does) and when its folder is removed while it runs: the lines logged
// after reach the file again, with one line telling of those lost, and nothing of the
// application's outlives its quit.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/harness.h"
#include "e2e/workbench_fixture.h"

namespace tessmerel::e2e {
namespace {

namespace fs = std::filesystem;

class LogFileE2E : public WorkbenchE2E {
 protected:
  fs::path logs() const { return sandbox->root() / "data" / "io.tessmerel.workbench" / "logs"; }
  fs::path log_file() const { return logs() / "Tessmerel.log"; }

  // Those of `pids` that are writers of the log file.
  static std::vector<pid_t> writers_among(std::vector<pid_t> pids) {
    std::erase_if(pids, [](pid_t pid) { return read_file("/proc/" + std::to_string(pid) + "/comm") != "tessmerel-log\n"; });
    return pids;
  }
  std::vector<pid_t> running_writers() const { return writers_among(children_of(app->pid())); }

  // Has the page in `main` ask for an address of our scheme that is not our page: the
  // application refuses it and logs its origin, which names `marker`.
  void log_marker(const std::string& marker) {
    eval(sock(), "const img = new Image(); img.src = 'tessmerel-app://" + marker + "/x'; return 1");
  }
  static std::string marker_line(const std::string& marker) {
    return "refused a request for tessmerel-app://" + marker + ": not the shell origin";
  }

  // Logs a new marker every 1.2 s (the application logs such requests once a second) until one
  // reaches the file; the first that did, or nothing.
  std::optional<int> log_until_the_file_takes_one(int& next, std::chrono::milliseconds limit) {
    std::optional<int> reached;
    const int first = next;
    poll_until(
        [&] {
          log_marker("marker-" + std::to_string(next++));
          std::this_thread::sleep_for(1200ms);
          const std::string file = read_file(log_file());
          for (int n = first; n < next && !reached; ++n)
            if (file.find(marker_line("marker-" + std::to_string(n))) != std::string::npos) reached = n;
          return reached.has_value();
        },
        limit);
    return reached;
  }
};

TEST_F(LogFileE2E, AWriterKilledAndAFolderRemovedAreReplacedAndNothingOutlivesTheQuit) {
  fs::create_directories(settings_file().parent_path());
  std::ofstream(settings_file()) << R"({"firstRunDone": true})";
  start("app.log");
  ASSERT_FALSE(wait_for_workbench().empty()) << read_file(call_log()) << app->log();
  const pid_t service_pid = service().value("pid", 0);
  ASSERT_TRUE(poll_until([&] { return read_file(log_file()).find("[INFO]") != std::string::npos; }, 20s))
      << "the log file holds no line\n" << app->log();

  // The writer stops, a line is handed to it, and it is killed: that line is lost with it.
  const auto first = running_writers();
  ASSERT_EQ(first.size(), 1u) << app->log();
  ASSERT_TRUE(signal_process(first[0], SIGSTOP));
  ASSERT_TRUE(poll_until([&] { return process_state(first[0]) == 'T'; }, 10s));
  // (Asked again until the application logs it: it logs such requests once a second.)
  ASSERT_TRUE(poll_until(
      [&] {
        log_marker("marker-lost");
        std::this_thread::sleep_for(1200ms);
        return app->log().find(marker_line("marker-lost")) != std::string::npos;
      },
      20s))
      << app->log();
  ASSERT_TRUE(signal_process(first[0], SIGKILL));

  // A new writer is started (within a retry period of the first's start) and takes the lines
  // logged since, after the line that tells of the one lost.
  int next = 0;
  const auto reached = log_until_the_file_takes_one(next, 60s);
  ASSERT_TRUE(reached.has_value()) << "no line reached the file after its writer was killed\n"
                                   << read_file(log_file()) << app->log();
  const std::string file = read_file(log_file());
  EXPECT_EQ(file.find(marker_line("marker-lost")), std::string::npos) << file;
  const std::regex told(R"(\]\[tessmerel_desktop_lib::log\]\[WARN\] [0-9]+ lines? left out here: the writer of )"
                        R"(the log file ended before writing (it|them)\n)");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(file, m, told)) << file;
  EXPECT_LT(static_cast<std::size_t>(m.position(0)), file.find(marker_line("marker-" + std::to_string(*reached))))
      << file;
  const auto second = running_writers();
  ASSERT_EQ(second.size(), 1u);
  EXPECT_NE(second[0], first[0]);
  // The writer that ended is reaped (at one of the next lines).
  EXPECT_TRUE(poll_until(
      [&] {
        log_marker("marker-" + std::to_string(next++));
        std::this_thread::sleep_for(1200ms);
        return writers_among(zombie_children(app->pid())).empty();
      },
      20s))
      << "a writer that ended is left a zombie of the application";

  // The log folder is removed (the user cleared the logs): it is made again with the next line.
  fs::remove_all(logs());
  EXPECT_TRUE(log_until_the_file_takes_one(next, 30s).has_value())
      << "no line reached the file after its folder was removed\n" << app->log();
  EXPECT_EQ(running_writers(), second);

  // At the quit, the writer writes the last lines and ends with the application.
  close_and_check_nothing_outlives(/*service_may_stay=*/true, service_pid);
  EXPECT_TRUE(poll_until([&] { return read_file(log_file()).find("] quitting\n") != std::string::npos; }, 20s))
      << read_file(log_file());
}

}  // namespace
}  // namespace tessmerel::e2e
