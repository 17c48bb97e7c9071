#pragma once
// Every settings save of the process held until release(), as a settings folder on a disk that
// stopped answering holds them: the saves take turns under one lock, and a save of a scratch
// file keeps that lock meanwhile. A save that blocks its caller shows as a call that does not
// return while the saves are held.
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "settings/settings.h"

namespace tessmerel::testing {

class HeldSaves {
 public:
  explicit HeldSaves(const std::filesystem::path& scratch) {
    holder_ = std::thread([this, scratch] {
      (void)save_settings_latest(scratch / "held-settings.json", [this] {
        std::unique_lock lock(mutex_);
        holding_ = true;
        changed_.notify_all();
        changed_.wait(lock, [this] { return released_; });
        return Settings{};
      });
    });
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return holding_; });
  }
  HeldSaves(const HeldSaves&) = delete;
  HeldSaves& operator=(const HeldSaves&) = delete;
  ~HeldSaves() {
    release();
    holder_.join();
  }

  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool holding_ = false;
  bool released_ = false;
  std::thread holder_;
};

// Runs `call` on a thread of its own and tells whether it returned within `limit`. When it did
// not, it is left to finish on its thread (joined when the result is dropped), so a test can
// release what holds it and fail cleanly.
inline bool returns_within(std::function<void()> call, std::chrono::milliseconds limit,
                           std::future<void>& running) {
  running = std::async(std::launch::async, std::move(call));
  return running.wait_for(limit) == std::future_status::ready;
}

}  // namespace tessmerel::testing
