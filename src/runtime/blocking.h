#pragma once
// Blocking calls off the runtime's workers: the start of a child process (which waits until the
// child has exec'd, and a child changing to a folder on a mount that stopped answering waits with
// it), a file's flush to disk. A worker held by such a call holds every task queued behind it;
// a thread of this pool holds only the task that asked.
//
//   auto saved = co_await run_blocking<std::error_code>(Lane::files, [=] { return save(path, copy); });
//
// Calls run in one of two lanes, each with threads of its own: starts of child processes, and
// writes of the application's own files. A drive that stops answering can hold every thread of
// one lane for good (each start of a program kept there waits with its child); the other lane
// goes on, so that no save of the user's settings waits behind starts of the tool.
//
// The pool's threads are started as they are needed (up to a cap, then calls queue) and live as
// long as the process: a child process started on one of them is killed when that thread ends
// (the child asks for it), and an idle thread costs nothing. A caller that is cancelled (a race
// it lost, a dropped task, a time limit) stops waiting at once; a call it handed over with
// start_blocking goes on to its end on its thread and its result is then destroyed there, so a
// result that owns something (a child process) cleans up after itself. A call of run_blocking
// whose caller stopped waiting before a thread took it up is dropped without being run: a start
// queued behind starts that hang does not start its child long after nobody wants it.
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "runtime/cancel.h"
#include "runtime/task.h"

namespace tessmerel::runtime {

enum class Lane {
  // Starts of child processes.
  starts,
  // Writes of the application's own files (the settings), each flushed to disk.
  files,
};

class BlockingPool {
 public:
  explicit BlockingPool(std::size_t max_threads);
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;
  // The threads are never joined (see above): the pool must outlive the process, as the
  // process-wide ones do.
  ~BlockingPool() = delete;

  // Queues the job; it runs on an idle thread, on a new one while fewer than the cap run, else
  // when a thread is free. Never blocks. A job must not throw. A job given `wanted_by` is run
  // only while that owner lives: once it is gone the job is dropped unrun (and destroyed) by
  // the thread that would have run it, or by a later submit that finds it still queued.
  void submit(std::function<void()> job, std::optional<std::weak_ptr<void>> wanted_by = std::nullopt);
  // Threads started so far, and the most it starts.
  std::size_t threads() const;
  std::size_t max_threads() const;
  // Jobs queued and not taken up by a thread yet.
  std::size_t queued() const;

 private:
  struct Inner;
  void thread_main();
  Inner* inner_;
};

// The process-wide pool of a lane (never destroyed).
BlockingPool& blocking_pool(Lane lane);

namespace detail {

template <class T>
struct BlockingJob {
  std::mutex mutex;
  std::optional<T> result;
  std::exception_ptr error;
  CancelSender done;
};

// `wanted` lives as long as the waiting task: a job handed over by run_blocking runs only
// while it does.
template <class T>
Task<T> await_blocking_job(std::shared_ptr<BlockingJob<T>> job, CancelReceiver finished,
                           std::shared_ptr<void> wanted) {
  co_await finished.until_fired();
  std::lock_guard lock(job->mutex);
  if (job->error) std::rethrow_exception(job->error);
  co_return std::move(*job->result);
}

template <class T>
Task<T> hand_to_pool(Lane lane, std::function<T()> work, bool only_while_awaited) {
  auto [done, finished] = cancel_once();
  auto job = std::make_shared<detail::BlockingJob<T>>();
  job->done = std::move(done);
  std::shared_ptr<void> wanted;
  std::optional<std::weak_ptr<void>> wanted_by;
  if (only_while_awaited) {
    wanted = std::make_shared<char>(0);
    wanted_by = std::weak_ptr<void>(wanted);
  }
  blocking_pool(lane).submit(
      [job, work = std::move(work)]() mutable {
        try {
          T value = work();
          std::lock_guard lock(job->mutex);
          job->result.emplace(std::move(value));
        } catch (...) {
          std::lock_guard lock(job->mutex);
          job->error = std::current_exception();
        }
        // What the work captured goes here, on this thread, and not with the waiting task.
        work = nullptr;
        job->done.fire();
      },
      std::move(wanted_by));
  return detail::await_blocking_job<T>(std::move(job), std::move(finished), std::move(wanted));
}

}  // namespace detail

// Hands `work` to the lane's pool at once, when the task is made rather than when it is first
// awaited: the work runs to its end also when the task is dropped without being awaited (a
// save that must happen whether or not anyone waits for it). The task waits for it without
// holding a worker; its exceptions pass to the caller.
template <class T>
Task<T> start_blocking(Lane lane, std::function<T()> work) {
  return detail::hand_to_pool<T>(lane, std::move(work), false);
}

// Runs `work` on the lane's pool once the task is awaited, and waits for it without holding a
// worker. Its exceptions pass to the caller. A task that stops waiting before a thread has
// taken the work up (a time limit that passed while the lane's threads were all held) drops it.
template <class T>
Task<T> run_blocking(Lane lane, std::function<T()> work) {
  co_return co_await detail::hand_to_pool<T>(lane, std::move(work), true);
}

}  // namespace tessmerel::runtime
