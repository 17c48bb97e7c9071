// A test that outlives its limit says where it stands before CTest ends it: every thread's
// stack (gdb attached to this process), the processes below it and the tail of each log of
// the sandbox in use, then it aborts. Without this a hang reads as a bare time-out.
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "e2e/harness.h"

#ifndef E2E_HANG_LIMIT_SECONDS
#define E2E_HANG_LIMIT_SECONDS 110
#endif

namespace tessmerel::e2e {
namespace {

namespace fs = std::filesystem;

std::mutex watched_mutex;
fs::path watched_root;

fs::path current_sandbox() {
  std::lock_guard lock(watched_mutex);
  return watched_root;
}

std::string tail_of(const fs::path& path, std::size_t limit) {
  std::ifstream in(path, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return text.size() > limit ? "…" + text.substr(text.size() - limit) : text;
}

void report_hang(const std::string& test, int seconds) {
  std::fprintf(stderr, "\n*** %s still runs after %d s: where it stands ***\n", test.c_str(), seconds);
  std::fflush(stderr);
  const std::string pid = std::to_string(::getpid());
  const std::string stacks = "gdb -p " + pid + " -batch -nx -ex 'thread apply all bt' 1>&2 2>/dev/null";
  if (std::system(stacks.c_str()) != 0) std::fprintf(stderr, "(no stacks: gdb did not attach)\n");
  std::system(("ps -o pid,pgid,stat,etimes,args --forest -g $(ps -o sid= -p " + pid + ") 1>&2").c_str());
  // The application's own stacks: a test waiting on it usually waits for a reason in there.
  // (Found by its environment: an application started through the desktop is not our child.)
  const fs::path root_now = current_sandbox();
  if (!root_now.empty())
    for (pid_t app : processes_named("tessmerel-deskt", "TESSMEREL_DESKTOP_TEST_CONTROL=" +
                                                          (root_now / "ctl" / "sock").string())) {
      std::fprintf(stderr, "--- stacks of the application (pid %d) ---\n", int(app));
      std::fflush(stderr);
      std::system(("gdb -p " + std::to_string(app) + " -batch -nx -ex 'thread apply all bt 12' 1>&2 2>/dev/null").c_str());
    }
  const fs::path root = current_sandbox();
  std::error_code ec;
  if (!root.empty())
    for (const auto& entry : fs::directory_iterator(root, ec))
      if (entry.path().extension() == ".log")
        std::fprintf(stderr, "--- %s ---\n%s\n", entry.path().c_str(), tail_of(entry.path(), 6000).c_str());
  std::fflush(stderr);
}

class HangWatch : public ::testing::EmptyTestEventListener {
 public:
  void OnTestStart(const ::testing::TestInfo& info) override {
    std::unique_lock lock(mutex_);
    ++round_;
    const std::string name = std::string(info.test_suite_name()) + "." + info.name();
    thread_ = std::thread([this, name, round = round_] {
      std::unique_lock lock(mutex_);
      if (cv_.wait_for(lock, std::chrono::seconds(E2E_HANG_LIMIT_SECONDS), [&] { return round_ != round; })) return;
      lock.unlock();
      report_hang(name, E2E_HANG_LIMIT_SECONDS);
      // The test's display, bus and application each lead a process group of their own.
      for (pid_t child : children_of(::getpid())) ::kill(-child, SIGKILL);
      if (const fs::path root = current_sandbox(); !root.empty())
        for (pid_t pid : processes_with_env("TESSMEREL_DESKTOP_TEST_CONTROL=" + (root / "ctl" / "sock").string()))
          ::kill(pid, SIGKILL);
      std::abort();
    });
  }
  void OnTestEnd(const ::testing::TestInfo&) override {
    {
      std::lock_guard lock(mutex_);
      ++round_;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  unsigned round_ = 0;
  std::thread thread_;
};

// Registered before main(): the listener list belongs to the one UnitTest instance.
const bool registered = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new HangWatch);
  return true;
}();

}  // namespace

void watched_sandbox(const fs::path& root) {
  std::lock_guard lock(watched_mutex);
  watched_root = root;
}

}  // namespace tessmerel::e2e
