/*
 * Runs two verbs of the tool on another machine within one ssh session, so a single connection
 * serves both. run_remote_pair starts the session, reads standard output up to a marker line and
 * parses what came before it as the hello answer, while the remote script waits on its input.
 * finish_remote_pair takes over the pair, sends the go-ahead line and reads the second answer from
 * the same stream, starting with bytes already read past the marker. The explain functions turn a
 * failure into a sentence for the user and the stage it belongs to.
 */
#include "cli/remote.h"

#include <array>
#include <cstdlib>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "cli/records/answer.h"
#include "json/text.h"
#include "runtime/clock.h"
#include "runtime/timeout.h"

namespace tessmerel::cli {

namespace asio = boost::asio;
using runtime::Task;

std::vector<std::string> remote_first_words() { return {"desktop", "hello", "--json"}; }
std::vector<std::string> remote_second_words() { return {"daemon", "start", "--json"}; }

// If the first verb fails, the script exits with its code and prints no marker. Both verbs read
// from /dev/null, so the first cannot swallow the go-ahead line meant for read. The bare echo ends
// an answer that lacks a newline, which keeps the marker on its own line. Closed input or a
// different word ends the script with 0 before the second verb runs.
std::string remote_pair_command_line() {
  // The words are constants that pass the remote word check; join_remote_words cannot refuse.
  auto w1 = join_remote_words(remote_first_words());
  auto w2 = join_remote_words(remote_second_words());
  // Doubled braces are fmt escapes: the shell sees ${SHELL:-sh}, which falls back to sh when SHELL
  // is unset or empty. exec puts the second verb in the script's place, so its exit code becomes
  // the session's.
  return fmt::format(
      R"(sh -c 'L="${{SHELL:-sh}}"; "$L" -lc "tessmerel {}" </dev/null || exit $?; echo; echo {}; )"
      R"(read go || exit 0; [ "$go" = {} ] || exit 0; exec "$L" -lc "tessmerel {}" </dev/null')",
      *w1, kRemoteMarker, kRemoteGoAhead, *w2);
}

std::string ssh_program() {
  const char* v = std::getenv("TESSMEREL_DESKTOP_SSH");
  // A variable that is set but empty counts as unset.
  if (v && *v) return v;
  return "ssh";
}

namespace {

struct Chunk {
  std::size_t n = 0;
  boost::system::error_code error;
};

// as_tuple returns the error as a value instead of throwing, so the end of the stream reaches the
// caller's loop as an ordinary result. pipe and block are references and must outlive the read.
Task<Chunk> read_chunk(Pipe& pipe, std::array<char, 8192>& block) {
  auto [ec, n] = co_await pipe.async_read_some(asio::buffer(block), asio::as_tuple(asio::use_awaitable));
  co_return Chunk{n, ec};
}

// The line arrives with its newline, which trimming takes off. A marker inside a longer line does
// not match.
bool is_marker_line(std::string_view line) {
  return json::trim_space(lossy_utf8(line)) == kRemoteMarker;
}

}  // namespace

asio::awaitable<Result<RemotePair, CliError>> run_remote_pair(CliHandle handle, RemotePairLimits limits) {
  if (!handle.remote) co_return Err{CliError::io("two verbs share a run only on another machine")};
  const auto first_words = remote_first_words();
  const std::string first_label = cli_verb_label(first_words);
  const auto first_limit = limits.phase1;
  const auto first_wait = std::chrono::duration_cast<runtime::Clock::Duration>(limits.phase1);

  CliCommand cmd;
  cmd.program = handle.program;
  cmd.args = ssh_base_args(*handle.remote);
  cmd.args.push_back(remote_pair_command_line());
  auto ex = co_await asio::this_coro::executor;
  auto child = co_await spawn_cli_command(ex, handle, cmd, true);
  if (!child) co_return Err{child.error()};

  RemotePair pair;
  pair.child_ = std::move(*child);
  pair.stdin_ = pair.child_.take_stdin();
  pair.stdout_ = pair.child_.take_stdout();
  // Draining starts before standard output is read; a remote side that filled the error pipe would
  // otherwise block and never reach the marker.
  pair.stderr_ = spawn_pipe_drain(ex, pair.child_.take_stderr(), kStderrCap);
  pair.second_label = cli_verb_label(remote_second_words());
  pair.limits_ = limits;
  runtime::Clock& clock = runtime::real_clock();
  // One deadline covers the whole loop. A limit per read would let a slow trickle of output go on
  // indefinitely.
  const auto deadline = clock.now() + first_wait;

  // Everything read so far; `scan` is where the line being read begins.
  std::string data;
  std::size_t scan = 0;
  std::array<char, 8192> block;
  std::optional<std::size_t> answer_end;  // where the marker line begins
  bool eof = false;
  while (!answer_end && !eof) {
    auto chunk = co_await runtime::with_deadline(read_chunk(*pair.stdout_, block), deadline, clock);
    if (!chunk) {
      co_await pair.child_.kill_and_wait(kKillGrace);
      co_return Err{CliError::timeout(first_label, first_limit)};
    }
    if (chunk->error == asio::error::eof) {
      eof = true;
    } else if (chunk->error) {
      co_return Err{CliError::io(std::error_code(chunk->error))};
    } else {
      data.append(block.data(), chunk->n);
    }
    // Every complete line (and, at the end of the stream, the unterminated rest).
    for (;;) {
      std::size_t nl = data.find('\n', scan);
      // end is one past the line, and 0 means no line is ready, which no real line can give. With
      // "ab\ncd" and scan at 3, end is 0 while the stream is open and 5 once it has ended.
      std::size_t end = nl == std::string::npos ? (eof && scan < data.size() ? data.size() : 0) : nl + 1;
      if (end == 0) {
        // The line being read already runs past what an answer may hold.
        if (data.size() > kRemotePhase1OutputLimit) {
          co_await pair.child_.kill_and_wait(kKillGrace);
          co_return Err{CliError::bad_answer(first_label, "more output than an answer holds")};
        }
        break;
      }
      // Tests the end of this line, not data.size(), so bytes that arrived behind the marker in
      // the same block do not count towards the answer's limit.
      if (end > kRemotePhase1OutputLimit) {
        co_await pair.child_.kill_and_wait(kKillGrace);
        co_return Err{CliError::bad_answer(first_label, "more output than an answer holds")};
      }
      std::string_view line(data.data() + scan, end - scan);
      if (is_marker_line(line)) {
        // With M for the marker and data "{}\n\nM\nxy", scan is 4 and end is 6: the answer is the
        // first four bytes, and "xy" is carried over to the second phase.
        answer_end = scan;
        pair.carried_ = data.substr(end);
        break;
      }
      scan = end;
    }
  }

  if (answer_end) {
    auto hello = parse_cli_answer<DesktopHello>(lossy_utf8(std::string_view(data).substr(0, *answer_end)));
    if (!hello) co_return Err{CliError::bad_answer(first_label, std::move(hello).error())};
    pair.hello = std::move(*hello);
    co_return std::move(pair);
  }

  // The output ended before the marker: the remote side gave up; its exit code tells why.
  auto exited = co_await runtime::with_timeout(pair.child_.wait(), first_wait, clock);
  // Closed output does not mean the process has exited, so the wait has a limit of its own.
  if (!exited) {
    co_await pair.child_.kill_and_wait(kKillGrace);
    co_return Err{CliError::timeout(first_label, first_limit)};
  }
  if (!*exited) co_return Err{CliError::io(exited->error)};
  if (exited->code != 0) {
    std::string stderr_text = co_await pair.stderr_.finish(kDrainGrace);
    co_return Err{build_cli_failure(first_words, lossy_utf8(data), stderr_text, exited->code)};
  }
  co_return Err{CliError::bad_answer(first_label, "the session ended early")};
}

asio::awaitable<Result<DaemonStartResult, CliError>> finish_remote_pair(RemotePair pair) {
  const std::string label = pair.second_label;
  auto ex = co_await asio::this_coro::executor;
  if (!pair.stdin_ || !pair.stdout_) co_return Err{CliError::io("the remote session is already closed")};

  // The script's read takes a whole line, so the newline is needed for it to go on.
  const std::string go = std::string(kRemoteGoAhead) + "\n";
  auto [ec, n] = co_await asio::async_write(*pair.stdin_, asio::buffer(go), asio::as_tuple(asio::use_awaitable));
  if (ec) co_return Err{CliError::io(std::error_code(ec))};
  pair.stdin_.reset();

  // The rest of the output, after the bytes the first phase had read past the marker.
  Drain out = spawn_pipe_drain(ex, std::move(pair.stdout_), kRemoteStdoutCap, std::move(pair.carried_));
  pair.stdout_.reset();

  // The drain is already running during this wait; a child with more output than a pipe holds
  // could not exit otherwise.
  auto exited = co_await runtime::with_timeout(
      pair.child_.wait(), std::chrono::duration_cast<runtime::Clock::Duration>(pair.limits_.phase2));
  if (!exited) {
    co_await pair.child_.kill_and_wait(kKillGrace);
    co_return Err{CliError::timeout(label, pair.limits_.phase2)};
  }
  if (!*exited) co_return Err{CliError::io(exited->error)};
  std::string stdout_text = co_await out.finish(kDrainGrace);
  std::string stderr_text = co_await pair.stderr_.finish(kDrainGrace);
  // The words of the label: "daemon", "start".
  std::vector<std::string> words;
  std::size_t start = 0;
  // For "daemon start" (12 characters) the first space is at 6 and gives "daemon"; start becomes
  // 7, no further space is found, sp becomes 12 and gives "start"; start is then 13 and the loop
  // ends.
  while (start <= label.size()) {
    std::size_t sp = label.find(' ', start);
    if (sp == std::string::npos) sp = label.size();
    words.push_back(label.substr(start, sp - start));
    start = sp + 1;
  }
  co_return parse_daemon_start_answer(words, stdout_text, stderr_text, exited->code);
}

// ---------------------------------------------------------------------------------------------

std::string_view remote_stage_name(RemoteStage stage) {
  switch (stage) {
    case RemoteStage::Ssh: return "ssh";
    case RemoteStage::Cli: return "cli";
    case RemoteStage::Daemon: return "daemon";
    case RemoteStage::Tunnel: return "tunnel";
  }
  return "ssh";
}

namespace {

// Changes only A to Z, independent of the locale; bytes of multi-byte UTF-8 characters stay as
// they are.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool says_tool_missing(std::string_view stderr_text) {
  const std::string lower = ascii_lower(stderr_text);
  // Shells word this message differently. The patterns are in lower case because they are compared
  // with lowered text.
  for (std::string_view pattern : {"tessmerel: command not found", "tessmerel: not found",
                                   "command not found: tessmerel", "unknown command: tessmerel"}) {
    if (contains_text(lower, pattern)) return true;
  }
  return false;
}

}  // namespace

