// How many times the runtime's workers wake for one timer tick while nothing else runs:
//   runtime_idle_ticks [ticks] [period ms] [workers]
// For each kind of tick (a bare sleep; a sleep raced against a wake signal, as the timeouts of
// the application's calls are; a tick that spawns a task and waits for it; a tick answered
// from a thread outside the pool, as a main-thread hop is) it prints the context switches of
// the worker threads per tick and how many distinct workers took part, and those of the
// runtime's other threads (its watchdog). Read from /proc/self/task/<tid>/status; the thread
// that waits for the result is not counted.
#include <dirent.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "runtime/clock.h"
#include "runtime/race.h"
#include "runtime/runtime.h"
#include "runtime/wake.h"

using namespace tessmerel::runtime;
using namespace std::chrono_literals;

namespace {

// Context switches (voluntary and not) of one thread of this process.
long switches(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/status");
  std::string line;
  long total = 0;
  while (std::getline(in, line)) {
    if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
      total += std::stol(line.substr(line.find(':') + 1));
  }
  return total;
}

// The workers' thread ids, learnt from the workers themselves.
std::set<pid_t> worker_tids(Runtime& rt) {
  std::mutex mutex;
  std::set<pid_t> tids;
  // Each worker parks in a short sleep so that the next spawn finds another one.
  auto note = [&]() -> Task<void> {
    {
      std::lock_guard lock(mutex);
      tids.insert(static_cast<pid_t>(::syscall(SYS_gettid)));
    }
    std::this_thread::sleep_for(50ms);
    co_return;
  };
  for (int round = 0; round < 20 && tids.size() < rt.thread_count(); ++round) {
    std::vector<std::future<void>> done;
    for (std::size_t i = 0; i < rt.thread_count(); ++i)
      done.push_back(boost::asio::co_spawn(rt.executor(), note(), boost::asio::use_future));
    for (auto& f : done) f.get();
  }
  return tids;
}

// The process's threads other than the caller and `workers`: the runtime's own helpers.
std::set<pid_t> other_tids(const std::set<pid_t>& workers) {
  std::set<pid_t> out;
  const pid_t self = static_cast<pid_t>(::syscall(SYS_gettid));
  DIR* dir = ::opendir("/proc/self/task");
  if (!dir) return out;
  while (const dirent* entry = ::readdir(dir)) {
    const pid_t tid = static_cast<pid_t>(std::atol(entry->d_name));
    if (tid > 0 && tid != self && !workers.contains(tid)) out.insert(tid);
  }
  ::closedir(dir);
  return out;
}

std::map<pid_t, long> snapshot(const std::set<pid_t>& tids) {
  std::map<pid_t, long> out;
  for (pid_t t : tids) out[t] = switches(t);
  return out;
}

using Tick = Task<void> (*)(std::chrono::milliseconds);

Task<void> bare(std::chrono::milliseconds period) { co_await real_clock().sleep_for(period); }

Task<void> raced(std::chrono::milliseconds period) {
  WakeSignal never;
  (void)co_await race(real_clock().sleep_for(period), never.wait());
}

Task<void> spawned(std::chrono::milliseconds period) {
  co_await real_clock().sleep_for(period);
  WakeSignal done;
  auto child = [&]() -> Task<void> {
    done.notify();
    co_return;
  };
  spawn(child());
  co_await done.wait();
}

Task<void> answered_from_outside(std::chrono::milliseconds period) {
  co_await real_clock().sleep_for(period);
  WakeSignal answered;
  std::thread([&answered] { answered.notify(); }).detach();
  co_await answered.wait();
}

Task<void> ticks(Tick tick, int n, std::chrono::milliseconds period) {
  for (int i = 0; i < n; ++i) co_await tick(period);
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 20;
  const std::chrono::milliseconds period(argc > 2 ? std::atoi(argv[2]) : 200);
  const std::size_t workers = argc > 3 ? static_cast<std::size_t>(std::atoi(argv[3])) : 0;
  Runtime& rt = init(workers);
  const auto tids = worker_tids(rt);
  const auto others = other_tids(tids);
  std::printf("%zu workers (%zu seen), %d ticks of %lld ms\n", rt.thread_count(), tids.size(), n,
              static_cast<long long>(period.count()));
  const std::pair<const char*, Tick> kinds[] = {
      {"bare sleep", bare},
      {"sleep raced against a signal", raced},
      {"sleep, then spawn and wait", spawned},
      {"sleep, then an answer from outside", answered_from_outside},
  };
  for (const auto& [name, tick] : kinds) {
    std::this_thread::sleep_for(300ms);  // let the workers park
    const auto before = snapshot(tids);
    const auto others_before = snapshot(others);
    boost::asio::co_spawn(rt.executor(), ticks(tick, n, period), boost::asio::use_future).get();
    const auto after = snapshot(tids);
    const auto others_after = snapshot(others);
    long other_total = 0;
    for (const auto& [tid, count] : others_after) other_total += count - others_before.at(tid);
    long total = 0;
    int woke = 0;
    for (const auto& [tid, count] : after) {
      total += count - before.at(tid);
      woke += count > before.at(tid) ? 1 : 0;
    }
    std::printf("%-38s %6.2f switches per tick, %d of %zu workers took part; other threads %.2f\n", name,
                static_cast<double>(total) / n, woke, tids.size(), static_cast<double>(other_total) / n);
  }
  shutdown_global();
  return 0;
}
