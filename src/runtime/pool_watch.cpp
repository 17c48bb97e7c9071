#include "runtime/detail/pool_watch.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>

namespace tessmerel::runtime::detail {

namespace {

std::int64_t now_ns() noexcept {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

[[noreturn]] void throw_errno(const char* what) { throw std::system_error(errno, std::generic_category(), what); }

// A descriptor closed when it goes.
class Fd {
 public:
  explicit Fd(int fd, const char* what) : fd_(fd) {
    if (fd_ < 0) throw_errno(what);
  }
  ~Fd() { ::close(fd_); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const noexcept { return fd_; }

 private:
  int fd_;
};

}  // namespace

struct PoolWatch::Worker {
  Worker() : timer(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK), "timerfd_create") {}

  // Expires `after_ns` from now (at least a nanosecond: a zero would clear it).
  void arm(std::int64_t after_ns) const noexcept {
    if (after_ns < 1) after_ns = 1;
    itimerspec spec{};
    spec.it_value.tv_sec = static_cast<time_t>(after_ns / 1'000'000'000);
    spec.it_value.tv_nsec = static_cast<long>(after_ns % 1'000'000'000);
    ::timerfd_settime(timer.get(), 0, &spec, nullptr);
  }
  void disarm() const noexcept {
    itimerspec spec{};
    ::timerfd_settime(timer.get(), 0, &spec, nullptr);
  }

  Fd timer;
  // When the worker started the handler it runs (steady clock, ns); 0 between handlers.
  std::atomic<std::int64_t> started{0};
};

namespace {
// The calling worker's watch and what it knows of its own timer.
thread_local PoolWatch::Worker* this_worker = nullptr;
thread_local std::int64_t this_limit_ns = 0;
thread_local int depth = 0;
// When the timer this worker last set expires; 0 when it cleared it.
thread_local std::int64_t armed_until = 0;
}  // namespace

struct PoolWatch::Watchdog {
  Watchdog(PoolWatch::Worker* workers, std::size_t count, std::int64_t limit_ns, std::function<void()> on_late)
      : epoll(::epoll_create1(EPOLL_CLOEXEC), "epoll_create1"),
        stop(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK), "eventfd"),
        limit_ns(limit_ns),
        on_late(std::move(on_late)) {
    add(stop.get(), nullptr);
    for (std::size_t i = 0; i < count; ++i) add(workers[i].timer.get(), &workers[i]);
    thread = std::thread([this] { loop(); });
  }

  void add(int fd, PoolWatch::Worker* worker) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = worker;
    if (::epoll_ctl(epoll.get(), EPOLL_CTL_ADD, fd, &ev) != 0) throw_errno("epoll_ctl");
  }

  void end() noexcept {
    if (!thread.joinable()) return;
    const std::uint64_t one = 1;
    (void)!::write(stop.get(), &one, sizeof one);
    thread.join();
  }

  // True when `worker` has been in one handler for the limit; else sets its timer again for
  // the rest of the handler it is in, if any.
  bool late(PoolWatch::Worker& worker) const noexcept {
    std::uint64_t expiries = 0;
    if (::read(worker.timer.get(), &expiries, sizeof expiries) != sizeof expiries || expiries == 0) return false;
    const std::int64_t started = worker.started.load(std::memory_order_relaxed);
    if (started == 0) return false;  // its spell ended with work queued elsewhere
    const std::int64_t ran = now_ns() - started;
    if (ran >= limit_ns) return true;
    worker.arm(limit_ns - ran);
    return false;
  }

  void loop() noexcept {
    epoll_event events[16];
    for (;;) {
      const int n = ::epoll_wait(epoll.get(), events, 16, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        return;
      }
      bool any_late = false;
      for (int i = 0; i < n; ++i) {
        auto* worker = static_cast<PoolWatch::Worker*>(events[i].data.ptr);
        if (!worker) return;
        any_late = late(*worker) || any_late;
      }
      if (!any_late) continue;
      try {
        on_late();
      } catch (...) {
        // Nothing handed over then; the next late handler tries again.
      }
    }
  }

  Fd epoll;
  Fd stop;
  std::int64_t limit_ns;
  std::function<void()> on_late;
  std::thread thread;
};

PoolWatch::PoolWatch(std::size_t workers, std::chrono::milliseconds limit, std::function<void()> on_late)
    : limit_(limit), workers_(std::make_unique<Worker[]>(workers)), count_(workers) {
  watchdog_ = std::make_unique<Watchdog>(workers_.get(), count_,
                                         std::chrono::duration_cast<std::chrono::nanoseconds>(limit).count(),
                                         std::move(on_late));
}

PoolWatch::~PoolWatch() { stop(); }

void PoolWatch::stop() noexcept {
  if (watchdog_) watchdog_->end();
}

void PoolWatch::enter_worker(std::size_t index) noexcept {
  this_worker = index < count_ ? &workers_[index] : nullptr;
  this_limit_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(limit_).count();
  depth = 0;
  armed_until = 0;
}

void PoolWatch::leave_worker() noexcept {
  if (this_worker && armed_until != 0) this_worker->disarm();
  this_worker = nullptr;
  depth = 0;
  armed_until = 0;
}

HandlerScope::HandlerScope(std::atomic<std::size_t>& queued) noexcept : queued_(&queued) {
  queued.fetch_sub(1, std::memory_order_relaxed);
  if (!this_worker || depth++ > 0) return;
  const std::int64_t now = now_ns();
  this_worker->started.store(now, std::memory_order_relaxed);
  if (now >= armed_until) {
    this_worker->arm(this_limit_ns);
    armed_until = now + this_limit_ns;
  }
}

HandlerScope::~HandlerScope() {
  if (!this_worker || --depth > 0) return;
  this_worker->started.store(0, std::memory_order_relaxed);
  // The spell ends here unless work is still queued (most likely this worker's own).
  if (armed_until != 0 && queued_->load(std::memory_order_relaxed) == 0) {
    this_worker->disarm();
    armed_until = 0;
  }
}

}  // namespace tessmerel::runtime::detail
