#pragma once
// Keeps one source of repeated warnings (a page posting malformed calls, say) from drowning the
// log, whose size rule would otherwise push out the lines that matter: per key, one line per
// period is let through; the lines left out meanwhile are counted and the count is handed to
// the next line let through.
#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/clock.h"

namespace tessmerel::log {

class RateLimit {
 public:
  explicit RateLimit(std::chrono::milliseconds period = std::chrono::seconds(1),
                     const runtime::Clock& clock = runtime::real_clock());

  // Whether a line of `key` may be written now: the number of its lines left out since the
  // last one written, or nothing when this one is to be left out too.
  std::optional<std::size_t> admit(std::string_view key);
  // The same at the time `now` of a clock of the caller's choosing (one chosen after the limit
  // was made, say): a limit admits by one clock only.
  std::optional<std::size_t> admit(std::string_view key, runtime::Clock::SteadyTime now);

  // " (N more like it left out)" for a count above 0, else nothing: the suffix of a line.
  static std::string left_out_note(std::size_t count);

 private:
  struct Entry {
    runtime::Clock::SteadyTime last;
    std::size_t left_out = 0;
  };
  std::chrono::milliseconds period_;
  const runtime::Clock& clock_;
  std::mutex mutex_;
  std::map<std::string, Entry, std::less<>> entries_;
};

}  // namespace tessmerel::log
