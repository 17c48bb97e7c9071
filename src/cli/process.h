#pragma once
// Child processes of the tool runner: started as a vfork would (sharing memory until exec),
// watched through a pidfd on an Asio descriptor (where the system gives none, by looks on a
// timer) and reaped with waitpid (no SIGCHLD handler anywhere), and killed and reaped when
// their handle is dropped before they were waited for.
// Every pipe is close-on-exec and the child closes every descriptor above 2, so no child
// inherits a pipe end, a socket or a port.
//
// Also the drain buffers of the runner: a task reads a pipe to its end into a capped
// byte buffer that its owner copies when it wants the text.
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include "json/result.h"

namespace tessmerel::cli {

// Ignore SIGPIPE in this process (a write to a child that already exited must give EPIPE, not
// end the application). Call from main before any thread starts. Children get the default
// disposition back.
void ignore_sigpipe();

using Pipe = boost::asio::posix::stream_descriptor;

struct SpawnRequest {
  std::filesystem::path program;  // a bare name is looked up on the child's PATH
  std::vector<std::string> args;  // without argv[0]
  std::optional<std::filesystem::path> cwd;
  // Variables set (or replaced) in the inherited environment.
  std::vector<std::pair<std::string, std::string>> env;
  bool pipe_stdin = false;  // else standard input is /dev/null
  bool pipe_stdout = true;  // else /dev/null
  bool pipe_stderr = true;  // else /dev/null
};

// Looks a bare program name up on a PATH value (":"-separated; an empty entry is the current
// folder, as for execvp). A name holding "/" is returned unchanged. Not found gives ENOENT.
Result<std::filesystem::path, std::error_code> find_program(const std::filesystem::path& program,
                                                            std::string_view path_value);

// The end of a wait for a child: its exit code, or the error of the wait.
struct ExitStatus {
  std::int32_t code = 0;
  std::error_code error;
  explicit operator bool() const { return !error; }
};

// What end_live_children did: how many children it ended, and those still there when its
// grace ran out (killed, but held in the kernel: a wait on a mount that stopped answering, a
// tracer that has not let go).
struct LeftChildren {
  std::size_t ended = 0;
  std::vector<pid_t> unreaped;
};

// Kills every child started by ChildProcess::spawn that was not reaped yet (a task dropped
// while its tool ran never gets to clean up), and reaps each one that ends within `grace`. For
// the end of the process, once the runtime has stopped, so that no task reaps the same
// children meanwhile.
LeftChildren end_live_children(std::chrono::milliseconds grace = std::chrono::milliseconds(500)) noexcept;

// How long a start may take (the child changes to its folder and execs the program meanwhile)
// before spawn_async gives up with spawn_timed_out().
inline constexpr std::chrono::seconds kSpawnLimit{10};
// The error of a start that did not end within its limit.
std::error_code spawn_timed_out();

class ChildProcess {
 public:
  // Starts the child; the error is the operating system's (ENOENT for a missing program).
  // Blocks until the child has exec'd: tasks use spawn_async.
  static Result<ChildProcess, std::error_code> spawn(const boost::asio::any_io_executor& ex,
                                                     const SpawnRequest& request);
  // spawn on the blocking pool, so that a start that hangs (a working folder or a program on
  // a mount that stopped answering) holds no worker; spawn_timed_out() after `limit` (the
  // child, should it start later, is then killed and reaped).
  static boost::asio::awaitable<Result<ChildProcess, std::error_code>> spawn_async(
      boost::asio::any_io_executor ex, SpawnRequest request, std::chrono::milliseconds limit = kSpawnLimit);

  ChildProcess() = default;  // no process
  ChildProcess(ChildProcess&&) noexcept;
  ChildProcess& operator=(ChildProcess&&) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // kill_and_reap() unless the child was already reaped.
  ~ChildProcess();

  pid_t pid() const { return pid_; }
  bool reaped() const { return exit_code_.has_value(); }
  std::optional<std::int32_t> exit_code() const { return exit_code_; }

  // The pipes, each handed out once (empty when not piped or already taken).
  std::optional<Pipe> take_stdin();
  std::optional<Pipe> take_stdout();
  std::optional<Pipe> take_stderr();

  // Waits for the exit and reaps the child. The code is the exit status, or 128 + the signal
  // for a child ended by a signal. Cancellable; a cancelled wait leaves the child running.
  // Without a pidfd the end is seen at a look on a timer, at most a quarter of a second late.
  boost::asio::awaitable<ExitStatus> wait();
  // Asks once, without waiting: the code when the child has exited (and reaps it), none while
  // it runs, or the error of the question.
  Result<std::optional<std::int32_t>, std::error_code> try_wait();
  // SIGKILL, and the child is reaped: at once when it has ended already, else by a task on the
  // runtime as soon as it can be (its pidfd turns readable and waitpid finds it; without a
  // pidfd, a look after a pause that grows from 10 ms to a second). Never waits: a killed child
  // normally ends within milliseconds, but one in an uninterruptible wait (a mount that stopped
  // answering) ends only when that wait does. A caller that needs what the child held (a
  // listening port) free again awaits kill_and_wait, or is told by `on_ended`: called once the
  // child is reaped (at once when it was here), or when its reaping is given up (the runtime
  // stopped). Errors ignored.
  void kill_and_reap(std::function<void()> on_ended = {}) noexcept;
  // SIGKILL, then waits up to `grace` for the end and reaps the child; one that has not ended
  // by then is reaped later, as kill_and_reap does.
  boost::asio::awaitable<void> kill_and_wait(std::chrono::milliseconds grace);

