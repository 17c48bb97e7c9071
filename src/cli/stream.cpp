#include "cli/stream.h"

#include <array>
#include <exception>
#include <memory>
#include <random>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <spdlog/spdlog.h>

#include "cli/process.h"
#include "json/text.h"

namespace tessmerel::cli {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

void log_skipped_line(std::string_view label, std::string_view error) {
  runner_logger()->warn("`tessmerel {}`: skipped a line that is not an event ({})", label, error);
}

namespace {

// A line may be longer than one read; a line beyond this size is treated as a broken stream
// rather than growing memory without bound.
constexpr std::size_t kMaxLine = 16 * 1024 * 1024;

bool valid_utf8(std::string_view s) { return lossy_utf8(s) == s; }

struct Outcome {
  enum Kind { Line, Eof, ReadError, Exit, WaitError, Cancel, Deadline, Idle } kind = Idle;
  Outcome() = default;
  explicit Outcome(Kind k, std::size_t len = 0, std::int32_t c = 0) : kind(k), length(len), code(c) {}
  std::size_t length = 0;  // Line: bytes of the buffer that make the line, "\n" included
  std::int32_t code = 0;   // Exit
  std::error_code error;   // ReadError, WaitError
};

struct StreamState {
  ChildProcess child;
  Pipe out;
  std::string buffer;  // bytes read from standard output and not yet handed on
  bool exit_seen = false;
  std::int32_t code = 0;
};

// Branch 0: the next line, end of stream or a read error. The line stays in the buffer until
// the loop takes it, so a read that loses the race loses nothing.
asio::awaitable<Outcome> next_line(StreamState& s, bool with_grace) {
  auto read = [&s]() -> asio::awaitable<Outcome> {
    auto [ec, n] = co_await asio::async_read_until(s.out, asio::dynamic_buffer(s.buffer, kMaxLine), '\n',
                                                   asio::as_tuple(asio::use_awaitable));
    if (!ec) co_return Outcome{Outcome::Line, n};
    if (ec == asio::error::eof) {
      // A last line without a line feed is still a line.
      if (!s.buffer.empty()) co_return Outcome{Outcome::Line, s.buffer.size()};
      co_return Outcome{Outcome::Eof};
    }
    Outcome o{Outcome::ReadError};
    o.error = ec;
    co_return o;
  };
  if (!with_grace) co_return co_await read();
  asio::steady_timer grace(co_await asio::this_coro::executor, kDrainGrace);
  auto r = co_await (read() || grace.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (r.index() == 0) co_return std::get<0>(r);
  co_return Outcome{Outcome::Eof};
}

asio::awaitable<Outcome> process_exit(StreamState& s) {
  auto r = co_await s.child.wait();
  if (r) co_return Outcome{Outcome::Exit, 0, *r};
  Outcome o{Outcome::WaitError};
  o.error = r.error();
  co_return o;
}

asio::awaitable<Outcome> never() {
  asio::steady_timer forever(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  co_await forever.async_wait(asio::as_tuple(asio::use_awaitable));
  co_return Outcome{Outcome::Idle};
}

asio::awaitable<Outcome> cancel_branch(const CancelWait& cancel) {
  bool fired = co_await cancel();
  if (fired) co_return Outcome{Outcome::Cancel};
  // The sender went away without sending: this branch never fires.
  co_return co_await never();
}

asio::awaitable<Outcome> deadline_branch(Clock::time_point deadline) {
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  if (ec) co_return Outcome{Outcome::Idle};
  co_return Outcome{Outcome::Deadline};
}

using BranchOp = decltype(asio::co_spawn(std::declval<asio::any_io_executor>(),
                                         std::declval<asio::awaitable<Outcome>>(), asio::deferred));

// Waits for the first of the given branches, started in a random cyclic order; the losers are
// cancelled. Runs on the stream's strand.
asio::awaitable<Outcome> first_of(std::vector<asio::awaitable<Outcome>> branches) {
  static thread_local std::minstd_rand rng{std::random_device{}()};
  auto ex = co_await asio::this_coro::executor;
  const std::size_t n = branches.size();
  const std::size_t start = std::uniform_int_distribution<std::size_t>(0, n - 1)(rng);
  std::vector<BranchOp> ops;
  ops.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    ops.push_back(asio::co_spawn(ex, std::move(branches[(start + i) % n]), asio::deferred));
  }
  auto [order, errors, outcomes] = co_await asio::experimental::make_parallel_group(std::move(ops))
                                       .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  const std::size_t winner = order.front();
  if (errors[winner]) {
    Outcome o{Outcome::ReadError};
    o.error = std::make_error_code(std::errc::io_error);
    try {
      std::rethrow_exception(errors[winner]);
    } catch (const boost::system::system_error& e) {
      o.error = e.code();
    } catch (...) {
    }
    co_return o;
  }
  co_return outcomes[winner];
}

// Reads standard output to its end and throws it away, so a child that still runs never blocks
// on a full pipe.
asio::awaitable<void> discard_stream_output(Pipe out, std::shared_ptr<asio::cancellation_signal>) {
  std::array<char, 8192> block;
  for (;;) {
    auto [ec, n] = co_await out.async_read_some(asio::buffer(block), asio::as_tuple(asio::use_awaitable));
    if (ec) break;
  }
}

// Takes over a child that is still running after the handler stopped the stream: reaps it when
// it exits, or kills it at the stream's deadline.
asio::awaitable<void> wait_stream_child(ChildProcess child, Pipe out,
                                        std::optional<Clock::time_point> deadline) {
  auto ex = co_await asio::this_coro::executor;
  auto signal = std::make_shared<asio::cancellation_signal>();
  asio::co_spawn(ex, discard_stream_output(std::move(out), signal),
                 asio::bind_cancellation_slot(signal->slot(), asio::detached));
  if (deadline) {
    asio::steady_timer timer(ex, *deadline);
    auto r = co_await (child.wait() || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (r.index() == 1) child.kill_and_reap();
  } else {
    (void)co_await child.wait();
  }
  signal->emit(asio::cancellation_type::all);
}

asio::awaitable<CliResult> stream_on_strand(CliHandle handle, std::vector<std::string> words,
                                            std::optional<std::chrono::nanoseconds> limit,
                                            CancelWait cancel, LineHandler on_line) {
  auto ex = co_await asio::this_coro::executor;
  auto child = spawn_cli_process(ex, handle, words, std::nullopt, false);
  if (!child) co_return Err{child.error()};
  auto out = child->take_stdout();
  Drain err = spawn_pipe_drain(ex, child->take_stderr(), kStderrCap);
  StreamState s{std::move(*child), std::move(*out)};
  std::optional<Clock::time_point> deadline;
  if (limit) deadline = Clock::now() + *limit;
  const std::string label = cli_verb_label(words);

  bool stopped = false;
  for (;;) {
    std::vector<asio::awaitable<Outcome>> branches;
    branches.push_back(next_line(s, s.exit_seen));
    if (!s.exit_seen) branches.push_back(process_exit(s));
    if (cancel) branches.push_back(cancel_branch(cancel));
    if (deadline) branches.push_back(deadline_branch(*deadline));
    Outcome o = co_await first_of(std::move(branches));

    if (o.kind == Outcome::Line) {
      std::string raw = s.buffer.substr(0, o.length);
      s.buffer.erase(0, o.length);
      if (!valid_utf8(raw)) {
        co_return Err{CliError::io("a line of the tool's output is not valid UTF-8")};
      }
      std::string_view line = json::trim_space(raw);
      if (line.empty()) continue;
      if (on_line(line) == StreamStep::Stop) {
        stopped = true;
        break;
      }
    } else if (o.kind == Outcome::Eof) {
      break;
    } else if (o.kind == Outcome::ReadError) {
      co_return Err{CliError::io(o.error)};
    } else if (o.kind == Outcome::Exit) {
      s.exit_seen = true;
      s.code = o.code;
    } else if (o.kind == Outcome::WaitError) {
      co_return Err{CliError::io(o.error)};
    } else if (o.kind == Outcome::Cancel) {
      s.child.kill_and_reap();
      co_return Err{CliError::cancelled()};
    } else if (o.kind == Outcome::Deadline) {
      s.child.kill_and_reap();
      co_return Err{CliError::timeout(label, limit_ms(*limit))};
    }
  }

  if (!s.exit_seen && !stopped) {
    // Output ended before the exit: wait for it, still listening for cancel and the deadline so
    // that a caller can always stop a stream whose tool hangs after closing its output.
    std::vector<asio::awaitable<Outcome>> branches;
    branches.push_back(process_exit(s));
    if (cancel) branches.push_back(cancel_branch(cancel));
    if (deadline) branches.push_back(deadline_branch(*deadline));
    Outcome o = co_await first_of(std::move(branches));
    if (o.kind == Outcome::Cancel) {
      s.child.kill_and_reap();
      co_return Err{CliError::cancelled()};
    }
    if (o.kind == Outcome::Deadline) {
      s.child.kill_and_reap();
      co_return Err{CliError::timeout(label, limit_ms(*limit))};
    }
    if (o.kind != Outcome::Exit) co_return Err{CliError::io(o.error)};
    s.exit_seen = true;
    s.code = o.code;
  }

  if (!s.exit_seen) {
    auto polled = s.child.try_wait();
    if (!polled) co_return Err{CliError::io(polled.error())};
    if (!*polled) {
      std::string tail = err.take_text();
      asio::co_spawn(ex, wait_stream_child(std::move(s.child), std::move(s.out), deadline),
                     asio::detached);
      co_return CliOutput{"", std::move(tail), 0};
    }
    s.code = **polled;
  }
  CliOutput output;
  output.stderr = co_await err.finish(kDrainGrace);
  output.code = s.code;
  co_return output;
}

}  // namespace

asio::awaitable<CliResult> stream_cli_lines(CliHandle handle, std::vector<std::string> words,
                                            std::optional<std::chrono::nanoseconds> limit,
                                            CancelWait cancel, LineHandler on_line) {
  // The branches race on a strand of their own, whatever executor the caller runs on.
  co_return co_await on_own_strand(
      stream_on_strand(std::move(handle), std::move(words), limit, std::move(cancel), std::move(on_line)));
}

}  // namespace tessmerel::cli
