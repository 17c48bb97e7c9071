// Child processes below the runner: program lookup, and a dropped handle that kills and reaps.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <future>
#include <iterator>

#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>

#include "cli/held_child.h"
#include "cli/error.h"
#include "cli/process.h"
#include "cli/runner.h"
#include "cli/stalled_mount.h"
#include "cli/runner_support.h"
#include "runtime/clock.h"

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
  // Killed at once, reaped on the runtime a moment later.
  EXPECT_TRUE(wait_gone(pid)) << "neither killed nor reaped";
  EXPECT_TRUE(no_children_left());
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


// CPU time this process has used so far (every thread).
std::chrono::microseconds cpu_used() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  auto us = [](const timeval& t) { return std::chrono::seconds(t.tv_sec) + std::chrono::microseconds(t.tv_usec); };
  return us(usage.ru_utime) + us(usage.ru_stime);
}

// A Python child that allows a tracer, started on `ex`; it has written `ready` once it has.
ChildProcess start_traceable(const boost::asio::any_io_executor& ex, const fs::path& ready) {
  SpawnRequest req;
  req.program = "python3";
  req.args = {"-c", allow_tracer_script(ready.string())};
  req.pipe_stdout = req.pipe_stderr = false;
  auto child = ChildProcess::spawn(ex, req);
  if (!child) throw std::runtime_error("python3 could not be started: " + child.error().message());
  (void)wait_for_file(ready);
  return std::move(*child);
}

// Runs a 100 ms sleep on the runtime and gives how long it took.
std::chrono::steady_clock::duration timed_sleep(runtime::Runtime& rt) {
  const auto start = std::chrono::steady_clock::now();
  run_task(rt, [](runtime::Clock& c) -> runtime::Task<int> {
    co_await c.sleep_for(std::chrono::milliseconds(100));
    co_return 0;
  }(runtime::real_clock()));
  return std::chrono::steady_clock::now() - start;
}

// Where the system gives no pidfd (a kernel without pidfd_open says ENOSYS, an older sandbox
// profile EPERM) a tool still starts: its run is watched to its end by looks on a timer, its
// code and output come back, and it is reaped, also when a time-out kills it or its handle is
// dropped. Played in a fresh process whose seccomp filter refuses pidfd_open, as such a system
// does, on every thread of it.
void run_where_pidfd_open_is_refused(int refusal) {
  auto give_up = [](int code, const std::string& why) {
    std::fprintf(stderr, "%s\n", why.c_str());
    std::_Exit(code);
  };
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_pidfd_open, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<unsigned>(refusal) & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
      ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_TSYNC, &program) != 0)
    give_up(2, std::string("no seccomp filter: ") + std::strerror(errno));
  if (::syscall(SYS_pidfd_open, ::getpid(), 0) != -1 || errno != refusal) give_up(3, "pidfd_open is not refused");

  runtime::Runtime rt(2);
  auto ended = run_task(rt, run_cli(sh_run("printf ok; sleep 0.2; exit 3")));
  if (!ended) give_up(4, "the run failed: " + format_cli_error(ended.error()));
  if (ended->stdout != "ok" || ended->code != 3)
    give_up(5, "the run gave \"" + ended->stdout + "\" and " + std::to_string(ended->code));
  if (!own_children().empty()) give_up(6, "the run's child was not reaped");

  auto late = run_task(rt, run_cli(sh_run("exec sleep 600", std::chrono::milliseconds(200))));
  if (late || !late.error().is_timeout()) give_up(7, "the run past its limit did not time out");
  if (!no_children_left(std::chrono::seconds(5))) give_up(8, "the timed-out child was not reaped");

  SpawnRequest req;
  req.program = "/bin/sh";
  req.args = {"-c", "exec sleep 600"};
  pid_t dropped = -1;
  {
    auto child = ChildProcess::spawn(rt.executor(), req);
    if (!child) give_up(9, "the start failed: " + child.error().message());
    dropped = child->pid();
  }
  if (!wait_gone(dropped, std::chrono::seconds(5)) || !no_children_left(std::chrono::seconds(5)))
    give_up(10, "the dropped child was not reaped");
  std::_Exit(0);
}

TEST(ChildProcessDeathTest, WithoutPidfdsAToolRunsAndIsReapedOnATimer) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(run_where_pidfd_open_is_refused(ENOSYS), ::testing::ExitedWithCode(0), "") << "ENOSYS";
  EXPECT_EXIT(run_where_pidfd_open_is_refused(EPERM), ::testing::ExitedWithCode(0), "") << "EPERM";
}

// A dropped handle never waits for the end of a child the kernel holds (the issue was a worker
// blocked in waitpid for as long as the mount did not answer): the drop returns at once, the
// runtime goes on, nothing spins meanwhile, and the child is reaped on the runtime as soon as
// it is let go.
TEST(ChildProcess, ADroppedChildThatTheKernelHoldsIsReapedOnceLetGoWithoutWaitingForIt) {
  runtime::Runtime rt(2);
  TempDir tmp;
  std::optional<ChildProcess> child = start_traceable(rt.executor(), tmp / "ready");
  const pid_t pid = child->pid();
  ChildHolder holder(pid);
  if (!holder.holding()) GTEST_SKIP() << holder.why();

  const auto before = std::chrono::steady_clock::now();
  child.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(2)) << "the drop waited for the child";
  // Killed, but not reapable yet: still there, as a zombie of ours.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(own_children().count(pid));

  const auto cpu_before = cpu_used();
  EXPECT_LT(timed_sleep(rt), std::chrono::seconds(1)) << "the runtime is held";
  std::this_thread::sleep_for(std::chrono::seconds(2));
  // The reaper looks again now and then; a loop on the pidfd (readable from the child's death
  // on) would burn a core.
  EXPECT_LT(cpu_used() - cpu_before, std::chrono::milliseconds(400)) << "the wait for the held child spins";

  holder.release();
  EXPECT_TRUE(wait_gone(pid)) << "not reaped once let go";
}

