// The tool runner against real child processes (small sh scripts).
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <sstream>

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/co_spawn.hpp>

#include "cli/error.h"
#include "cli/runner.h"
#include "cli/runner_support.h"
#include "runtime/race.h"

namespace tessmerel::cli {
namespace {

using namespace std::chrono_literals;
using namespace testing;
namespace asio = boost::asio;

class RunnerTest : public ::testing::Test {
 protected:
  CliResult run(CliRun r) { return run_task(rt_, run_cli(std::move(r))); }
  runtime::Runtime rt_{2};
  TempDir tmp_;
};

TEST_F(RunnerTest, ReturnsTheExitCodeWhateverItIs) {
  struct Case {
    const char* script;
    std::int32_t code;
  } cases[] = {
      {"exit 0", 0},
      {"exit 3", 3},
      {"exit 255", 255},
      {"kill -9 $$", 128 + 9},  // ended by a signal
  };
  for (const auto& c : cases) {
    auto out = run(sh_run(c.script));
    ASSERT_TRUE(out) << c.script << ": " << format_cli_error(out.error());
    EXPECT_EQ(out->code, c.code) << c.script;
  }
}

TEST_F(RunnerTest, PassesLeadingArgumentsThenWordsEachAsOneArgument) {
  CliRun r = sh_run(R"(for a in "$@"; do printf '[%s]' "$a"; done)");
  r.cli.args.push_back("lead");  // becomes $0 of the script
  r.words = {"open", "a folder with spaces", "--json"};
  auto out = run(r);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->stdout, "[open][a folder with spaces][--json]");
}

TEST_F(RunnerTest, DeliversTheStandardInputBodyAndClosesIt) {
  // Larger than a pipe buffer, so the writer and the drain must run at the same time.
  std::string body;
  for (int i = 0; body.size() < 300000; ++i) body += "record " + std::to_string(i) + "\n";
  CliRun r = sh_run("cat");
  r.stdin = body;
  auto out = run(r);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->code, 0);
  EXPECT_EQ(out->stdout, body);
}

TEST_F(RunnerTest, WithoutABodyStandardInputIsTheNullDevice) {
  auto out = run(sh_run("cat; echo end"));
  ASSERT_TRUE(out);
  EXPECT_EQ(out->stdout, "end\n");
}

TEST_F(RunnerTest, ABodyTheChildNeverReadsDoesNotHoldTheRun) {
  CliRun r = sh_run("exit 4");
  r.stdin = std::string(4 * 1024 * 1024, 'x');
  auto out = run(r);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->code, 4);
}

TEST_F(RunnerTest, SetsTheToolEnvironmentAndKeepsTheRest) {
  ::setenv("TESSMEREL_RUNNER_TEST_INHERITED", "kept", 1);
  ::setenv("NO_COLOR", "0", 1);
  const char* script = R"(printf '%s|%s|%s|%s' "$NO_COLOR" "$TESSMEREL_CALLER" "$TESSMEREL_RUNNER_TEST_INHERITED" "$PATH")";
  auto out = run(sh_run(script));
  ASSERT_TRUE(out);
  EXPECT_EQ(out->stdout, std::string("1|desktop|kept|") + std::getenv("PATH"));

  CliRun with_path = sh_run(script);
  with_path.cli.path_env = "/opt/tool/bin:/usr/bin:/bin";
  out = run(with_path);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->stdout, "1|desktop|kept|/opt/tool/bin:/usr/bin:/bin");
}

TEST_F(RunnerTest, LooksABareProgramUpOnTheChildsPath) {
  write_file(tmp_ / "tessmerel", "#!/bin/sh\necho \"found $*\"\n", true);
  CliRun r;
  r.timeout = 20s;
  r.cli.program = "tessmerel";
  r.cli.path_env = tmp_.path().string() + ":/usr/bin:/bin";
  r.words = {"desktop", "hello"};
  auto out = run(r);
  ASSERT_TRUE(out) << format_cli_error(out.error());
  EXPECT_EQ(out->stdout, "found desktop hello\n");
}

