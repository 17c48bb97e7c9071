#pragma once
// A file descriptor closed when it goes out of scope.
#include <unistd.h>

namespace tessmerel::platform::updater {

struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace tessmerel::platform::updater