// Matching uses the lowered copy, but a quoted reason comes from the original text and keeps its
// case.
std::string explain_ssh_failure(std::string_view stderr_text, std::string_view target) {
  const std::string lower = ascii_lower(stderr_text);
  const std::string hint = fmt::format("Connect once from a terminal: ssh {}", target);
  if (contains_text(lower, "host key verification failed")) {
    return fmt::format("This computer has never connected to {}. {}", target, hint);
  }
  if (contains_text(lower, "permission denied")) {
    return fmt::format("SSH can’t sign in to {} without asking for a password or a passphrase. {}", target,
                       hint);
  }
  if (contains_text(lower, "could not resolve hostname")) {
    return fmt::format("SSH can’t find {}. Check the name, or your network.", target);
  }
  // The last message is ssh's own verdict; earlier lines are warnings such as "Permanently
  // added … to the list of known hosts" or a login banner.
  std::string reason = "no reason given";
  // The first non-empty line from the end is used: "ssh: connect to host box port 22: Connection
  // refused." becomes "connect to host box port 22: Connection refused".
  for (std::string_view line : json::lines_backwards(stderr_text)) {
    std::string_view trimmed = json::trim_space(line);
    if (trimmed.empty()) continue;
    if (trimmed.substr(0, 5) == "ssh: ") trimmed.remove_prefix(5);
    while (!trimmed.empty() && trimmed.back() == '.') trimmed.remove_suffix(1);
    reason = std::string(trimmed);
    break;
  }
  return fmt::format("SSH can’t reach {}: {}", target, reason);
}