TEST_F(RunnerTest, HonoursTheWorkingFolderOfALocalRun) {
  CliRun r = sh_run("pwd");
  r.cwd = tmp_.path();
  auto out = run(r);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->stdout, fs::canonical(tmp_.path()).string() + "\n");
}

// A tool named by a relative path (a development command line such as "./tessmerel", a
// relative tool home, a relative entry of PATH) is the one found from the application's own
// folder, also for a run in another working folder (the folder set-up runs in the folder the
// user picked): a program of the same name inside that folder is never the one started.
TEST_F(RunnerTest, ARelativeProgramIsTheOneFoundFromTheApplicationsFolderWhateverTheRunsFolder) {
  struct Case {
    const char* name;
    fs::path program;  // as the handle names it
    std::string path_entry;  // the first entry of the child's PATH
    fs::path where;  // the tool's place, relative to a folder
  };
  const Case cases[] = {
      {"a path with a folder", "./tools/tessmerel", "/nowhere", "tools/tessmerel"},
      {"a bare name found through a relative PATH entry", "tessmerel", "tools", "tools/tessmerel"},
      {"a bare name found through an empty PATH entry", "tessmerel", "", "tessmerel"},
  };
  const fs::path app_folder = tmp_ / "app";
  const fs::path picked = tmp_ / "picked";
  std::error_code ec;
  const fs::path before = fs::current_path(ec);
  ASSERT_FALSE(ec);
  struct Back {
    fs::path to;
    ~Back() {
      std::error_code ignored;
      fs::current_path(to, ignored);
    }
  } back{before};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(app_folder);
    fs::remove_all(picked);
    for (const auto& [folder, says] : {std::pair{app_folder, "ours"}, std::pair{picked, "planted"}}) {
      fs::create_directories((folder / c.where).parent_path());
      write_file(folder / c.where, std::string("#!/bin/sh\necho ") + says + "\n", true);
    }
    fs::current_path(app_folder);
    CliRun r;
    r.timeout = 20s;
    r.cli.program = c.program;
    r.cli.path_env = c.path_entry + ":/usr/bin:/bin";
    r.words = {"init"};
    r.cwd = picked;
    auto out = run(r);
    ASSERT_TRUE(out) << format_cli_error(out.error());
    EXPECT_EQ(out->stdout, "ours\n");
  }
}

TEST_F(RunnerTest, KeepsTheLast8192BytesOfStandardError) {
  // 20,000 bytes: a run of 'a', then one "é" split by the cut, then 8191 bytes of 'b'.
  const char* script =
      "i=0; while [ $i -lt 11807 ]; do printf a; i=$((i+1)); done >&2; "
      "printf '\\303\\251' >&2; "
      "i=0; while [ $i -lt 8191 ]; do printf b; i=$((i+1)); done >&2";
  auto out = run(sh_run(script, 60s));
  ASSERT_TRUE(out);
  // The kept bytes begin with the second byte of "é", which decodes as U+FFFD.
  EXPECT_EQ(out->stderr, "\xEF\xBF\xBD" + std::string(8191, 'b'));
}

TEST_F(RunnerTest, ReadsALargeStandardOutputWhole) {
  auto out = run(sh_run("head -c 3145728 /dev/zero | tr '\\0' 'z'; echo"));
  ASSERT_TRUE(out);
  ASSERT_EQ(out->stdout.size(), 3145728u + 1);
  EXPECT_EQ(out->stdout.find_first_not_of('z'), 3145728u);
}

