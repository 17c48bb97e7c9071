// Blocking update-service work on threads of their own, and their end at quit.
//
// The feed check and the download block, so each runs on a thread of its own while its task
// waits. Dropping the waiting task sets the work's abort flag, which ends a transfer within
// about a second. The threads are kept in one book so that whoever tears the shell down can
// abort the ones still running and wait for them: a thread must not outlive the state and the
// clock its work reports to.
#pragma once

#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "runtime/cancel.h"
#include "runtime/task.h"

namespace tessmerel::updates {

namespace detail {
// Adds a running transfer's abort flag to the book; the thread calls `leave` when its work ended.
void enter_transfer(std::shared_ptr<std::atomic<bool>> abort);
void leave_transfer(const std::shared_ptr<std::atomic<bool>>& abort);
}  // namespace detail

// Aborts every transfer still running and waits up to `limit` for their threads to end; true
// when none is left.
bool end_transfers(std::chrono::milliseconds limit);

namespace detail {
// Logs an exception that ended the work of an update thread (`what` names the work).
void log_thread_failure(const char* what, std::exception_ptr error) noexcept;
}  // namespace detail

// Runs `work` on a thread of its own and gives its answer to the awaiting task. An exception
// the work throws stays on its thread: it is logged, and the task gets `failed()` instead (or,
// should that fail too, an exception of its own).
template <class T>
runtime::Task<T> off_thread(const char* what, std::function<T(const std::atomic<bool>*)> work,
                            std::function<T()> failed) {
  struct Job {
    std::shared_ptr<std::atomic<bool>> abort = std::make_shared<std::atomic<bool>>(false);
    std::mutex mutex;
    std::optional<T> result;
    runtime::CancelSender done;
  };
  auto [done, finished] = runtime::cancel_once();
  auto job = std::make_shared<Job>();
  job->done = std::move(done);
  detail::enter_transfer(job->abort);
  std::thread([job, what, work = std::move(work), failed = std::move(failed)]() mutable {
    std::optional<T> value;
    try {
      value.emplace(work(job->abort.get()));
    } catch (...) {
      detail::log_thread_failure(what, std::current_exception());
      try {
        value.emplace(failed());
      } catch (...) {
      }
    }
    // The work's captures (the shell state among them) go before the book hears the end.
    work = nullptr;
    failed = nullptr;
    {
      std::lock_guard lock(job->mutex);
      job->result = std::move(value);
    }
    job->done.fire();
    detail::leave_transfer(job->abort);
  }).detach();
  struct AbortOnDrop {
    Job* job;
    bool armed = true;
    ~AbortOnDrop() {
      if (armed) *job->abort = true;
    }
  } guard{job.get()};
  co_await finished.until_fired();
  guard.armed = false;
  std::lock_guard lock(job->mutex);
  if (!job->result) throw std::runtime_error(std::string(what) + " failed");
  co_return std::move(*job->result);
}

}  // namespace tessmerel::updates