// The same for a task that waits for the child's exit: no spin while the kernel holds the dead
// child, and the exit (the kill's) once it is let go.
TEST(ChildProcess, AWaitForAChildThatTheKernelHoldsEndsOnceLetGo) {
  runtime::Runtime rt(2);
  TempDir tmp;
  ChildProcess child = start_traceable(rt.executor(), tmp / "ready");
  const pid_t pid = child.pid();
  ChildHolder holder(pid);
  if (!holder.holding()) GTEST_SKIP() << holder.why();
  ::kill(pid, SIGKILL);
  std::promise<ExitStatus> exited;
  auto waited = exited.get_future();
  rt.spawn([](ChildProcess& c, std::promise<ExitStatus>& out) -> runtime::Task<void> {
    out.set_value(co_await c.wait());
  }(child, exited));

  const auto cpu_before = cpu_used();
  EXPECT_EQ(waited.wait_for(std::chrono::seconds(2)), std::future_status::timeout);
  EXPECT_LT(cpu_used() - cpu_before, std::chrono::milliseconds(400)) << "the wait for the held child spins";

  holder.release();
  ASSERT_EQ(waited.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  const ExitStatus status = waited.get();
  EXPECT_TRUE(status);
  EXPECT_EQ(status.code, 128 + SIGKILL);
  EXPECT_FALSE(process_exists(pid));
}

// At the exit every child left is killed; one the kernel holds past the grace is reported, not
// waited for.
TEST(ChildProcess, EndingTheLiveChildrenGivesUpOnAHeldOneAfterItsGrace) {
  boost::asio::io_context io;  // never run: nothing reaps but end_live_children
  TempDir tmp;
  std::optional<ChildProcess> held = start_traceable(io.get_executor(), tmp / "ready");
  SpawnRequest plain;
  plain.program = "/bin/sh";
  plain.args = {"-c", "exec sleep 60"};
  plain.pipe_stdout = plain.pipe_stderr = false;
  auto other = ChildProcess::spawn(io.get_executor(), plain);
  ASSERT_TRUE(other);
  const pid_t held_pid = held->pid(), other_pid = other->pid();
  ChildHolder holder(held_pid);
  if (!holder.holding()) GTEST_SKIP() << holder.why();

  const auto before = std::chrono::steady_clock::now();
  const LeftChildren left = end_live_children(std::chrono::milliseconds(300));
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(3));
  EXPECT_EQ(left.ended, 2u);
  EXPECT_EQ(left.unreaped, std::vector<pid_t>{held_pid});
  EXPECT_FALSE(process_exists(other_pid)) << "the plain child was not reaped";

  holder.release();
  int status = 0;
  EXPECT_EQ(::waitpid(held_pid, &status, 0), held_pid);
  // The handles were emptied by end_live_children's kill; dropping them must not kill again.
  held.reset();
}

// A start waits until the child has exec'd, and a child that changes to a folder on a mount
// that stopped answering waits there: the start runs on the blocking pool, so the runtime's
// workers go on meanwhile, and it gives up at its limit. Once the mount answers again (here:
// fails) the child that was starting ends and is reaped.
TEST(ChildProcess, AStartThatHangsHoldsNoWorkerAndGivesUpAtItsLimit) {
  TempDir tmp;
  fs::create_directories(tmp / "mnt");
  runtime::Runtime rt(2);  // goes after the mount, which frees whatever waits on it
  StalledMount mount(tmp / "mnt");
  if (!mount.mounted()) GTEST_SKIP() << mount.why();
  SpawnRequest req;
  req.program = "/bin/true";
  req.cwd = mount.path() / "project";
  req.pipe_stdout = req.pipe_stderr = false;
  std::promise<Result<ChildProcess, std::error_code>> started;
  auto outcome = started.get_future();
  const auto before = std::chrono::steady_clock::now();
  rt.spawn([](runtime::Executor ex, SpawnRequest r,
              std::promise<Result<ChildProcess, std::error_code>>& out) -> runtime::Task<void> {
    out.set_value(co_await ChildProcess::spawn_async(ex, std::move(r), std::chrono::milliseconds(3000)));
  }(rt.executor(), req, started));
  // Two starts stuck at once still leave the runtime free.
  rt.spawn([](runtime::Executor ex, SpawnRequest r) -> runtime::Task<void> {
    (void)co_await ChildProcess::spawn_async(ex, std::move(r), std::chrono::milliseconds(3000));
  }(rt.executor(), req));
  EXPECT_LT(timed_sleep(rt), std::chrono::seconds(1)) << "a hanging start holds the runtime";

  ASSERT_EQ(outcome.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  const auto took = std::chrono::steady_clock::now() - before;
  auto result = outcome.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), spawn_timed_out());
  EXPECT_GE(took, std::chrono::milliseconds(2900));
  EXPECT_NE(result.error().message().find("did not start in time"), std::string::npos);

  mount.release();
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!own_children().empty() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(own_children().empty()) << "the child that was starting is left behind";
}

}  // namespace
}  // namespace tessmerel::cli