// A local answer is kept whole up to its limit (far beyond any real answer); a tool that writes
// past it is refused as soon as it does, with a sentence: its pipe closed and the tool stopped,
// rather than the application growing for as long as the tool writes.
TEST_F(RunnerTest, AnAnswerPastItsLimitIsRefusedAndTheToolStopped) {
  const auto pid_file = tmp_ / "pid";
  const std::string note_pid = "echo $$ > '" + pid_file.string() + "'; ";
  struct Case {
    const char* what;
    std::string script;
    bool refused;
  };
  const Case cases[] = {
      {"exactly the limit", note_pid + "head -c 4096 /dev/zero | tr '\\0' z", false},
      {"one byte more", note_pid + "head -c 4097 /dev/zero | tr '\\0' z", true},
      {"without end, deaf to the closed pipe", note_pid + "trap '' PIPE; while :; do printf zzzzzzzzzzzzzzzz; done", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CliRun r = sh_run(c.script, 20s);
    r.answer_limit = 4096;
    auto out = run(r);
    if (!c.refused) {
      ASSERT_TRUE(out) << format_cli_error(out.error());
      EXPECT_EQ(out->stdout, std::string(4096, 'z'));
      continue;
    }
    ASSERT_FALSE(out) << out->stdout.size() << " bytes read";
    EXPECT_EQ(format_cli_error(out.error()),
              "`tessmerel desktop hello` gave an answer larger than 4096 bytes, too large for this app to read.");
    EXPECT_EQ(cli_error_category(out.error()), ErrorCategory::InvalidResponse);
    EXPECT_FALSE(process_exists(read_pid(pid_file))) << "the tool goes on";
    EXPECT_TRUE(own_children().empty());
  }
}

// Reading an answer that passes its limit takes no more memory than the limit and a little
// more: the buffer never grows to twice the limit, nor holds a copy of itself beside it as it
// grows. Measured as the peak of this process's resident memory over the run, for a limit of a
// whole power of two (as the real one is) and one that is not; the answers are not UTF-8.
TEST_F(RunnerTest, AnAnswerPastItsLimitTakesNoMoreMemoryThanTheLimit) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer keeps freed memory and shadows the rest";
#endif
  constexpr long kMiB = 1024;  // in KiB
  constexpr long kSlack = 8 * kMiB;
  for (const std::size_t limit : {std::size_t{64} << 20, (std::size_t{40} << 20) + 5}) {
    SCOPED_TRACE(limit);
    CliRun r = sh_run("head -c " + std::to_string(limit * 2) + " /dev/zero | tr '\\0' '\\377'", 60s);
    r.answer_limit = limit;
    if (!reset_peak_resident()) GTEST_SKIP() << "the peak of the resident memory cannot be reset here";
    const long before = resident_kib();
    auto out = run(r);
    const long grown = status_kib("VmHWM") - before;
    ASSERT_FALSE(out);
    EXPECT_NE(std::get_if<CliError::TooLarge>(&out.error().kind), nullptr) << format_cli_error(out.error());
    EXPECT_LE(grown, static_cast<long>(limit >> 10) + kSlack) << "KiB more at the peak";
  }
}

// Where the system refuses the room for the whole bound at once (an address-space limit, or
// strict overcommit), a large answer within the bound is still read whole, its buffer growing by
// itself. Played in a fresh process whose address space is limited to a little more than what
// it holds once its runtime has run a tool.
void read_a_large_answer_with_little_address_space() {
  runtime::Runtime rt(2);
  auto warm = run_task(rt, run_cli(sh_run("printf ok")));
  rlimit limit{};
  limit.rlim_cur = limit.rlim_max = static_cast<rlim_t>(status_kib("VmSize") + 48 * 1024) * 1024;
  if (!warm || ::setrlimit(RLIMIT_AS, &limit) != 0) std::_Exit(2);
  auto out = run_task(rt, run_cli(sh_run("head -c 4194304 /dev/zero | tr '\\0' z")));
  if (!out) {
    std::fprintf(stderr, "%s\n", format_cli_error(out.error()).c_str());
    std::_Exit(3);
  }
  std::_Exit(out->stdout == std::string(4194304, 'z') ? 0 : 4);
}