// The order of the tests matters: specific causes come first, and the general sentences for each
// phase catch what is left. label names the machine in most messages, while target is what the ssh
// advice uses.
RemoteFailure explain_remote_failure(const CliError& error, int phase, std::string_view label,
                                     std::string_view target) {
  if (std::holds_alternative<CliError::Spawn>(error.kind)) {
    return {"This computer has no ssh command. Install OpenSSH, then check again.", RemoteStage::Ssh};
  }
  if (std::holds_alternative<CliError::Timeout>(error.kind)) {
    return {fmt::format("{} didn’t answer in time.", label), RemoteStage::Ssh};
  }
  if (const auto* failed = std::get_if<CliError::Failed>(&error.kind)) {
    // ssh exits with 255 for its own errors and otherwise passes on the remote exit code, so this
    // is tested before the remote causes.
    if (failed->exit == 255) return {explain_ssh_failure(failed->stderr_text, target), RemoteStage::Ssh};
    // 127 is the shell's code for a command it cannot find; the message search covers shells that
    // exit with another code.
    if (failed->exit == 127 || says_tool_missing(failed->stderr_text)) {
      return {fmt::format("tessmerel isn’t installed on {}. Install it there, then check again.", label),
              RemoteStage::Cli};
    }
  }
  // Only the first phase reads a bad answer as an outdated tool; in the second phase it falls
  // through to the service message below.
  if (std::holds_alternative<CliError::BadAnswer>(error.kind) && phase == 1) {
    return {fmt::format("tessmerel on {} is too old for this app. Update it there, then check again.", label),
            RemoteStage::Cli};
  }
  if (phase == 2) {
    return {fmt::format("The service on {} didn’t start. {}", label, format_cli_error(error)), RemoteStage::Daemon};
  }
  return {fmt::format("tessmerel on {} didn’t answer. {}", label, format_cli_error(error)), RemoteStage::Cli};
}

}  // namespace tessmerel::cli
