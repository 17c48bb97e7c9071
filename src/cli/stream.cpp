#include "cli/stream.h"

#include <algorithm>
#include <array>
#include <exception>
#include <memory>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <spdlog/spdlog.h>

#include "cli/process.h"
#include "json/text.h"
#include "runtime/clock.h"
#include "runtime/race.h"
#include "runtime/scope_exit.h"
#include "runtime/timeout.h"

namespace tessmerel::cli {

namespace asio = boost::asio;
using runtime::Task;
using SteadyTime = runtime::Clock::SteadyTime;

void log_skipped_line(std::string_view label, std::string_view error) {
  runner_logger()->warn("`tessmerel {}`: skipped a line that is not an event ({})", label, error);
}

namespace {

// A line may be longer than one read; a line beyond this size is skipped (read and thrown
// away up to its line feed) rather than growing memory without bound.
constexpr std::size_t kMaxLine = 16 * 1024 * 1024;
// The most one read of a line takes from the pipe (Asio's largest step for a growing buffer).
constexpr std::size_t kLineReadStep = 65536;

bool valid_utf8(std::string_view s) { return lossy_utf8(s) == s; }

struct Outcome {
  enum Kind { Line, Eof, ReadError, WaitError, Cancel, Deadline, Idle, Stopped, NotUtf8, Thrown } kind = Idle;
  Outcome() = default;
  explicit Outcome(Kind k, std::size_t len = 0) : kind(k), length(len) {}
  std::size_t length = 0;  // Line: bytes at the front of the buffer that make the line
  std::error_code error;   // ReadError, WaitError
};

struct StreamState {
  ChildProcess child;
  Pipe out;
  std::string buffer{};  // bytes read from standard output and not yet handed on
  bool exit_seen = false;
  // Bytes read from standard output so far, and, once the exit was seen, the most that may
  // still come from the tool: what had been read by then and what its pipe can hold (plus one
  // step of a read). Anything beyond is from a process the tool left behind: not read on.
  std::size_t read_total = 0;
  std::size_t room_after_exit = 0;
  std::optional<std::size_t> read_limit{};
  bool reading = false;           // a read of the reader is under way
  bool limit_after_read = false;  // the exit came during that read: the limit follows its count
  bool past_limit = false;
  std::int32_t code = 0;
  std::string label{};
  // Inside a line longer than kMaxLine: its bytes are dropped as they come.
  bool skipping = false;
  std::size_t skipped = 0;
  // What the stream's waits saw while lines were read: the first of cancel, deadline and a
  // failed wait for the exit (the exit itself is `exit_seen`). Touched on the strand of the
  // stream's race only.
  std::optional<Outcome> stop{};
  bool interrupted = false;  // a wait cancelled the pending read to be seen
  // Rung by the waits when the output has ended and the reader waits for them alone.
  asio::steady_timer wake{out.get_executor(), asio::steady_timer::time_point::max()};
  std::exception_ptr handler_error{};
};

// Drops the first `n` bytes of the buffer, part of the line being skipped; `ended` tells that
// they end it, `line_feed` that the last of them is its line feed (not counted in its length).
void skip_bytes(StreamState& s, std::size_t n, bool ended, bool line_feed = false) {
  s.skipped += line_feed ? n - 1 : n;
  s.buffer.erase(0, n);
  if (!ended) return;
  runner_logger()->warn("`tessmerel {}`: skipped a line of {} bytes, longer than the {} bytes a line may hold",
                        s.label, s.skipped, kMaxLine);
  s.skipping = false;
  s.skipped = 0;
  s.buffer.shrink_to_fit();
}

// Counts the bytes a read added to the buffer (which held `before`); when they pass the limit
// set at the exit, the buffer keeps only whole lines read within it, and true is returned.
bool cut_at_limit(StreamState& s, std::size_t before) {
  s.read_total += s.buffer.size() - before;
  if (std::exchange(s.limit_after_read, false)) s.read_limit = s.read_total + s.room_after_exit;
  if (!s.read_limit || s.read_total <= *s.read_limit) return false;
  s.past_limit = true;
  s.buffer.resize(s.buffer.size() - std::min(s.buffer.size(), s.read_total - *s.read_limit));
  if (s.skipping) {
    skip_bytes(s, s.buffer.size(), true);
    return true;
  }
  const std::size_t last_feed = s.buffer.rfind('\n');
  s.buffer.resize(last_feed == std::string::npos ? 0 : last_feed + 1);
  return true;
}

Task<Outcome> read_line(StreamState& s) {
  for (;;) {
    if (s.past_limit) {
      const std::size_t at = s.buffer.find('\n');
      if (at != std::string::npos) co_return Outcome{Outcome::Line, at + 1};
      co_return Outcome{Outcome::Eof};
    }
    const std::size_t before = s.buffer.size();
    s.reading = true;
    auto [ec, n] = co_await asio::async_read_until(s.out, asio::dynamic_buffer(s.buffer, kMaxLine), '\n',
                                                   asio::as_tuple(asio::use_awaitable));
    s.reading = false;
    if (cut_at_limit(s, before)) continue;
    if (ec == asio::error::not_found) {
      // The buffer is full and holds no line feed: the line is too long.
      s.skipping = true;
      skip_bytes(s, s.buffer.size(), false);
      continue;
    }
    if (s.skipping && (!ec || ec == asio::error::eof)) {
      skip_bytes(s, ec ? s.buffer.size() : n, true, !ec);
      if (ec) co_return Outcome{Outcome::Eof};
      continue;
    }
    if (!ec) co_return Outcome{Outcome::Line, n};
    if (ec == asio::error::eof) {
      // A last line without a line feed is still a line.
      if (!s.buffer.empty()) co_return Outcome{Outcome::Line, s.buffer.size()};
      co_return Outcome{Outcome::Eof};
    }
    Outcome o{Outcome::ReadError};
    o.error = ec;
    co_return o;
  }
}

// The next line, end of stream or a read error. A line stays in the buffer until the reader
// takes it, and a partly read line stays there too, so a read that is cancelled loses nothing.
// Once the exit was seen a read gives up (end of stream) after the grace period: a
// process the tool left behind may hold the pipe open for ever.
Task<Outcome> next_line(StreamState& s, bool with_grace) {
  if (!with_grace) co_return co_await read_line(s);
  auto r = co_await runtime::with_timeout(read_line(s), kDrainGrace);
  if (r) co_return *r;
  co_return Outcome{Outcome::Eof};
}

// Reads standard output to its end and throws the bytes away, so a child that still runs never
// blocks on a full pipe; then idles until cancelled.
Task<void> discard_stream_output(Pipe out) {
  std::array<char, 8192> block;
  for (;;) {
    auto [ec, n] = co_await out.async_read_some(asio::buffer(block), asio::as_tuple(asio::use_awaitable));
    if (ec) break;
  }
  out.close();
  co_await runtime::never();
}

Task<void> reap_stream_child(ChildProcess& child, std::optional<SteadyTime> deadline) {
  if (deadline) {
    auto exited = co_await runtime::with_deadline(child.wait(), *deadline);
    if (!exited) co_await child.kill_and_wait(kKillGrace);
  } else {
    (void)co_await child.wait();
  }
}

// Takes over a child that still runs after the handler stopped the stream: reaps it when it
// exits, or kills it at the stream's deadline; its output is discarded meanwhile, and its
// standard error read (so that it never blocks on it) until it has ended.
Task<void> wait_stream_child(ChildProcess child, Pipe out, Drain err, std::optional<SteadyTime> deadline) {
  runtime::ScopeExit stop_err{[&err] { err.stop(); }};
  try {
    co_await runtime::race(reap_stream_child(child, deadline), discard_stream_output(std::move(out)));
  } catch (const std::exception&) {
    // Errors of the wait and of the kill are ignored; dropping the child kills it anyway.
  }
}

Task<StreamStep> answer_now(const LineHandler& handler, std::string line) { co_return handler(line); }

// The waits beside the reading of the lines, each armed once for the whole stream rather than
// once per line. None of them ends by itself: what it saw is noted in the state and the pending
// read, if any, is cancelled, so the reader looks at it before it reads or hands on anything
// more. They run on the strand of the stream's race, as the reader does.
void interrupt_read(StreamState& s) {
  s.interrupted = true;
  boost::system::error_code ignored;
  s.out.cancel(ignored);
  s.wake.cancel();
}

void note_stop(StreamState& s, Outcome o) {
  if (!s.stop) s.stop = std::move(o);
  interrupt_read(s);
}

Task<void> watch_exit(StreamState& s) {
  auto r = co_await s.child.wait();
  // A wait cancelled because the race ends saw nothing.
  asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) co_return;
  if (r) {
    // The reader goes on with the lines still coming, now with the grace period, and reads no
    // more than the tool can have left in its pipe. A read under way (cancelled here) holds
    // what came before the exit.
    s.exit_seen = true;
    s.code = r.code;
    if (s.reading)
      s.limit_after_read = true;
    else
      s.read_limit = s.read_total + s.room_after_exit;
    interrupt_read(s);
  } else {
    Outcome o{Outcome::WaitError};
    o.error = r.error;
    note_stop(s, std::move(o));
  }
  co_await runtime::never();
}

Task<void> watch_cancel(StreamState& s, const runtime::CancelReceiver& cancel) {
  co_await cancel.until_fired();
  note_stop(s, Outcome{Outcome::Cancel});
  co_await runtime::never();
}

Task<void> watch_deadline(StreamState& s, runtime::Clock& clock, std::optional<SteadyTime> deadline) {
  if (deadline) {
    co_await clock.sleep_until(*deadline);
    note_stop(s, Outcome{Outcome::Deadline});
  }
  co_await runtime::never();
}

// Cancel, the deadline or a failed wait, when one came. Asked before every line, so that none
// of them waits behind lines already read (a tool that writes without pause never leaves a read
// pending for a wait to cancel), and asked directly as well as through the waits: a cancel
// fired by the handler itself stops the very next line.
std::optional<Outcome> stop_seen(const StreamState& s, const runtime::CancelReceiver& cancel,
                                 runtime::Clock& clock, std::optional<SteadyTime> deadline) {
  if (s.stop) return s.stop;
  if (cancel.is_fired()) return Outcome{Outcome::Cancel};
  if (deadline && clock.now() >= *deadline) return Outcome{Outcome::Deadline};
  return std::nullopt;
}

// The length (line feed included) of the first complete line already in the buffer, if any.
std::optional<std::size_t> buffered_line(const StreamState& s) {
  if (s.skipping) return std::nullopt;
  const std::size_t at = s.buffer.find('\n');
  if (at == std::string::npos) return std::nullopt;
  return at + 1;
}

// The output has ended before the exit: the waits stay armed, so a tool that hangs after
// closing its output can still be cancelled or meet its deadline. Eof once the exit was seen,
// which counts before a cancel or deadline seen in the same turn: the tool did end.
Task<Outcome> exit_after_output(StreamState& s, const runtime::CancelReceiver& cancel, runtime::Clock& clock,
                                std::optional<SteadyTime> deadline) {
  for (;;) {
    if (s.exit_seen) co_return Outcome{Outcome::Eof};
    if (auto stop = stop_seen(s, cancel, clock, deadline)) co_return *stop;
    s.wake.expires_at(asio::steady_timer::time_point::max());
    (void)co_await s.wake.async_wait(asio::as_tuple(asio::use_awaitable));
    asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) {
      Outcome o{Outcome::ReadError};
      o.error = std::make_error_code(std::errc::operation_canceled);
      co_return o;
    }
  }
}