TEST(RunnerDeathTest, ALargeAnswerIsReadWholeWhereTheRoomForTheBoundIsRefused) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer reserves far more address space than any limit here";
#endif
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(read_a_large_answer_with_little_address_space(), ::testing::ExitedWithCode(0), "");
}

// A bounded drain that has read past its bound gives no text: the bytes it read are dropped,
// never copied to be decoded (a run whose tool wrote them before it ended can come to this).
TEST_F(RunnerTest, ADrainPastItsBoundGivesNoText) {
  for (const std::size_t written : {std::size_t{1000}, std::size_t{1001}}) {
    SCOPED_TRACE(written);
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    const std::string bytes(written, '\xff');
    ASSERT_EQ(::write(fds[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::close(fds[1]);
    Drain drain = spawn_bounded_drain(rt_.executor(), Pipe(rt_.executor(), fds[0]), 1000);
    const std::string text = run_task(rt_, drain.finish(5s));
    EXPECT_EQ(drain.passed_bound(), written > 1000);
    EXPECT_EQ(text.size(), written > 1000 ? 0 : 3 * written) << "U+FFFD for each byte within the bound";
  }
}

TEST_F(RunnerTest, DecodesInvalidUtf8Lossily) {
  auto out = run(sh_run("printf 'ok \\377 \\342\\202 end'"));
  ASSERT_TRUE(out);
  EXPECT_EQ(out->stdout, "ok \xEF\xBF\xBD \xEF\xBF\xBD end");
}

TEST_F(RunnerTest, AMissingProgramIsASpawnError) {
  CliRun r;
  r.timeout = 5s;
  r.cli.program = tmp_ / "no-such-tool";
  r.words = {"desktop", "hello", "--json"};
  auto out = run(r);
  ASSERT_FALSE(out);
  auto* spawn = std::get_if<CliError::Spawn>(&out.error().kind);
  ASSERT_NE(spawn, nullptr);
  EXPECT_EQ(spawn->program, (tmp_ / "no-such-tool").string());
  EXPECT_EQ(spawn->error, std::errc::no_such_file_or_directory);
  EXPECT_EQ(cli_error_category(out.error()), ErrorCategory::NotFound);

  r.cli.program = "no-such-tool-on-path";
  r.cli.path_env = tmp_.path().string();
  out = run(r);
  ASSERT_FALSE(out);
  EXPECT_NE(std::get_if<CliError::Spawn>(&out.error().kind), nullptr);
}

TEST_F(RunnerTest, TimeOutKillsAndReapsTheChild) {
  const auto pid_file = tmp_ / "pid";
  CliRun r = sh_run("echo $$ > '" + pid_file.string() + "'; exec sleep 60", 300ms);
  auto out = run(r);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), CliError::timeout("desktop hello", 300ms));
  const pid_t pid = read_pid(pid_file);
  EXPECT_FALSE(process_exists(pid)) << "the child is neither killed nor reaped";
  EXPECT_TRUE(own_children().empty());
}

TEST_F(RunnerTest, TimeOutTextsNameWholeSeconds) {
  auto zero = run(sh_run("exec sleep 60", 0s));
  ASSERT_FALSE(zero);
  EXPECT_EQ(format_cli_error(zero.error()), "`tessmerel desktop hello` did not answer within 0 seconds.");
  EXPECT_TRUE(own_children().empty());
}

TEST_F(RunnerTest, AGrandchildHoldingStandardOutputDoesNotHoldTheRun) {
  const auto pid_file = tmp_ / "grandchild";
  // The grandchild keeps standard output and standard error open for a minute.
  CliRun r = sh_run("sleep 60 & echo $! > '" + pid_file.string() + "'; echo answer; exit 0");
  auto out = run(r);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->stdout, "answer\n");
  EXPECT_EQ(out->code, 0);
  const pid_t grandchild = read_pid(pid_file);
  // The run ended while the grandchild still held the pipes.
  EXPECT_TRUE(process_exists(grandchild));
  ::kill(grandchild, SIGKILL);
}

