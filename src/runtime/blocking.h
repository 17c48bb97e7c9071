#pragma once
// Blocking calls off the runtime's workers: the start of a child process (which waits until the
// child has exec'd, and a child changing to a folder on a mount that stopped answering waits with
// it), a file's flush to disk. A worker held by such a call holds every task queued behind it;
// a thread of this pool holds only the task that asked.
//
//   auto saved = co_await run_blocking<std::error_code>([=] { return save(path, copy); });
//
// The pool's threads are started as they are needed (up to a cap, then calls queue) and live as
// long as the process: a child process started on one of them is killed when that thread ends
// (the child asks for it), and an idle thread costs nothing. A caller that is cancelled (a race
// it lost, a dropped task, a time limit) stops waiting at once; the call goes on to its end on
// its thread and its result is then destroyed there, so a result that owns something (a child
// process) cleans up after itself.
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

class BlockingPool {
 public:
  explicit BlockingPool(std::size_t max_threads);
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;
  // The threads are never joined (see above): the pool must outlive the process, as the
  // process-wide one does.
  ~BlockingPool() = delete;

  // Queues the job; it runs on an idle thread, on a new one while fewer than the cap run, else
  // when a thread is free. Never blocks. A job must not throw.
  void submit(std::function<void()> job);
  // Threads started so far.
  std::size_t threads() const;

 private:
  struct Inner;
  void thread_main();
  Inner* inner_;
};

// The process-wide pool (never destroyed).
BlockingPool& blocking_pool();

namespace detail {

template <class T>
struct BlockingJob {
  std::mutex mutex;
  std::optional<T> result;
  std::exception_ptr error;
  CancelSender done;
};

template <class T>
Task<T> await_blocking_job(std::shared_ptr<BlockingJob<T>> job, CancelReceiver finished) {
  co_await finished.until_fired();
  std::lock_guard lock(job->mutex);
  if (job->error) std::rethrow_exception(job->error);
  co_return std::move(*job->result);
}

}  // namespace detail

// Hands `work` to the process-wide pool at once, when the task is made rather than when it is
// first awaited: the work runs to its end also when the task is dropped without being awaited
// (a save that must happen whether or not anyone waits for it). The task waits for it without
// holding a worker; its exceptions pass to the caller.
template <class T>
Task<T> start_blocking(std::function<T()> work) {
  auto [done, finished] = cancel_once();
  auto job = std::make_shared<detail::BlockingJob<T>>();
  job->done = std::move(done);
  blocking_pool().submit([job, work = std::move(work)]() mutable {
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
  });
  return detail::await_blocking_job<T>(std::move(job), std::move(finished));
}

// Runs `work` on the process-wide pool once the task is awaited, and waits for it without
// holding a worker. Its exceptions pass to the caller.
template <class T>
Task<T> run_blocking(std::function<T()> work) {
  co_return co_await start_blocking<T>(std::move(work));
}

}  // namespace tessmerel::runtime
