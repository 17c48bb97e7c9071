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
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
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

template <class T>
runtime::Task<T> off_thread(std::function<T(const std::atomic<bool>*)> work) {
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
  std::thread([job, work = std::move(work)]() mutable {
    T value = work(job->abort.get());
    // The work's captures (the shell state among them) go before the book hears the end.
    work = nullptr;
    {
      std::lock_guard lock(job->mutex);
      job->result.emplace(std::move(value));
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
  co_return std::move(*job->result);
}

}  // namespace tessmerel::updates