// A process the tool leaves behind holding standard output and standard error, and writing
// to them for ever: once the run has returned, nothing more is read from it (its pipes are
// closed, so its writes fail and it ends), and neither memory nor descriptors grow. The run
// ends by itself or by its time limit.
TEST_F(RunnerTest, AProcessLeftBehindWritingForEverIsNotReadOnceTheRunHasReturned) {
  struct Case {
    const char* what;
    const char* tail;
    std::chrono::milliseconds limit;
  };
  for (const Case& c : {Case{"the tool exits", "echo answer; exit 0", 20000ms},
                        Case{"the tool outlives its limit", "exec sleep 60", 300ms}}) {
    SCOPED_TRACE(c.what);
    const auto pid_file = tmp_ / (std::string("writer-") + std::to_string(c.limit.count()));
    const std::size_t pipes_before = open_pipes();
    // The writer starts once the run has surely returned, so the run's own grace reads none of it.
    CliRun r = sh_run("(sleep 1; exec yes 'a line the tool leaves behind') & echo $! > '" + pid_file.string() + "'; " +
                          c.tail,
                      c.limit);
    auto out = run(r);
    EXPECT_EQ(static_cast<bool>(out), c.limit > 1s);
    const pid_t writer = read_pid(pid_file);
    const long memory_after_run = resident_kib();

    const auto until = std::chrono::steady_clock::now() + 10s;
    while ((open_pipes() != pipes_before || !process_ended(writer)) && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(20ms);
    EXPECT_EQ(open_pipes(), pipes_before) << "the run's pipes are still open";
    EXPECT_TRUE(process_ended(writer)) << "the process left behind is still read from";
    // A drain still reading it would have taken hundreds of MiB by now.
    std::this_thread::sleep_for(1500ms);
    EXPECT_LT(resident_kib() - memory_after_run, 32 * 1024);
    ::kill(writer, SIGKILL);
  }
}

// A process the tool leaves behind that starts writing as the tool ends: the run keeps the
// tool's answer, and of what comes after the tool's end no more than its pipe held then (a
// fresh pipe holds 64 KiB, and one read may be under way); the drain used to keep everything
// it read in the finished run's grace.
TEST_F(RunnerTest, WhatAProcessLeftBehindWritesAfterTheToolsEndIsNotKept) {
  const auto pid_file = tmp_ / "writer";
  // The writer waits until the tool has been reaped (a zombie still answers kill -0).
  CliRun r = sh_run("tool=$$; (while kill -0 $tool 2>/dev/null; do sleep 0.01; done; exec yes 'a line left behind') & "
                    "echo $! > '" + pid_file.string() + "'; echo answer; exit 0",
                    20s);
  auto out = run(r);
  ASSERT_TRUE(out) << format_cli_error(out.error());
  const pid_t writer = read_pid(pid_file);
  EXPECT_EQ(out->stdout.substr(0, 7), "answer\n");
  EXPECT_LE(out->stdout.size(), 7u + 65536u + 8192u);
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (!process_ended(writer) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(process_ended(writer)) << "the process left behind is still read from";
  ::kill(writer, SIGKILL);
}

TEST_F(RunnerTest, AnAbandonedRunKillsItsChild) {
  const auto pid_file = tmp_ / "pid";
  CliRun r = sh_run("echo $$ > '" + pid_file.string() + "'; exec sleep 60", 60s);
  // The caller gives up as soon as the child has started: the race cancels the run.
  auto abandon = [](CliRun run, fs::path file) -> runtime::Task<bool> {
    auto started = [](fs::path f) -> runtime::Task<void> {
      asio::steady_timer t(co_await asio::this_coro::executor);
      std::error_code ec;
      while (!fs::exists(f, ec) || fs::file_size(f, ec) == 0) {
        t.expires_after(5ms);
        co_await t.async_wait(asio::use_awaitable);
      }
    };
    auto r = co_await runtime::race(
        [](CliRun run) -> runtime::Task<int> {
          auto out = co_await run_cli(std::move(run));
          co_return out ? 0 : 1;
        }(std::move(run)),
        started(file));
    co_return r.index() == 1;
  };
  EXPECT_TRUE(run_task(rt_, abandon(r, pid_file)));
  const pid_t pid = read_pid(pid_file);
  // Killed at once, reaped on the runtime a moment later.
  EXPECT_TRUE(wait_gone(pid));
  EXPECT_TRUE(no_children_left());
}

TEST_F(RunnerTest, LeavesNoZombieBehind) {
  for (const char* script : {"exit 0", "exit 1", "echo out; echo err >&2", "kill -9 $$"}) {
    ASSERT_TRUE(run(sh_run(script)));
  }
  EXPECT_TRUE(own_children().empty());
}

TEST_F(RunnerTest, TheChildInheritsNoDescriptorAboveStandardError) {
  // A descriptor of ours without close-on-exec: the child must not get it either.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const auto pid_file = tmp_ / "pid";
  CliRun r = sh_run("echo $$ > '" + pid_file.string() + "'; exec sleep 60");
  r.stdin = "body";  // standard input is a pipe too
  auto wrapped = [](CliRun run) -> runtime::Task<std::optional<CliResult>> { co_return co_await run_cli(std::move(run)); };
  auto done = asio::co_spawn(rt_.executor(), wrapped(std::move(r)), asio::use_future);
  const pid_t pid = read_pid(pid_file);
  // Look from outside once the child has become `sleep`, which opens nothing of its own.
  for (int i = 0; i < 1000 && read_file("/proc/" + std::to_string(pid) + "/comm") != "sleep\n"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Right after the exec the dynamic loader may still hold a library open for a moment; an
  // inherited descriptor stays, so look until the set settles.
  std::set<int> open;
  for (int i = 0; i < 400; ++i) {
    open.clear();
    for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
      open.insert(std::stoi(e.path().filename().string()));
    }
    if (open == std::set<int>{0, 1, 2}) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ::kill(pid, SIGTERM);
  auto out = done.get();
  ::close(fds[0]);
  ::close(fds[1]);
  EXPECT_EQ(open, (std::set<int>{0, 1, 2}));
  ASSERT_TRUE(out && *out);
  EXPECT_EQ((*out)->code, 128 + SIGTERM);
}

TEST_F(RunnerTest, ChildrenStartWithTheDefaultSigpipe) {
  // This process ignores SIGPIPE, and an ignored signal survives exec: the runner must give the
  // child the default back, or its pipelines would see EPIPE instead of ending quietly.
  ASSERT_TRUE(kSigpipeIgnored);
  auto out = run(sh_run("grep SigIgn /proc/$$/status"));
  ASSERT_TRUE(out);
  const std::string mask = out->stdout.substr(out->stdout.find(':') + 1);
  const unsigned long long ignored = std::stoull(mask, nullptr, 16);
  EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u);
}

TEST_F(RunnerTest, CheckedRunsTurnANonZeroCodeIntoAFailure) {
  auto ok = run_task(rt_, run_cli_checked(sh_run("echo fine")));
  EXPECT_TRUE(ok);
  auto failed = run_task(rt_, run_cli_checked(sh_run("echo 'disk full' >&2; exit 2")));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), CliError::failed("desktop hello", "disk full\n", 2, std::nullopt));
}

