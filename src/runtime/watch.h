#pragma once
// A watch channel: one sender holds the newest value; receivers read it at any time and
// can await a value newer than the one they last saw. Values in between may be skipped: a
// receiver that lags sees the newest value only. The connection generation is a
// Watch<std::uint64_t>.
//
//   auto [tx, rx] = watch_channel<std::uint64_t>(0);
//   tx.send(1);                       // replaces the value, wakes every receiver
//   while (co_await rx.changed()) {   // false once the sender is gone
//     use(rx.borrow());
//   }
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

#include "runtime/detail/waiters.h"
#include "runtime/task.h"

namespace tessmerel::runtime {

namespace detail {
template <class T>
struct WatchCore {
  explicit WatchCore(T initial) : value(std::move(initial)) {}
  std::mutex mutex;
  T value;
  std::uint64_t version = 0;
  bool closed = false;
  Waiters waiters;
};
}  // namespace detail

template <class T>
class WatchReceiver {
 public:
  using Core = detail::WatchCore<T>;
  explicit WatchReceiver(std::shared_ptr<Core> core) : core_(std::move(core)) {
    std::lock_guard lock(core_->mutex);
    seen_ = core_->version;
  }

  // The current value (a copy), without marking it seen.
  T borrow() const {
    std::lock_guard lock(core_->mutex);
    return core_->value;
  }
  // The current value, marked seen.
  T borrow_and_update() {
    std::lock_guard lock(core_->mutex);
    seen_ = core_->version;
    return core_->value;
  }
  // Whether a value newer than the last seen one was sent.
  bool has_changed() const {
    std::lock_guard lock(core_->mutex);
    return core_->version != seen_;
  }
  // Waits for a value newer than the last seen one and marks it seen (true); false when the
  // sender was dropped with no newer value left. Returns at once when one is already
  // there. Cancellable; a cancelled call marks nothing seen.
  Task<bool> changed() {
    auto core = core_;
    const std::uint64_t seen = seen_;
    auto [ec] = co_await detail::park(core, &Core::waiters, [&](std::uint64_t) -> std::optional<detail::error_code> {
      if (core->version != seen) return detail::error_code{};
      if (core->closed) return detail::closed_error();
      return std::nullopt;
    });
    ec = co_await detail::settle(ec, [] {});
    if (ec) co_return false;
    std::lock_guard lock(core->mutex);
    seen_ = core->version;
    co_return true;
  }

 private:
  std::shared_ptr<Core> core_;
  std::uint64_t seen_ = 0;
};

template <class T>
class WatchSender {
 public:
  using Core = detail::WatchCore<T>;
  explicit WatchSender(T initial) : core_(std::make_shared<Core>(std::move(initial))) {}
  WatchSender(WatchSender&&) noexcept = default;
  WatchSender& operator=(WatchSender&& other) noexcept {
    if (this != &other) {
      close();
      core_ = std::move(other.core_);
    }
    return *this;
  }
  WatchSender(const WatchSender&) = delete;
  WatchSender& operator=(const WatchSender&) = delete;
  ~WatchSender() { close(); }

  // Replaces the value and wakes every receiver, even when the value is equal.
  void send(T value) {
    std::vector<detail::Parked> woken;
    {
      std::lock_guard lock(core_->mutex);
      core_->value = std::move(value);
      ++core_->version;
      woken = core_->waiters.take_all();
    }
    detail::resume_all(std::move(woken), {});
  }
  T borrow() const {
    std::lock_guard lock(core_->mutex);
    return core_->value;
  }
  // A receiver whose last seen value is the current one.
  WatchReceiver<T> subscribe() const { return WatchReceiver<T>(core_); }

 private:
  void close() noexcept {
    if (!core_) return;
    std::vector<detail::Parked> woken;
    {
      std::lock_guard lock(core_->mutex);
      core_->closed = true;
      woken = core_->waiters.take_all();
    }
    detail::resume_all(std::move(woken), detail::closed_error());
    core_.reset();
  }

  std::shared_ptr<Core> core_;
};

template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> watch_channel(T initial) {
  WatchSender<T> tx(std::move(initial));
  auto rx = tx.subscribe();
  return {std::move(tx), std::move(rx)};
}

// Watch<T>::Sender / Watch<T>::Receiver, and Watch<T>::channel(initial).
template <class T = std::uint64_t>
struct Watch {
  using Sender = WatchSender<T>;
  using Receiver = WatchReceiver<T>;
  static std::pair<Sender, Receiver> channel(T initial) { return watch_channel<T>(std::move(initial)); }
};

}  // namespace tessmerel::runtime
