/*
 * Turns verb words into a finished child process run, locally or through ssh. The words become a
 * command line, the command line becomes a child with its own environment, and run_cli then drains
 * both output pipes while it waits for the exit, the time limit or an oversized answer, whichever
 * comes first. Failures to start, wait or finish in time come back as errors, while an exit code
 * is passed on as data until run_cli_checked judges it. The drains and the standard-input task run
 * beside the wait, so each way out of a run has to stop them.
 */
#include "cli/runner.h"

#include <memory>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "cli/process.h"
#include "runtime/cancel.h"
#include "runtime/race.h"
#include "runtime/scope_exit.h"
#include "runtime/timeout.h"

namespace tessmerel::cli {

namespace asio = boost::asio;

CliHandle remote_cli_handle(std::string ssh_program, std::string target) {
  return CliHandle{std::move(ssh_program), {}, std::nullopt, std::move(target)};
}

std::vector<std::string> ssh_base_args(std::string_view target) {
  // BatchMode makes ssh fail instead of asking for a password nobody could type, and "--" ends the
  // options, so a target that starts with a dash is still read as the destination.
  return {"-o", "BatchMode=yes", "-o", "ConnectTimeout=10", "--", std::string(target)};
}

bool is_safe_remote_word(std::string_view word) {
  if (word.empty()) return false;
  for (char c : word) {
    // Plain ASCII ranges keep the answer independent of the locale; the bytes of a non-ASCII
    // letter fail, as do spaces, quotes and "$".
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '.' || c == '=' || c == '_';
    if (!ok) return false;
  }
  return true;
}

Result<std::string, CliError> join_remote_words(std::span<const std::string> words) {
  std::string joined;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (!is_safe_remote_word(words[i])) {
      // The error gives the word's position counted from 1, not its text: for "daemon", "start",
      // "a b" it names word 3.
      return Err{CliError::io(fmt::format(
          "word {} of the command cannot be sent safely to another machine (only letters, "
          "digits, “-”, “.”, “=” and “_” can be)",
          i + 1))};
    }
    // Empty words were refused above, so an empty `joined` means this is the first word and needs
    // no space before it.
    if (!joined.empty()) joined.push_back(' ');
    joined += words[i];
  }
  return joined;
}

Result<CliCommand, CliError> build_cli_command(const CliHandle& handle,
                                               std::span<const std::string> words,
                                               const std::optional<std::filesystem::path>& cwd) {
  CliCommand cmd;
  cmd.program = handle.program;
  if (!handle.remote) {
    // Local words reach the program as separate arguments with no shell between, so they may hold
    // spaces or quotes and are not checked.
    cmd.args = handle.args;
    cmd.args.insert(cmd.args.end(), words.begin(), words.end());
    cmd.cwd = cwd;
    return cmd;
  }
  auto joined = join_remote_words(words);
  if (!joined) return Err{joined.error()};
  cmd.args = ssh_base_args(*handle.remote);
  // The doubled braces are fmt escapes. For "desktop", "hello", "--json" the argument ends in -lc
  // "tessmerel desktop hello --json"'. The words sit inside two levels of quotes, which holds only
  // because join_remote_words lets no quote or "$" through.
  cmd.args.push_back(fmt::format(R"(sh -c 'exec "${{SHELL:-sh}}" -lc "tessmerel {}"')", *joined));
  return cmd;
}

std::vector<std::pair<std::string, std::string>> cli_environment(const CliHandle& handle) {
  std::vector<std::pair<std::string, std::string>> env;
  if (handle.path_env) env.emplace_back("PATH", *handle.path_env);
  env.emplace_back("NO_COLOR", "1");
  env.emplace_back("TESSMEREL_CALLER", "desktop");
  return env;
}

asio::awaitable<Result<ChildProcess, CliError>> spawn_cli_command(const asio::any_io_executor& ex,
                                                                   const CliHandle& handle, const CliCommand& cmd,
                                                                   bool with_stdin) {
  SpawnRequest req;
  req.program = cmd.program;
  req.args = cmd.args;
  req.cwd = cmd.cwd;
  req.env = cli_environment(handle);
  req.pipe_stdin = with_stdin;
  std::string program = handle.program.string();
  auto child = co_await ChildProcess::spawn_async(ex, std::move(req));
  if (!child) co_return Err{CliError::spawn(std::move(program), child.error())};
  co_return std::move(*child);
}

asio::awaitable<Result<ChildProcess, CliError>> spawn_cli_process(const asio::any_io_executor& ex,
                                                                   const CliHandle& handle,
                                                                   std::span<const std::string> words,
                                                                   const std::optional<std::filesystem::path>& cwd,
                                                                   bool with_stdin) {
  // A refused word returns here, before any process exists.
  auto cmd = build_cli_command(handle, words, cwd);
  if (!cmd) co_return Err{cmd.error()};
  co_return co_await spawn_cli_command(ex, handle, *cmd, with_stdin);
}

