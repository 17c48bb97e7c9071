/*
 * Detects handlers that run past a time limit. The outermost HandlerScope on a thread arms that
 * thread's timerfd and disarms it on exit, while the Watchdog's own thread waits in epoll on the
 * timers and calls on_late_ when one expires. A thread takes part only after watch_this_thread()
 * has run on it with a watch. The Watchdog uses the watches' descriptors without owning them, so
 * they must outlive it.
 */
#include "runtime/detail/handler_watch.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

namespace tessmerel::runtime::detail {

namespace {
thread_local HandlerWatch* this_watch = nullptr;
thread_local std::chrono::milliseconds this_limit{0};
thread_local int depth = 0;

[[noreturn]] void throw_errno(const char* what) { throw std::system_error(errno, std::generic_category(), what); }
}  // namespace

HandlerWatch::HandlerWatch() : fd_(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK)) {
  if (fd_ < 0) throw_errno("timerfd_create");
}

HandlerWatch::~HandlerWatch() { ::close(fd_); }

void HandlerWatch::arm(std::chrono::milliseconds limit) noexcept {
  itimerspec spec{};
  spec.it_value.tv_sec = static_cast<time_t>(limit.count() / 1000);
  // A limit of 1500 ms becomes 1 s and 500,000,000 ns; a limit of 0 would clear the timer instead
  // of arming it.
  spec.it_value.tv_nsec = static_cast<long>(limit.count() % 1000) * 1'000'000;
  ::timerfd_settime(fd_, 0, &spec, nullptr);
}

void HandlerWatch::disarm() noexcept {
  itimerspec spec{};
  ::timerfd_settime(fd_, 0, &spec, nullptr);
}

void watch_this_thread(HandlerWatch* watch, std::chrono::milliseconds limit) noexcept {
  this_watch = watch;
  this_limit = limit;
  depth = 0;
}

HandlerScope::HandlerScope() noexcept {
  // Nested scopes only count, so an inner handler neither extends the outer one's deadline nor
  // ends it early.
  if (this_watch && depth++ == 0) this_watch->arm(this_limit);
}

HandlerScope::~HandlerScope() {
  if (this_watch && --depth == 0) this_watch->disarm();
}

Watchdog::Watchdog(const std::vector<const HandlerWatch*>& watches, std::function<void()> on_late)
    : on_late_(std::move(on_late)) {
  epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
  if (epoll_ < 0) throw_errno("epoll_create1");
  stop_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stop_ < 0) {
    ::close(epoll_);
    throw_errno("eventfd");
  }
  auto add = [this](int fd) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev) != 0) {
      // Saved first because close() can overwrite errno; the destructor does not run when the
      // constructor throws, so both descriptors are closed here.
      const int error = errno;
      ::close(stop_);
      ::close(epoll_);
      throw std::system_error(error, std::generic_category(), "epoll_ctl");
    }
  };
  add(stop_);
  for (const HandlerWatch* w : watches) add(w->fd());
  // Started last, so a throw from add() never meets a running thread.
  thread_ = std::thread([this] { loop(); });
}

Watchdog::~Watchdog() {
  const std::uint64_t one = 1;
  (void)!::write(stop_, &one, sizeof one);
  thread_.join();
  ::close(stop_);
  ::close(epoll_);
}

void Watchdog::loop() {
  epoll_event events[16];
  for (;;) {
    const int n = ::epoll_wait(epoll_, events, 16, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    bool late = false;
    for (int i = 0; i < n; ++i) {
      if (events[i].data.fd == stop_) return;
      std::uint64_t expiries = 0;
      // The read resets the expiry count, without which epoll would report the timer again at
      // once. If the handler was disarmed meanwhile, the non-blocking read fails and nothing is
      // reported.
      if (::read(events[i].data.fd, &expiries, sizeof expiries) == sizeof expiries && expiries > 0) late = true;
    }
    if (late) {
      try {
        on_late_();
      } catch (...) {
        // Nothing to hand over then; the next late handler tries again.
      }
    }
  }
}

}  // namespace tessmerel::runtime::detail