 private:
  void release() noexcept;
  // Hands the reaping to a task on the child's executor (the pid stays among the live children
  // until that task reaps it).
  void reap_later(std::function<void()> on_ended = {}) noexcept;

  pid_t pid_ = -1;
  std::optional<std::int32_t> exit_code_;
  boost::asio::any_io_executor executor_;  // where the reaping task runs
  std::unique_ptr<boost::asio::posix::stream_descriptor> pidfd_;
  std::optional<Pipe> stdin_, stdout_, stderr_;
};

// A byte buffer shared by a drain task and its owner; it always holds the newest bytes read,
// at most `cap` (0 = unlimited).
struct DrainBuffer {
  explicit DrainBuffer(std::size_t cap) : cap(cap) {}
  // Appends what fits (all of it while no room was set) and tells whether more would still be
  // kept: false once the room set by limit_growth is used up.
  bool append(const char* data, std::size_t n);
  // From now on keeps at most `more` further bytes; the rest is dropped. While such a limit
  // holds, a buffer past 1 MiB takes the room for the most it may hold at once rather than
  // doubling: no copy of a large buffer is made as it grows, nor room past that most.
  void limit_growth(std::size_t more);
  std::string copy() const;
  // Moves the bytes out, leaving the buffer empty (for an owner whose drain has ended).
  std::string take();
  std::size_t size() const;
  const std::size_t cap;

 private:
  // Makes room for `n` more bytes in a buffer that will never hold more than `most`.
  void grow_within(std::size_t most, std::size_t n);
  mutable std::mutex mutex_;  // "drain buffer": held for one append or one copy only
  std::string bytes_;
  std::optional<std::size_t> room_;  // none: no limit
  bool whole_room_refused_ = false;   // grow_within could not take the room at once
};

// A running (or finished) drain task.
class Drain {
 public:
  struct Done;  // the end-of-stream signal of the drain task
  Drain() = default;
  std::shared_ptr<DrainBuffer> buffer() const { return buffer_; }
  // Waits at most `grace` for the drain to reach the end of its pipe, then decodes the buffer
  // as lossy UTF-8: taken out of the buffer when the drain ended (no copy of a large output;
  // the buffer is empty afterwards), copied from it when the drain is left running. A drain
  // that ended past its bound gives nothing (its bytes are dropped, never decoded).
  boost::asio::awaitable<std::string> finish(std::chrono::milliseconds grace);
  // Copies the buffer now and decodes it.
  std::string take_text() const;
  // Ends the drain task: its pending read is cancelled, the pipe closed and nothing more is
  // read (a process that still holds the pipe's other end gets EPIPE). For the owner that is
  // done with the pipe; what the buffer holds stays. Safe from any thread; idempotent.
  void stop() const;
  // The writer has ended: what may still come is what its pipe held at its end (never more
  // than the pipe's capacity). Anything beyond that comes from a process that inherited the
  // pipe and writes on (the tool's own child): it is not kept, and the drain ends (closing the
  // pipe) when it arrives.
  void writer_ended() const;
  // A drain of spawn_bounded_drain that read more than its bound, and stopped there.
  bool passed_bound() const;
  // Ends once the drain has stopped past its bound; for any other drain, only when cancelled.
  boost::asio::awaitable<void> past_bound() const;

 private:
  friend Drain spawn_pipe_drain(const boost::asio::any_io_executor&, std::optional<Pipe>,
                                std::size_t, std::string);
  friend Drain spawn_bounded_drain(const boost::asio::any_io_executor&, std::optional<Pipe>, std::size_t);
  static Drain start(const boost::asio::any_io_executor& ex, std::optional<Pipe> pipe, std::size_t cap,
                     std::string initial, std::optional<std::size_t> bound);
  std::shared_ptr<DrainBuffer> buffer_;
  std::shared_ptr<Done> done_;
};

// A new buffer with the cap (holding `initial`, bytes already read from the pipe by someone
// else) and, when the pipe exists, a task draining it into the buffer in reads of 8192 bytes
// until end of stream or a read error.
Drain spawn_pipe_drain(const boost::asio::any_io_executor& ex, std::optional<Pipe> pipe,
                       std::size_t cap, std::string initial = {});

// A buffer that keeps every byte read, up to `bound`, and a task draining the pipe into it. A
// pipe that gives more than `bound` bytes is not read further: the drain stops there, closing
// the pipe (its writer gets EPIPE), and passed_bound() tells so.
Drain spawn_bounded_drain(const boost::asio::any_io_executor& ex, std::optional<Pipe> pipe, std::size_t bound);

// The most the pipe holds (its capacity; where the kernel does not tell, the most an
// unprivileged process may make a pipe hold). Once its writer has ended, no more than this can
// still come out of it from the writer: the rest is from a process that inherited the pipe.
std::size_t pipe_capacity(Pipe& pipe);

// Lossy UTF-8: every invalid sequence becomes U+FFFD (one per maximal invalid subpart).
std::string lossy_utf8(std::string_view bytes);
// Whether the bytes are valid UTF-8 (lossy_utf8 would leave them as they are), without a copy.
bool is_utf8(std::string_view bytes);

}  // namespace tessmerel::cli