// Reads the lines and hands each one on, to the end of the output and the exit (Eof), the handler's Stop
// (Stopped), a line that is not UTF-8, a read error, or what stop_seen answers. Complete lines
// already buffered are handed on without a read. A read cancelled by a wait is started again
// after a look at what the wait saw; the partial line it held stays in the buffer.
Task<Outcome> read_lines(StreamState& s, const runtime::CancelReceiver& cancel, runtime::Clock& clock,
                         std::optional<SteadyTime> deadline, const AsyncLineHandler& on_line) {
  for (;;) {
    if (auto stop = stop_seen(s, cancel, clock, deadline)) co_return *stop;
    Outcome o{Outcome::Line};
    if (auto length = buffered_line(s)) {
      o.length = *length;
    } else {
      s.interrupted = false;
      o = co_await next_line(s, s.exit_seen);
      // A real read error comes back on the next read; one caused by the wait does not.
      if (s.interrupted && o.kind == Outcome::ReadError) continue;
      if (auto stop = stop_seen(s, cancel, clock, deadline)) co_return *stop;
    }
    if (o.kind == Outcome::Eof && !s.exit_seen) co_return co_await exit_after_output(s, cancel, clock, deadline);
    if (o.kind != Outcome::Line) co_return o;
    std::string raw = s.buffer.substr(0, o.length);
    s.buffer.erase(0, o.length);
    if (!valid_utf8(raw)) co_return Outcome{Outcome::NotUtf8};
    std::string_view line = json::trim_space(raw);
    if (line.empty()) continue;
    try {
      StreamStep step = co_await on_line(std::string(line));
      if (step == StreamStep::Stop) co_return Outcome{Outcome::Stopped};
    } catch (...) {
      // Passed on to the stream's caller once the waits have ended.
      s.handler_error = std::current_exception();
      co_return Outcome{Outcome::Thrown};
    }
  }
}

}  // namespace