namespace {

// Writes the whole body, ignores errors, and closes the pipe by letting it go.
asio::awaitable<void> write_stdin_body(Pipe pipe, std::string body) {
  // `body` lives in this coroutine's frame, so the buffer stays valid for the whole write. A child
  // that exits without reading its input makes the write fail, which does not fail the run.
  co_await asio::async_write(pipe, asio::buffer(body), asio::as_tuple(asio::use_awaitable));
}

// The standard-input task: it writes until done or until abort() (from any thread).
class StdinWriter {
 public:
  StdinWriter(const asio::any_io_executor& ex, Pipe pipe, std::string body) {
    auto [sender, receiver] = runtime::cancel_once();
    sender_ = std::move(sender);
    // The detached task owns the pipe, the body and the receiver, so it does not refer back to
    // this object.
    asio::co_spawn(ex, writer(std::move(pipe), std::move(body), std::move(receiver)), asio::detached);
  }
  void abort() { sender_.fire(); }

 private:
  static runtime::Task<void> writer(Pipe pipe, std::string body, runtime::CancelReceiver abort) {
    try {
      // Whichever ends first ends the task: the body is written, or abort() fires and the pending
      // write is given up.
      co_await runtime::race(write_stdin_body(std::move(pipe), std::move(body)), abort.until_fired());
    } catch (const std::exception&) {
    }
  }
  runtime::CancelSender sender_;
};

}  // namespace

namespace {

CliError answer_too_large(const CliRun& run) { return CliError::too_large(cli_verb_label(run.words), run.answer_limit); }

}  // namespace

asio::awaitable<CliResult> run_cli(CliRun run) {
  auto ex = co_await asio::this_coro::executor;
  auto child = co_await spawn_cli_process(ex, run.cli, run.words, run.cwd, run.stdin.has_value());
  if (!child) co_return Err{child.error()};

  // A remote run keeps the newest bytes; a local one keeps them all, up to its limit.
  Drain out = run.cli.remote ? spawn_pipe_drain(ex, child->take_stdout(), kRemoteStdoutCap)
                             : spawn_bounded_drain(ex, child->take_stdout(), run.answer_limit);
  Drain err = spawn_pipe_drain(ex, child->take_stderr(), kStderrCap);
  // However the run ends (its text taken, a time-out, the caller gone), nothing more is read:
  // a process the tool left behind holding the pipes would otherwise be read, and kept, for
  // as long as it writes.
  runtime::ScopeExit stop_drains{[&] {
    out.stop();
    err.stop();
  }};
  std::optional<StdinWriter> writer;
  if (run.stdin) {
    // An empty body still gets a pipe, which closes at once, so the child reads end of file.
    if (auto pipe = child->take_stdin()) writer.emplace(ex, std::move(*pipe), *run.stdin);
  }

  auto ended = co_await runtime::race(
      runtime::with_timeout(child->wait(), std::chrono::duration_cast<runtime::Clock::Duration>(run.timeout)),
      out.past_bound());
  // Index 1 means the output passed its bound while the child was still being waited for.
  if (ended.index() == 1) {
    if (writer) writer->abort();
    co_await child->kill_and_wait(kKillGrace);
    co_return Err{answer_too_large(run)};
  }
  // Two results are nested here: the outer one is empty when the time limit passed, the inner one
  // fails when the wait itself did.
  auto& waited = std::get<0>(ended);
  if (!waited) {
    if (writer) writer->abort();
    co_await child->kill_and_wait(kKillGrace);
    co_return Err{CliError::timeout(cli_verb_label(run.words), run.timeout)};
  }
  auto& exit = *waited;
  // The child is gone, but a process it left behind may hold the other end of a full pipe and keep
  // the write pending.
  if (writer) writer->abort();
  if (!exit) co_return Err{CliError::io(exit.error)};
  // What the tool wrote is in its pipes by now; whatever comes after the pipes' contents is
  // from a process it left behind, and is not kept.
  out.writer_ended();
  err.writer_ended();

  CliOutput output;
  output.stdout = co_await out.finish(kDrainGrace);
  // The exit can win the race while output is still in the pipe. With a limit of 100 bytes, a tool
  // that writes 150 and exits at once may pass the bound only during finish(); without this second
  // check a cut answer would be returned as whole.
  if (out.passed_bound()) co_return Err{answer_too_large(run)};
  output.stderr = co_await err.finish(kDrainGrace);
  output.code = exit.code;
  co_return output;
}


std::shared_ptr<spdlog::logger> runner_logger() {
  static constexpr const char* kName = "tessmerel_desktop_lib::cli::runner";
  if (auto l = spdlog::get(kName)) return l;
  auto l = spdlog::default_logger()->clone(kName);
  try {
    // Two threads may both find no logger and build one; registering a name twice throws, and the
    // later thread then takes the logger already registered.
    spdlog::register_logger(l);
  } catch (const spdlog::spdlog_ex&) {
    if (auto existing = spdlog::get(kName)) return existing;
  }
  return l;
}

asio::awaitable<Result<std::monostate, CliError>> run_cli_checked(CliRun run) {
  // Copied because `run` is moved into run_cli, and the failure below still needs the words.
  std::vector<std::string> words = run.words;
  auto out = co_await run_cli(std::move(run));
  if (!out) co_return Err{std::move(out).error()};
  if (out->code != 0) co_return Err{build_cli_failure(words, out->stdout, out->stderr, out->code)};
  co_return std::monostate{};
}

}  // namespace tessmerel::cli
