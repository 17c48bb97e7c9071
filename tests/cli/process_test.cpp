// Child processes below the runner: program lookup, and a dropped handle that kills and reaps.
#include <gtest/gtest.h>

#include "cli/process.h"
#include "cli/runner_support.h"

namespace tessmerel::cli {
namespace {

using namespace testing;

TEST(ChildProcess, ADroppedHandleKillsAndReapsTheChild) {
  runtime::Runtime rt(1);
  SpawnRequest req;
  req.program = "/bin/sh";
  req.args = {"-c", "exec sleep 60"};
  pid_t pid = -1;
  {
    auto child = ChildProcess::spawn(rt.executor(), req);
    ASSERT_TRUE(child);
    pid = child->pid();
    EXPECT_TRUE(process_exists(pid));
    EXPECT_EQ(own_children(), std::set<pid_t>{pid});
  }
  EXPECT_FALSE(process_exists(pid)) << "neither killed nor reaped";
  EXPECT_TRUE(own_children().empty());
}

TEST(ChildProcess, TryWaitTellsRunningFromExited) {
  runtime::Runtime rt(1);
  TempDir tmp;
  const auto go = tmp / "go";
  SpawnRequest req;
  req.program = "/bin/sh";
  req.args = {"-c", "while [ ! -e '" + go.string() + "' ]; do sleep 0.01; done; exit 7"};
  req.pipe_stdout = req.pipe_stderr = false;
  auto child = ChildProcess::spawn(rt.executor(), req);
  ASSERT_TRUE(child);
  auto running = child->try_wait();
  ASSERT_TRUE(running);
  EXPECT_FALSE(*running);
  write_file(go, "x");
  while (!child->reaped()) {
    auto polled = child->try_wait();
    ASSERT_TRUE(polled);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(child->exit_code(), 7);
}

TEST(ChildProcess, FindsBareProgramNamesOnTheGivenPath) {
  TempDir tmp;
  fs::create_directories(tmp / "a");
  fs::create_directories(tmp / "b");
  write_file(tmp / "a" / "tool", "#!/bin/sh\n", false);  // not executable: skipped
  write_file(tmp / "b" / "tool", "#!/bin/sh\n", true);
  const std::string a = (tmp / "a").string(), b = (tmp / "b").string();

  auto found = find_program("tool", a + ":" + b);
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, tmp / "b" / "tool");
  // Only a copy that cannot be run: permission denied, as exec would say.
  auto denied = find_program("tool", a);
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error(), std::errc::permission_denied);
  auto missing = find_program("tool", "/nonexistent:" + (tmp / "none").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
  // A name with a slash is used as it is.
  auto given = find_program("./tool", "");
  ASSERT_TRUE(given);
  EXPECT_EQ(*given, "./tool");
}

}  // namespace
}  // namespace tessmerel::cli
