// The book of update-service threads still running.
#include "shell/updates/off_thread.h"

#include <algorithm>
#include <condition_variable>
#include <vector>

#include "json/text.h"
#include "platform/services/log.h"

namespace tessmerel::updates {
namespace {

struct Book {
  std::mutex mutex;
  std::condition_variable ended;
  std::vector<std::shared_ptr<std::atomic<bool>>> running;
};

Book& book() {
  // Never destroyed: a thread may still leave the book while the process exits.
  static Book* b = new Book;
  return *b;
}

}  // namespace

namespace detail {

void enter_transfer(std::shared_ptr<std::atomic<bool>> abort) {
  auto& b = book();
  std::lock_guard lock(b.mutex);
  b.running.push_back(std::move(abort));
}

void log_thread_failure(const char* what, std::exception_ptr error) noexcept {
  try {
    auto& logger = log::target("tessmerel_desktop_lib::shell::updates");
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      logger.error("the {} failed on its thread: {}", what, json::one_line(e.what()));
    } catch (...) {
      logger.error("the {} failed on its thread with an unknown exception", what);
    }
  } catch (...) {
    // The log itself failed: the waiting task still gets its answer.
  }
}

void leave_transfer(const std::shared_ptr<std::atomic<bool>>& abort) {
  auto& b = book();
  {
    std::lock_guard lock(b.mutex);
    std::erase(b.running, abort);
  }
  b.ended.notify_all();
}

}  // namespace detail

bool end_transfers(std::chrono::milliseconds limit) {
  auto& b = book();
  std::unique_lock lock(b.mutex);
  for (auto& flag : b.running) *flag = true;
  return b.ended.wait_for(lock, limit, [&] { return b.running.empty(); });
}

}  // namespace tessmerel::updates