TEST_F(RunnerTest, ManyRunsAtOnceShareNothing) {
  auto many = [](int n) -> runtime::Task<int> {
    std::vector<std::string> seen;
    int ok = 0;
    for (int i = 0; i < n; ++i) {
      auto out = co_await run_cli(sh_run("echo " + std::to_string(i)));
      if (out && out->stdout == std::to_string(i) + "\n") ++ok;
    }
    co_return ok;
  };
  auto a = run_task(rt_, many(20));
  EXPECT_EQ(a, 20);
}

// ---------------------------------------------------------------------------------------------

TEST(RunnerCommand, LocalCommandIsProgramLeadingArgumentsAndWords) {
  CliHandle h{"/opt/tessmerel/bin/tessmerel", {"--profile", "dev"}, std::nullopt, std::nullopt};
  std::vector<std::string> words{"desktop", "hello", "--json"};
  auto cmd = build_cli_command(h, words, fs::path("/work"));
  ASSERT_TRUE(cmd);
  EXPECT_EQ(cmd->program, "/opt/tessmerel/bin/tessmerel");
  EXPECT_EQ(cmd->args, (std::vector<std::string>{"--profile", "dev", "desktop", "hello", "--json"}));
  EXPECT_EQ(cmd->cwd, fs::path("/work"));
}

