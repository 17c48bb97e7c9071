#include "runtime/blocking.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <iterator>
#include <system_error>
#include <thread>

namespace tessmerel::runtime {

namespace {

struct Queued {
  std::function<void()> run;
  std::optional<std::weak_ptr<void>> wanted_by;

  bool unwanted() const { return wanted_by && wanted_by->expired(); }
};

}  // namespace

struct BlockingPool::Inner {
  explicit Inner(std::size_t cap) : max_threads(cap) {}
  const std::size_t max_threads;
  mutable std::mutex mutex;
  std::condition_variable ready;
  std::deque<Queued> jobs;
  std::size_t threads = 0;
  std::size_t idle = 0;
};

BlockingPool::BlockingPool(std::size_t max_threads) : inner_(new Inner(max_threads == 0 ? 1 : max_threads)) {}

void BlockingPool::submit(std::function<void()> job, std::optional<std::weak_ptr<void>> wanted_by) {
  bool start = false;
  std::deque<Queued> dropped;
  {
    std::lock_guard lock(inner_->mutex);
    // Jobs whose callers have gone while every thread was held go now, rather than piling up
    // behind threads that may never come back.
    auto& jobs = inner_->jobs;
    auto kept = std::stable_partition(jobs.begin(), jobs.end(), [](const Queued& q) { return !q.unwanted(); });
    std::move(kept, jobs.end(), std::back_inserter(dropped));
    jobs.erase(kept, jobs.end());
    jobs.push_back(Queued{std::move(job), std::move(wanted_by)});
    // Every idle thread may be about to take an earlier job: only idle threads beyond the jobs
    // already waiting can take this one.
    if (inner_->idle < jobs.size() && inner_->threads < inner_->max_threads) {
      inner_->threads += 1;
      start = true;
    }
  }
  dropped.clear();  // what they captured, outside the lock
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

std::size_t BlockingPool::max_threads() const { return inner_->max_threads; }

std::size_t BlockingPool::queued() const {
  std::lock_guard lock(inner_->mutex);
  return inner_->jobs.size();
}

void BlockingPool::thread_main() {
  std::unique_lock lock(inner_->mutex);
  for (;;) {
    inner_->idle += 1;
    inner_->ready.wait(lock, [this] { return !inner_->jobs.empty(); });
    inner_->idle -= 1;
    Queued job = std::move(inner_->jobs.front());
    inner_->jobs.pop_front();
    lock.unlock();
    if (!job.unwanted()) job.run();
    job.run = nullptr;
    lock.lock();
  }
}

BlockingPool& blocking_pool(Lane lane) {
  // Twelve starts stuck at once (twelve children starting in folders nobody answers for) is
  // far beyond anything the application does; a thirteenth waits for one of them. Saves are
  // few and mostly one at a time (the settings' are taken in turn); four threads leave room
  // for a save stuck on a drive that stopped answering beside the others.
  static BlockingPool* starts = new BlockingPool(12);
  static BlockingPool* files = new BlockingPool(4);
  return lane == Lane::starts ? *starts : *files;
}

}  // namespace tessmerel::runtime
