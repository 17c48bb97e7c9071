// Time from spawn to the parsed answer of `desktop hello --json` through the runner (pipes,
// drains, time limit, answer reading, on the runtime), against a bare posix_spawn + read +
// waitpid of the same trivial program. Prints the medians and their ratio (target: within 1.2x).
//   runner_bench [runs (300)] [runtime threads (2)] [a compiled tool, e.g. <build>/bench/boot/bench_fast_tool]
// Without a tool the program is a shell printing a stored answer.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "cli/records/answer.h"
#include "cli/records/hello.h"
#include "cli/runner.h"
#include "runtime/block_on.h"
#include "runtime/runtime.h"
#include "../common/median.h"

extern char** environ;

using namespace tessmerel;
using Clock = std::chrono::steady_clock;

namespace {

using tessmerel::bench::median;

// The bare floor: spawn, read standard output to its end, wait.
double bare_run(const std::vector<std::string>& argv) {
  auto t0 = Clock::now();
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) std::abort();
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid;
  if (posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ) != 0) std::abort();
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  std::string out;
  char buf[8192];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status;
  ::waitpid(pid, &status, 0);
  if (out.empty()) std::abort();
  return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
}

runtime::Task<std::optional<double>> app_run(cli::CliHandle handle) {
  auto t0 = Clock::now();
  cli::CliRun run{std::chrono::seconds(20), std::move(handle), {"desktop", "hello", "--json"}, std::nullopt,
                  std::nullopt};
  auto out = co_await cli::run_cli(std::move(run));
  if (!out || out->code != 0) co_return std::nullopt;
  auto hello = cli::parse_cli_answer<cli::DesktopHello>(out->stdout);
  if (!hello) co_return std::nullopt;
  co_return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  cli::ignore_sigpipe();
  const int runs = argc > 1 ? std::atoi(argv[1]) : 300;
  // The trivial program: a shell printing a stored hello answer.
  const std::string hello_file = "/tmp/runner_bench_hello.json";
  {
    std::string cmd = "TESSMEREL_HOME=/tmp/runner_bench_home '" TESSMEREL_SOURCE_DIR
                      "/tests/standin/tessmerel' desktop hello --json </dev/null > " + hello_file;
    if (std::system(cmd.c_str()) != 0) {
      std::fprintf(stderr, "could not make the hello answer\n");
      return 1;
    }
  }
  const int threads = argc > 2 ? std::max(1, std::atoi(argv[2])) : 2;
  const char* fast = argc > 3 ? argv[3] : nullptr;
  std::vector<std::string> bare_argv{"/bin/sh", "-c", "cat " + hello_file, "tessmerel", "desktop", "hello", "--json"};
  cli::CliHandle handle{"/bin/sh", {"-c", "cat " + hello_file, "tessmerel"}, std::nullopt, std::nullopt};
  if (fast) {
    // A compiled tool answering from a folder of stored answers: the spawn itself dominates.
    std::filesystem::create_directories("/tmp/runner_bench_answers");
    std::filesystem::copy_file(hello_file, "/tmp/runner_bench_answers/desktop-hello.json",
                               std::filesystem::copy_options::overwrite_existing);
    ::setenv("TESSMEREL_BENCH_ANSWERS", "/tmp/runner_bench_answers", 1);
    bare_argv = {fast, "desktop", "hello", "--json"};
    handle = cli::CliHandle{fast, {}, std::nullopt, std::nullopt};
  }

  runtime::Runtime rt(threads);
  std::vector<double> app, bare;
  for (int i = 0; i < runs; ++i) {
    // Interleaved, so drifts of the machine touch both alike.
    bare.push_back(bare_run(bare_argv));
    auto t = runtime::block_on(rt, app_run(handle), Clock::now() + std::chrono::seconds(30));
    if (!t || !*t) {
      std::fprintf(stderr, "run %d failed\n", i);
      return 1;
    }
    app.push_back(**t);
  }
  const double a = median(app), b = median(bare);
  std::printf("runs: %d\nbare spawn-and-wait median: %.0f us\nrunner to parsed hello median: %.0f us\nratio: %.2f\n",
              runs, b, a, a / b);
  return 0;
}
