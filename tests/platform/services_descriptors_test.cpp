#include <gtest/gtest.h>

#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include "platform/services/descriptors.h"

using namespace tessmerel::platform;

namespace {

// The soft descriptor limit of the process, put back when the object goes.
class SoftLimit {
 public:
  SoftLimit() { ::getrlimit(RLIMIT_NOFILE, &saved_); }
  ~SoftLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  bool set(rlim_t soft) {
    rlimit lowered = saved_;
    lowered.rlim_cur = soft;
    return ::setrlimit(RLIMIT_NOFILE, &lowered) == 0;
  }

 private:
  rlimit saved_{};
};

std::size_t open_now() {
  std::size_t n = 0;
  for (int fd = 0; fd < 4096; ++fd)
    if (::fcntl(fd, F_GETFD) != -1) ++n;
  return n;
}

}  // namespace

// The room left is the limit less the descriptors open, whatever their numbers: each one opened
// takes one, and none is left once the table is full (when not even the count can be opened).
TEST(ServicesDescriptors, TheRoomLeftIsTheLimitLessTheDescriptorsOpen) {
  SoftLimit limit;
  const std::size_t open = open_now();
  ASSERT_TRUE(limit.set(rlim_t(open + 10)));
  EXPECT_EQ(descriptors_left(), std::optional<std::size_t>(10));
  EXPECT_TRUE(descriptors_to_spare(10));
  EXPECT_FALSE(descriptors_to_spare(11));

  std::vector<int> taken;
  for (int i = 0; i < 4; ++i) taken.push_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  // One far above the others counts as one too.
  taken.push_back(::fcntl(taken.back(), F_DUPFD_CLOEXEC, int(open + 8)));
  EXPECT_EQ(descriptors_left(), std::optional<std::size_t>(5));
  EXPECT_FALSE(descriptors_to_spare(6));

  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) taken.push_back(fd);
  EXPECT_EQ(descriptors_left(), std::optional<std::size_t>(0));
  EXPECT_FALSE(descriptors_to_spare(1));
  EXPECT_TRUE(descriptors_to_spare(0));
  for (int fd : taken) ::close(fd);
  EXPECT_EQ(descriptors_left(), std::optional<std::size_t>(10));
}
