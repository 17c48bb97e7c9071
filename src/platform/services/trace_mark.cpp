#include "platform/services/trace_mark.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <fmt/format.h>

namespace tessmerel::trace {
namespace {

// The file is opened once, on the first mark, and stays open (close-on-exec, so the tool's
// children never inherit it).
int trace_fd() {
  static const int fd = [] {
    const char* path = std::getenv("TESSMEREL_DESKTOP_TRACE");
    if (!path || !*path) return -1;
    return ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  }();
  return fd;
}

}  // namespace

bool enabled() {
  static const bool on = [] {
    const char* path = std::getenv("TESSMEREL_DESKTOP_TRACE");
    return path && *path;
  }();
  return on;
}

void mark(std::string_view name, std::string_view detail) {
  if (!enabled()) return;
  const int fd = trace_fd();
  if (fd < 0) return;
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  const long long ns = static_cast<long long>(ts.tv_sec) * 1'000'000'000LL + ts.tv_nsec;
  std::string line = detail.empty() ? fmt::format("{} {}\n", ns, name) : fmt::format("{} {} {}\n", ns, name, detail);
  for (std::size_t i = 0; i + 1 < line.size(); ++i)
    if (line[i] == '\n' || line[i] == '\r') line[i] = ' ';
  // One write per line: appends of a few hundred bytes are not interleaved.
  [[maybe_unused]] const auto written = ::write(fd, line.data(), line.size());
}

}  // namespace tessmerel::trace
