// Child processes below the runner: program lookup, and a dropped handle that kills and reaps.
#include <gtest/gtest.h>

#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>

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

// An application killed outright (no quit sequence, no destructors) takes its tool runs with
// it. Played with a forked stand-in for the application: it starts a hanging child, reports
// its pid and is then SIGKILLed; this test, made the children's subreaper, sees the orphan end.
TEST(ChildProcess, EndsWhenTheApplicationIsKilledOutright) {
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  const pid_t app = ::fork();
  ASSERT_GE(app, 0);
  if (app == 0) {
    ::close(report[0]);
    boost::asio::io_context io;
    SpawnRequest req;
    req.program = "/bin/sh";
    req.args = {"-c", "exec sleep 600"};
    req.pipe_stdout = req.pipe_stderr = false;
    auto child = ChildProcess::spawn(io.get_executor(), req);
    pid_t pid = child ? child->pid() : -1;
    (void)!::write(report[1], &pid, sizeof pid);
    for (;;) ::pause();
  }
  ::close(report[1]);
  pid_t tool = -1;
  ASSERT_EQ(::read(report[0], &tool, sizeof tool), static_cast<ssize_t>(sizeof tool));
  ::close(report[0]);
  ASSERT_GT(tool, 0);
  ASSERT_EQ(::kill(app, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(app, &status, 0), app);
  // The orphaned tool run comes to us; it must have been killed, not be sleeping on.
  ASSERT_EQ(::waitpid(tool, &status, 0), tool);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

TEST(ChildProcess, AProgramThatCannotBeStartedIsAnErrorAndLeavesNothingBehind) {
  runtime::Runtime rt(1);
  TempDir tmp;
  write_file(tmp / "not-executable", "#!/bin/sh\n");
  SpawnRequest req;
  req.program = tmp / "not-executable";
  auto child = ChildProcess::spawn(rt.executor(), req);
  ASSERT_FALSE(child);
  SpawnRequest in_missing_folder;
  in_missing_folder.program = "/bin/true";
  in_missing_folder.cwd = tmp / "missing";
  auto nowhere = ChildProcess::spawn(rt.executor(), in_missing_folder);
  ASSERT_FALSE(nowhere);
  EXPECT_EQ(nowhere.error(), std::errc::no_such_file_or_directory);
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