TEST(RunnerCommand, RemoteCommandIsSshBaseArgumentsAndOneShellLine) {
  CliHandle h = remote_cli_handle("ssh", "dev@build-box");
  EXPECT_TRUE(h.args.empty());
  EXPECT_FALSE(h.path_env);
  std::vector<std::string> words{"desktop", "hello", "--json"};
  auto cmd = build_cli_command(h, words, fs::path("/ignored"));
  ASSERT_TRUE(cmd);
  EXPECT_EQ(cmd->program, "ssh");
  EXPECT_EQ(cmd->args, (std::vector<std::string>{
                           "-o", "BatchMode=yes", "-o", "ConnectTimeout=10", "--", "dev@build-box",
                           R"(sh -c 'exec "${SHELL:-sh}" -lc "tessmerel desktop hello --json"')"}));
  EXPECT_FALSE(cmd->cwd);
}

TEST(RunnerCommand, RemoteWordsThatAShellCouldReadOtherwiseAreRefused) {
  struct Case {
    std::string word;
    bool safe;
  } cases[] = {
      {"desktop", true},      {"--json", true},        {"--org=acme_1.2", true},
      {"", false},            {"/home/me/project", false}, {"my org", false},
      {"it's", false},        {"\"x\"", false},        {"$(reboot)", false},
      {"a;b", false},         {"`id`", false},         {"caf\xC3\xA9", false},
      {"a:b", false},         {"*", false},            {"new\nline", false},
      {"~", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_safe_remote_word(c.word), c.safe) << c.word;
    std::vector<std::string> words{"open", c.word, "--json"};
    auto joined = join_remote_words(words);
    EXPECT_EQ(joined.has_value(), c.safe) << c.word;
    if (c.safe) { EXPECT_EQ(*joined, "open " + c.word + " --json"); }
  }
}

TEST_F(RunnerTest, ARemoteRunWithAnUnsafeWordStartsNothing) {
  // The "ssh" program here would record that it ran.
  const auto marker = tmp_ / "ran";
  write_file(tmp_ / "ssh", "#!/bin/sh\ntouch '" + marker.string() + "'\n", true);
  CliRun r;
  r.timeout = 5s;
  r.cli = remote_cli_handle((tmp_ / "ssh").string(), "dev@box");
  r.words = {"open", "/home/dev/my project", "--json"};
  auto out = run(r);
  ASSERT_FALSE(out);
  ASSERT_NE(std::get_if<CliError::Io>(&out.error().kind), nullptr);
  EXPECT_FALSE(fs::exists(marker));
}

TEST(RunnerText, LossyUtf8ReplacesEachMaximalInvalidSubpart) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"\xC3", "\xEF\xBF\xBD"},                              // cut at the end
      {"\xE2\x82x", "\xEF\xBF\xBDx"},                        // truncated three-byte sequence: one
      {"\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD"},              // two stray continuation bytes
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate: each byte
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},              // overlong
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // above U+10FFFF
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lossy_utf8(c.in), c.out) << c.in;
    // The check without a copy agrees: valid exactly when nothing is replaced.
    EXPECT_EQ(is_utf8(c.in), c.in == c.out) << c.in;
  }
}

}  // namespace
}  // namespace tessmerel::cli