asio::awaitable<CliResult> stream_cli_lines(CliHandle handle, std::vector<std::string> words,
                                            std::optional<std::chrono::nanoseconds> limit,
                                            runtime::CancelReceiver cancel, LineHandler on_line) {
  AsyncLineHandler waiting = [handler = std::move(on_line)](std::string line) {
    return answer_now(handler, std::move(line));
  };
  co_return co_await stream_cli_lines(std::move(handle), std::move(words), limit, std::move(cancel),
                                      std::move(waiting));
}

asio::awaitable<CliResult> stream_cli_lines(CliHandle handle, std::vector<std::string> words,
                                            std::optional<std::chrono::nanoseconds> limit,
                                            runtime::CancelReceiver cancel, AsyncLineHandler on_line) {
  runtime::Clock& clock = runtime::real_clock();
  auto ex = co_await asio::this_coro::executor;
  auto child = co_await spawn_cli_process(ex, handle, words, std::nullopt, false);
  if (!child) co_return Err{child.error()};
  auto out = child->take_stdout();
  Drain err = spawn_pipe_drain(ex, child->take_stderr(), kStderrCap);
  // Once the stream has returned nothing more is read from standard error (a process the tool
  // left behind holding it would be read for as long as it writes), unless the tool itself
  // still runs: then it is read until the tool has ended.
  bool err_handed_over = false;
  runtime::ScopeExit stop_err{[&] {
    if (!err_handed_over) err.stop();
  }};
  StreamState s{.child = std::move(*child), .out = std::move(*out)};
  s.room_after_exit = pipe_capacity(s.out) + kLineReadStep;
  std::optional<SteadyTime> deadline;
  if (limit) deadline = clock.now() + std::chrono::duration_cast<runtime::Clock::Duration>(*limit);
  const std::string label = cli_verb_label(words);
  s.label = label;

  // One race for the whole stream: the reader is the only branch that ends; the waits are
  // cancelled then, and have ended when the race returns.
  Outcome o;
  {
    // Named first: GCC 12 mishandles coroutine temporaries inside a co_await expression.
    Task<Outcome> reader = read_lines(s, cancel, clock, deadline, on_line);
    Task<void> exit_watch = watch_exit(s);
    Task<void> cancel_watch = watch_cancel(s, cancel);
    Task<void> deadline_watch = watch_deadline(s, clock, deadline);
    try {
      auto r = co_await runtime::race(std::move(reader), std::move(exit_watch), std::move(cancel_watch),
                                      std::move(deadline_watch));
      if (r.index() == 0) {
        o = std::get<0>(std::move(r));
      } else {
        // Only a race cancelled from outside lets a wait end first.
        o = Outcome{Outcome::ReadError};
        o.error = std::make_error_code(std::errc::operation_canceled);
      }
    } catch (const boost::system::system_error& e) {
      o = Outcome{Outcome::ReadError};
      o.error = e.code();
    }
  }
  switch (o.kind) {
    case Outcome::Stopped:
    case Outcome::Eof:
      break;
    case Outcome::Thrown:
      std::rethrow_exception(s.handler_error);
    case Outcome::NotUtf8:
      // The tool is ended and reaped before the stream returns, as at a deadline.
      co_await s.child.kill_and_wait(kKillGrace);
      co_return Err{CliError::io("a line of the tool’s output is not valid UTF-8")};
    case Outcome::Cancel:
      co_await s.child.kill_and_wait(kKillGrace);
      co_return Err{CliError::cancelled()};
    case Outcome::Deadline:
      co_await s.child.kill_and_wait(kKillGrace);
      co_return Err{CliError::timeout(label, *limit)};
    default:  // ReadError, WaitError
      co_return Err{CliError::io(o.error)};
  }

  if (!s.exit_seen) {
    // The handler stopped while the tool may still run.
    auto polled = s.child.try_wait();
    if (!polled) co_return Err{CliError::io(polled.error())};
    if (!*polled) {
      std::string tail = err.take_text();
      err_handed_over = true;
      asio::co_spawn(ex, wait_stream_child(std::move(s.child), std::move(s.out), err, deadline), asio::detached);
      co_return CliOutput{"", std::move(tail), 0};
    }
    s.code = **polled;
  }
  // What the tool wrote to standard error is in its pipe by now; more is from a process it
  // left behind.
  err.writer_ended();
  CliOutput output;
  output.stderr = co_await err.finish(kDrainGrace);
  output.code = s.code;
  co_return output;
}

}  // namespace tessmerel::cli
