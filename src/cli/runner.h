#pragma once
// One run of the tessmerel command: a child process on this machine or an ssh process whose
// remote command starts the tool on another machine. The runner builds the command line, sets
// the child's environment, drains standard output and standard error in the background,
// optionally writes a body to standard input, and waits for the exit under a time limit. It
// does not read JSON and does not judge the exit code: the verb wrappers do that.
//
//   std::vector<std::string> words{"desktop", "hello", "--json"};
//   auto out = co_await run_cli(CliRun{std::chrono::seconds(20), handle, words});
//   if (!out) co_return Err{out.error()};
//   if (out->code != 0) co_return Err{build_cli_failure(words, out->stdout, out->stderr, out->code)};
//
// Every function here is safe to call from any thread of the runtime; runs share nothing.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <variant>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include <boost/asio/any_io_executor.hpp>
#include <spdlog/logger.h>

#include "cli/error.h"
#include "cli/process.h"
#include "json/result.h"

namespace tessmerel::cli {

// How to start the tool.
struct CliHandle {
  // The executable: the tool itself, or the ssh program for a remote handle. A bare name
  // ("ssh") is looked up on the child's PATH.
  std::filesystem::path program;
  // Leading arguments placed before the verb words; local runs only (empty for remote).
  std::vector<std::string> args;
  // The child's PATH; when absent the child inherits the application's PATH. On a remote
  // handle it applies to the local ssh process.
  std::optional<std::string> path_env;
  // The ssh destination; when present every run of this handle goes over ssh.
  std::optional<std::string> remote;

  bool operator==(const CliHandle&) const = default;
};

// A local run's standard output is kept whole, up to this: far beyond any answer of the tool,
// it only stops a tool that writes without end from growing the application without end.
inline constexpr std::size_t kLocalAnswerLimit = std::size_t{256} << 20;

// One call of run_cli. The handle is held by value so that a run started as a task never
// refers to a handle its caller has since dropped.
struct CliRun {
  // Limit for the wait on the process exit (counted from the start of the wait).
  std::chrono::nanoseconds timeout{};
  CliHandle cli;
  // The verb and its flags, e.g. "desktop", "hello", "--json".
  std::vector<std::string> words;
  // Working folder of the child; honoured by local runs only.
  std::optional<std::filesystem::path> cwd;
  // Body written to the child's standard input; absent means standard input is /dev/null.
  std::optional<std::string> stdin;
  // The most a local run's standard output may hold (kLocalAnswerLimit; tests give a small one).
  std::size_t answer_limit = kLocalAnswerLimit;
};

// The result of a run that ended by itself.
struct CliOutput {
  // Everything captured from standard output (remote runs: the newest 1 MiB), lossy UTF-8.
  std::string stdout;
  // The newest 8192 bytes of standard error, lossy UTF-8.
  std::string stderr;
  // The exit code; a child killed by a signal reports 128 + the signal number.
  std::int32_t code = 0;

  bool operator==(const CliOutput&) const = default;
};

// Caps of the drain buffers.
inline constexpr std::size_t kStderrCap = 8192;
inline constexpr std::size_t kRemoteStdoutCap = 1048576;
// How long a finished run still waits for a pipe to close.
inline constexpr std::chrono::milliseconds kDrainGrace{300};
// How long a run that kills its child waits for the child's end before it returns (a child
// that has not ended by then is reaped later, on the runtime).
inline constexpr std::chrono::milliseconds kKillGrace{300};

using CliResult = Result<CliOutput, CliError>;

// The one entry point for a run whose output is read after the exit. Produces Spawn, Io and
// Timeout errors; a non-zero exit code is returned in CliOutput for the caller to judge. A run
// whose remote words cannot be passed safely to the remote shell is refused with Io before
// anything starts. A local run whose standard output passes its answer_limit is refused with
// TooLarge as soon as it does: its pipe is closed and the child killed. Abandoning the awaitable (cancellation, or dropping the task) kills the
// child. When the run returns, both drains stop and their pipes are closed: a process the
// tool left behind holding standard output gets nothing more read from it.
boost::asio::awaitable<CliResult> run_cli(CliRun run);

// run_cli, then a non-zero code becomes build_cli_failure; the captured text is discarded.
boost::asio::awaitable<Result<std::monostate, CliError>> run_cli_checked(CliRun run);

// A handle for another machine: program = the ssh program, no leading arguments, no PATH,
// remote = target.
CliHandle remote_cli_handle(std::string ssh_program, std::string target);

// "-o", "BatchMode=yes", "-o", "ConnectTimeout=10", "--", target.
std::vector<std::string> ssh_base_args(std::string_view target);

// True when the word is not empty and holds only ASCII letters, digits, "-", ".", "=" or "_":
// such a word means the same to every remote shell without quoting.
bool is_safe_remote_word(std::string_view word);

// The verb words for the remote shell line, joined with single spaces. A word that is not
// safe (see is_safe_remote_word) is refused with an Io error naming it, rather than dropped:
// a remote command never runs with words silently missing.
Result<std::string, CliError> join_remote_words(std::span<const std::string> words);

// The program and the arguments a run of this handle starts (without the environment).
struct CliCommand {
  std::filesystem::path program;
  std::vector<std::string> args;
  std::optional<std::filesystem::path> cwd;
};
// Local: program, args, then words; cwd kept. Remote: the ssh program, ssh_base_args, then
// one remote shell line `sh -c 'exec "${SHELL:-sh}" -lc "tessmerel {words}"'`; cwd dropped.
Result<CliCommand, CliError> build_cli_command(const CliHandle& handle,
                                               std::span<const std::string> words,
                                               const std::optional<std::filesystem::path>& cwd);

// The variables every tool process gets over the inherited environment: PATH (only when the
// handle carries one), NO_COLOR=1 and TESSMEREL_CALLER=desktop.
std::vector<std::pair<std::string, std::string>> cli_environment(const CliHandle& handle);

// Builds the command line and starts the process with the tool environment, standard output
// and standard error piped, standard input piped when asked for (else /dev/null). A refused
// remote word gives Io; a start failure gives Spawn {program, error}.
// The start runs on the blocking pool (ChildProcess::spawn_async): a start that hangs holds no
// worker, and gives Spawn once its limit has passed.
boost::asio::awaitable<Result<ChildProcess, CliError>> spawn_cli_process(
    const boost::asio::any_io_executor& ex, const CliHandle& handle, std::span<const std::string> words,
    const std::optional<std::filesystem::path>& cwd, bool with_stdin);
// The same for a command line built already.
boost::asio::awaitable<Result<ChildProcess, CliError>> spawn_cli_command(const boost::asio::any_io_executor& ex,
                                                                         const CliHandle& handle,
                                                                         const CliCommand& cmd, bool with_stdin);

// The logger of the runner, streams and remote runs ("tessmerel_desktop_lib::cli::runner"),
// sharing the sinks of the default logger.
std::shared_ptr<spdlog::logger> runner_logger();

}  // namespace tessmerel::cli
