/*
 * Counts /proc/self/fd against the soft limit afresh on each call, and both threshold checks rest
 * on that count.
 */
#include "platform/services/descriptors.h"

#include <cerrno>

#include <dirent.h>
#include <sys/resource.h>

namespace tessmerel::platform {

std::optional<std::size_t> descriptors_left() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return std::nullopt;
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) {
    // Opening the directory takes a descriptor itself, so a full table means none left.
    if (errno == EMFILE || errno == ENFILE) return 0;
    return std::nullopt;
  }
  std::size_t open = 0;
  while (const dirent* entry = ::readdir(dir))
    if (entry->d_name[0] != '.') ++open;
  ::closedir(dir);
  // The listing holds the descriptor it was read through.
  if (open > 0) --open;
  // The limit can be lowered beneath what is already open; unsigned subtraction would then wrap:
  // limit 64 with 70 open gives 0.
  return limit.rlim_cur > open ? std::size_t(limit.rlim_cur - open) : 0;
}

std::optional<std::size_t> descriptors_short_of(std::size_t wanted) {
  const auto left = descriptors_left();
  if (left && *left < wanted) return left;
  return std::nullopt;
}

bool descriptors_to_spare(std::size_t wanted) { return !descriptors_short_of(wanted); }

}  // namespace tessmerel::platform
