// Which windows already have a page delivery waiting for the main thread. A delivery builds
// the page state when it runs, so one waiting delivery per window carries the newest state:
// further pushes made meanwhile add nothing to it but their time, by which the delivery sees
// whether the pushes still stream in.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace tessmerel {

class PendingPushes {
 public:
  using Clock = std::chrono::steady_clock;

  // Notes a push for `key` made at `now`. True when `key` was not waiting yet (the caller
  // queues the delivery).
  bool add(std::string_view key, Clock::time_point now = Clock::now()) {
    std::lock_guard lock(mu_);
    auto [it, added] = keys_.try_emplace(std::string(key), Burst{now, now});
    if (!added) it->second.last = now;
    return added;
  }
  // Called by the delivery as it starts: a push made from now on queues a new one.
  void take(std::string_view key) {
    std::lock_guard lock(mu_);
    if (auto it = keys_.find(key); it != keys_.end()) keys_.erase(it);
  }
  // At a waiting delivery's turn: how much longer it waits for the pushes of `key` to pause
  // (the last came less than `quiet` ago, and the first less than `hold` ago); nothing once it
  // may start, and then it has taken its key.
  std::optional<Clock::duration> settle(std::string_view key, Clock::time_point now, Clock::duration quiet,
                                        Clock::duration hold) {
    std::lock_guard lock(mu_);
    auto it = keys_.find(key);
    if (it == keys_.end()) return std::nullopt;
    const Clock::duration since_last = now - it->second.last;
    if (since_last < quiet && now - it->second.first < hold) return quiet - since_last;
    keys_.erase(it);
    return std::nullopt;
  }
  bool waiting(std::string_view key) const {
    std::lock_guard lock(mu_);
    return keys_.find(key) != keys_.end();
  }

 private:
  struct Burst {
    Clock::time_point first;  // the push that queued the delivery
    Clock::time_point last;   // the newest push
  };
  mutable std::mutex mu_;
  std::map<std::string, Burst, std::less<>> keys_;
};

// The page deliveries of one window: the window layer runs one delivery script at a time for
// it, and pushes made meanwhile are delivered once it is done, as one delivery of the newest
// state (built when it is sent). Main thread only.
struct DeliveryHold {
  bool under_way = false;  // a delivery script was handed to the window and is not done
  bool waiting = false;    // a push came meanwhile
};
using DeliveryHolds = std::map<std::string, DeliveryHold, std::less<>>;

}  // namespace tessmerel
