// Which windows already have a page delivery waiting for the main thread. A delivery builds
// the page state when it runs, so one waiting delivery per window carries the newest state:
// further pushes made meanwhile add nothing.
#pragma once

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

namespace tessmerel {

class PendingPushes {
 public:
  // True when `key` was not waiting yet (the caller queues the delivery).
  bool add(std::string_view key) {
    std::lock_guard lock(mu_);
    return keys_.emplace(key).second;
  }
  // Called by the delivery as it starts: a push made from now on queues a new one.
  void take(std::string_view key) {
    std::lock_guard lock(mu_);
    if (auto it = keys_.find(key); it != keys_.end()) keys_.erase(it);
  }
  bool waiting(std::string_view key) const {
    std::lock_guard lock(mu_);
    return keys_.find(key) != keys_.end();
  }

 private:
  mutable std::mutex mu_;
  std::set<std::string, std::less<>> keys_;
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
