#include "runtime/blocking.h"

#include <condition_variable>
#include <deque>
#include <thread>

namespace tessmerel::runtime {

struct BlockingPool::Inner {
  explicit Inner(std::size_t cap) : max_threads(cap) {}
  const std::size_t max_threads;
  mutable std::mutex mutex;
  std::condition_variable ready;
  std::deque<std::function<void()>> jobs;
  std::size_t threads = 0;
  std::size_t idle = 0;
};

BlockingPool::BlockingPool(std::size_t max_threads) : inner_(new Inner(max_threads == 0 ? 1 : max_threads)) {}

void BlockingPool::submit(std::function<void()> job) {
  bool start = false;
  {
    std::lock_guard lock(inner_->mutex);
    inner_->jobs.push_back(std::move(job));
    // Every idle thread may be about to take an earlier job: only idle threads beyond the jobs
    // already waiting can take this one.
    if (inner_->idle < inner_->jobs.size() && inner_->threads < inner_->max_threads) {
      inner_->threads += 1;
      start = true;
    }
  }
  if (start) {
    try {
      std::thread([this] { thread_main(); }).detach();
    } catch (const std::system_error&) {
      // No thread could be made: the job waits for one that runs already (a pool without any
      // thread runs nothing, which is what a process that cannot make threads gets anyway).
      std::lock_guard lock(inner_->mutex);
      inner_->threads -= 1;
    }
  }
  inner_->ready.notify_one();
}

std::size_t BlockingPool::threads() const {
  std::lock_guard lock(inner_->mutex);
  return inner_->threads;
}

void BlockingPool::thread_main() {
  std::unique_lock lock(inner_->mutex);
  for (;;) {
    inner_->idle += 1;
    inner_->ready.wait(lock, [this] { return !inner_->jobs.empty(); });
    inner_->idle -= 1;
    std::function<void()> job = std::move(inner_->jobs.front());
    inner_->jobs.pop_front();
    lock.unlock();
    job();
    job = nullptr;
    lock.lock();
  }
}

BlockingPool& blocking_pool() {
  // Sixteen calls stuck at once (sixteen children starting in folders nobody answers for) is
  // far beyond anything the application does; a seventeenth waits for one of them.
  static BlockingPool* pool = new BlockingPool(16);
  return *pool;
}

}  // namespace tessmerel::runtime
