#pragma once
// A folder on a mount that stopped answering, as a network drive does when its server goes
// away: a FUSE file system whose server (a thread of the test) answers the kernel's greeting
// and then reads every request without ever answering it. A process that looks anything up
// below the mount point waits in the kernel, uninterruptibly once the request has been read,
// until release() (or the destructor) aborts the connection: its wait then fails.
//
// Mounting needs /dev/fuse and the right to mount (root with CAP_SYS_ADMIN); where either is
// missing, mounted() is false and why() says so, for a test to skip with.
#include <errno.h>
#include <fcntl.h>
#include <linux/fuse.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace tessmerel::cli::testing {

class StalledMount {
 public:
  // Mounts on `folder` (which must exist and be empty).
  explicit StalledMount(std::filesystem::path folder) : folder_(std::move(folder)) {
    fuse_ = ::open("/dev/fuse", O_RDWR | O_CLOEXEC | O_NONBLOCK);
    if (fuse_ < 0) {
      why_ = std::string("no /dev/fuse (") + std::strerror(errno) + ")";
      return;
    }
    const std::string options = "fd=" + std::to_string(fuse_) + ",rootmode=40000,user_id=" +
                                std::to_string(::getuid()) + ",group_id=" + std::to_string(::getgid());
    if (::mount("tessmerel-test", folder_.c_str(), "fuse", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
      why_ = std::string("a FUSE file system cannot be mounted here (") + std::strerror(errno) + ")";
      ::close(fuse_);
      fuse_ = -1;
      return;
    }
    mounted_ = true;
    stop_ = ::eventfd(0, EFD_CLOEXEC);
    server_ = std::thread([this] { serve(); });
  }
  StalledMount(const StalledMount&) = delete;
  StalledMount& operator=(const StalledMount&) = delete;
  ~StalledMount() { release(); }

  bool mounted() const { return mounted_; }
  const std::string& why() const { return why_; }
  const std::filesystem::path& path() const { return folder_; }

  // Aborts the connection: every process waiting on the mount gets an error, and the folder
  // is unmounted.
  void release() {
    if (server_.joinable()) {
      const std::uint64_t one = 1;
      (void)!::write(stop_, &one, sizeof one);
      server_.join();
    }
    if (mounted_) ::umount2(folder_.c_str(), MNT_DETACH);
    mounted_ = false;
    // The last descriptor of the connection: closing it aborts every request left unanswered.
    if (fuse_ >= 0) ::close(fuse_);
    if (stop_ >= 0) ::close(stop_);
    fuse_ = stop_ = -1;
  }

 private:
  void serve() {
    std::vector<char> buffer(FUSE_MIN_READ_BUFFER + (1 << 20));
    for (;;) {
      pollfd fds[2] = {{fuse_, POLLIN, 0}, {stop_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
      if (fds[1].revents) return;
      const ssize_t n = ::read(fuse_, buffer.data(), buffer.size());
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN || errno == ENOENT) continue;
        return;
      }
      if (static_cast<std::size_t>(n) < sizeof(fuse_in_header)) continue;
      fuse_in_header in{};
      std::memcpy(&in, buffer.data(), sizeof in);
      // Only the greeting is answered; everything else waits for good.
      if (in.opcode == FUSE_INIT) answer_init(in, buffer.data() + sizeof in);
    }
  }

  void answer_init(const fuse_in_header& in, const char* body) {
    fuse_init_in init{};
    std::memcpy(&init, body, std::min<std::size_t>(sizeof init, in.len - sizeof in));
    struct {
      fuse_out_header header;
      fuse_init_out init;
    } reply{};
    reply.header.len = sizeof reply;
    reply.header.unique = in.unique;
    reply.init.major = FUSE_KERNEL_VERSION;
    reply.init.minor = std::min<std::uint32_t>(init.minor, FUSE_KERNEL_MINOR_VERSION);
    reply.init.max_readahead = init.max_readahead;
    reply.init.max_write = 4096;
    (void)!::write(fuse_, &reply, sizeof reply);
  }

  std::filesystem::path folder_;
  int fuse_ = -1;
  int stop_ = -1;
  bool mounted_ = false;
  std::string why_;
  std::thread server_;
};

}  // namespace tessmerel::cli::testing
