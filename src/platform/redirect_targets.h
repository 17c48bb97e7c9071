#pragma once
// The addresses a window's loads reached only through a server's redirect, so that the failure
// the engine reports for one (a refused redirect, or one to a scheme the engine does not load,
// ends in a failed load under the redirect's address) is not taken for the page's own navigation.
// An address the page (or the user) then asks for directly is its own again. Keeps the last few
// only: the failure follows its redirect at once.
#include <algorithm>
#include <cstddef>
#include <deque>
#include <string>
#include <string_view>

namespace tessmerel::platform {

class RedirectTargets {
 public:
  static constexpr std::size_t kKept = 16;

  void reached_by_redirect(std::string_view url) {
    forget(url);
    if (targets_.size() == kKept) targets_.pop_front();
    targets_.emplace_back(url);
  }
  void asked_directly(std::string_view url) { forget(url); }
  bool only_by_redirect(std::string_view url) const {
    return std::find(targets_.begin(), targets_.end(), url) != targets_.end();
  }

 private:
  void forget(std::string_view url) {
    targets_.erase(std::remove(targets_.begin(), targets_.end(), url), targets_.end());
  }
  std::deque<std::string> targets_;
};

}  // namespace tessmerel::platform
