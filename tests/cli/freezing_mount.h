#pragma once
// A folder on a drive that works and then stops answering, as a network drive does when its
// server goes away in the middle of a run: a FUSE file system kept in memory by a thread of the
// test (files and folders: look-ups, reads, writes, creation, truncation) until freeze(); from
// then on it reads every request and holds it unanswered, so a process that touches the folder
// waits in the kernel, uninterruptibly once its request has been read. thaw() answers the held
// requests, in their order, and goes on answering; release() (or the destructor) aborts the
// connection, so every wait on it fails, and unmounts the folder. Frozen from the start
// (stalled_mount.h), it answers the kernel's greeting and nothing else.
//
// Mounting needs /dev/fuse and the right to mount (root with CAP_SYS_ADMIN); where either is
// missing, mounted() is false and why() says so, for a test to skip with. Only the user who
// mounted it (the test's) may use the folder.
#include <errno.h>
#include <fcntl.h>
#include <linux/fuse.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tessmerel::cli::testing {

class FreezingMount {
 public:
  // Mounts on `folder` (which must exist and be empty); it answers at once.
  explicit FreezingMount(std::filesystem::path folder) : folder_(std::move(folder)) {
    nodes_[FUSE_ROOT_ID] = Node{0, "", true, 0755, {}, {}};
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
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    server_ = std::thread([this] { serve(); });
  }
  FreezingMount(const FreezingMount&) = delete;
  FreezingMount& operator=(const FreezingMount&) = delete;
  ~FreezingMount() { release(); }

  bool mounted() const { return mounted_; }
  const std::string& why() const { return why_; }
  const std::filesystem::path& path() const { return folder_; }

  // Puts a file (its folders made as needed) at `relative`, below the mount point.
  void put(const std::filesystem::path& relative, std::string content, std::uint32_t mode = 0644) {
    std::lock_guard lock(mutex_);
    std::uint64_t parent = FUSE_ROOT_ID;
    const auto parts = std::vector<std::filesystem::path>(relative.begin(), relative.end());
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
      const auto found = child_of(parent, parts[i].string());
      parent = found ? *found : add_node(parent, parts[i].string(), true, 0755);
    }
    const std::string name = parts.back().string();
    const auto found = child_of(parent, name);
    const std::uint64_t id = found ? *found : add_node(parent, name, false, mode);
    nodes_[id].mode = mode;
    nodes_[id].data = std::move(content);
  }

  // The content of the file at `relative`, as the file system holds it now; nothing when it
  // has none.
  std::optional<std::string> content(const std::filesystem::path& relative) const {
    std::lock_guard lock(mutex_);
    std::uint64_t at = FUSE_ROOT_ID;
    for (const auto& part : relative) {
      const auto found = child_of(at, part.string());
      if (!found) return std::nullopt;
      at = *found;
    }
    return nodes_.at(at).data;
  }

  // Everything ever written to the file at `relative`, in the order written, whatever was
  // truncated since (what a reader of the file would have seen, were it a pipe).
  std::string history(const std::filesystem::path& relative) const {
    std::lock_guard lock(mutex_);
    std::uint64_t at = FUSE_ROOT_ID;
    for (const auto& part : relative) {
      const auto found = child_of(at, part.string());
      if (!found) return {};
      at = *found;
    }
    return nodes_.at(at).written;
  }

  // From now on every request is held unanswered.
  void freeze() {
    std::lock_guard lock(mutex_);
    frozen_ = true;
  }
  // Answers the requests held, in their order, and every later one.
  void thaw() {
    {
      std::lock_guard lock(mutex_);
      frozen_ = false;
    }
    const std::uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
  }
  // Requests read while frozen and not answered yet.
  std::size_t held() const {
    std::lock_guard lock(mutex_);
    return held_.size();
  }

  // Aborts the connection: every process waiting on the mount gets an error, and the folder
  // is unmounted.
  void release() {
    if (server_.joinable()) {
      stopping_ = true;
      const std::uint64_t one = 1;
      (void)!::write(wake_, &one, sizeof one);
      server_.join();
    }
    if (mounted_) ::umount2(folder_.c_str(), MNT_DETACH);
    mounted_ = false;
    // The last descriptor of the connection: closing it aborts every request left unanswered.
    if (fuse_ >= 0) ::close(fuse_);
    if (wake_ >= 0) ::close(wake_);
    fuse_ = wake_ = -1;
  }

 private:
  struct Node {
    std::uint64_t parent = 0;
    std::string name;
    bool dir = false;
    std::uint32_t mode = 0;
    std::string data;
    std::string written;  // every write, in order
  };

  std::optional<std::uint64_t> child_of(std::uint64_t parent, const std::string& name) const {
    for (const auto& [id, node] : nodes_)
      if (id != FUSE_ROOT_ID && node.parent == parent && node.name == name) return id;
    return std::nullopt;
  }
  std::uint64_t add_node(std::uint64_t parent, std::string name, bool dir, std::uint32_t mode) {
    const std::uint64_t id = next_id_++;
    nodes_[id] = Node{parent, std::move(name), dir, mode, {}, {}};
    return id;
  }

  void serve() {
    std::vector<char> buffer(FUSE_MIN_READ_BUFFER + (1 << 20));
    for (;;) {
      pollfd fds[2] = {{fuse_, POLLIN, 0}, {wake_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
      if (fds[1].revents) {
        std::uint64_t n = 0;
        (void)!::read(wake_, &n, sizeof n);
        if (stopping_) return;
        answer_held();
      }
      if (!(fds[0].revents & POLLIN)) continue;
      const ssize_t n = ::read(fuse_, buffer.data(), buffer.size());
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN || errno == ENOENT) continue;
        return;
      }
      if (static_cast<std::size_t>(n) < sizeof(fuse_in_header)) continue;
      std::string request(buffer.data(), static_cast<std::size_t>(n));
      fuse_in_header in{};
      std::memcpy(&in, request.data(), sizeof in);
      {
        std::lock_guard lock(mutex_);
        // The greeting is answered even when frozen: the drive is there, it just stops answering.
        if (in.opcode != FUSE_INIT && (frozen_ || !held_.empty())) {
          held_.push_back(std::move(request));
          continue;
        }
      }
      answer(request);
    }
  }

  void answer_held() {
    for (;;) {
      std::string request;
      {
        std::lock_guard lock(mutex_);
        if (frozen_ || held_.empty()) return;
        request = std::move(held_.front());
        held_.erase(held_.begin());
      }
      answer(request);
    }
  }

  fuse_attr attr_of(std::uint64_t id, const Node& node) const {
    fuse_attr a{};
    a.ino = id;
    a.size = node.data.size();
    a.blocks = (a.size + 511) / 512;
    a.mode = (node.dir ? S_IFDIR : S_IFREG) | node.mode;
    a.nlink = node.dir ? 2 : 1;
    a.uid = ::getuid();
    a.gid = ::getgid();
    a.blksize = 4096;
    return a;
  }
  fuse_entry_out entry_of(std::uint64_t id) const {
    fuse_entry_out e{};
    e.nodeid = id;
    e.attr = attr_of(id, nodes_.at(id));
    return e;
  }

  void reply(const fuse_in_header& in, int error, const void* body = nullptr, std::size_t size = 0) {
    std::string out(sizeof(fuse_out_header) + size, '\0');
    fuse_out_header header{};
    header.len = static_cast<std::uint32_t>(out.size());
    header.error = -error;
    header.unique = in.unique;
    std::memcpy(out.data(), &header, sizeof header);
    if (size) std::memcpy(out.data() + sizeof header, body, size);
    (void)!::write(fuse_, out.data(), out.size());
  }
  template <class T>
  void reply_with(const fuse_in_header& in, const T& body) {
    reply(in, 0, &body, sizeof body);
  }

  void answer(const std::string& request) {
    fuse_in_header in{};
    std::memcpy(&in, request.data(), sizeof in);
    const char* body = request.data() + sizeof in;
    const std::size_t body_size = request.size() - sizeof in;
    std::lock_guard lock(mutex_);
    const auto node = nodes_.find(in.nodeid);
    switch (in.opcode) {
      case FUSE_INIT: {
        fuse_init_in init{};
        std::memcpy(&init, body, std::min(sizeof init, body_size));
        fuse_init_out out{};
        out.major = FUSE_KERNEL_VERSION;
        out.minor = std::min<std::uint32_t>(init.minor, FUSE_KERNEL_MINOR_VERSION);
        out.max_readahead = init.max_readahead;
        out.max_write = 4096;
        return reply_with(in, out);
      }
      case FUSE_FORGET:
      case FUSE_BATCH_FORGET:
      case FUSE_INTERRUPT:
        return;  // no answer is expected
      case FUSE_DESTROY:
        return reply(in, 0);
      case FUSE_LOOKUP: {
        const auto found = child_of(in.nodeid, std::string(body));
        if (!found) return reply(in, ENOENT);
        return reply_with(in, entry_of(*found));
      }
      case FUSE_GETATTR:
      case FUSE_SETATTR: {
        if (node == nodes_.end()) return reply(in, ENOENT);
        if (in.opcode == FUSE_SETATTR) {
          fuse_setattr_in set{};
          std::memcpy(&set, body, std::min(sizeof set, body_size));
          if (set.valid & FATTR_SIZE) node->second.data.resize(set.size);
          if (set.valid & FATTR_MODE) node->second.mode = set.mode & 07777;
        }
        fuse_attr_out out{};
        out.attr = attr_of(node->first, node->second);
        return reply_with(in, out);
      }
      case FUSE_OPEN:
      case FUSE_OPENDIR: {
        if (node == nodes_.end()) return reply(in, ENOENT);
        fuse_open_out out{};
        out.fh = node->first;
        return reply_with(in, out);
      }
      case FUSE_CREATE:
      case FUSE_MKDIR: {
        const bool dir = in.opcode == FUSE_MKDIR;
        const std::size_t head = dir ? sizeof(fuse_mkdir_in) : sizeof(fuse_create_in);
        std::uint32_t mode = 0;
        std::memcpy(&mode, body + (dir ? 0 : 4), sizeof mode);
        const std::string name(body + head);
        auto id = child_of(in.nodeid, name);
        if (id && dir) return reply(in, EEXIST);
        if (!id) id = add_node(in.nodeid, name, dir, mode & 07777);
        struct {
          fuse_entry_out entry;
          fuse_open_out open;
        } out{entry_of(*id), {}};
        out.open.fh = *id;
        if (dir) return reply_with(in, out.entry);
        return reply_with(in, out);
      }
      case FUSE_READ: {
        fuse_read_in read{};
        std::memcpy(&read, body, std::min(sizeof read, body_size));
        if (node == nodes_.end()) return reply(in, ENOENT);
        const std::string& data = node->second.data;
        const std::size_t from = std::min<std::size_t>(read.offset, data.size());
        const std::size_t size = std::min<std::size_t>(read.size, data.size() - from);
        return reply(in, 0, data.data() + from, size);
      }
      case FUSE_WRITE: {
        fuse_write_in write{};
        std::memcpy(&write, body, std::min(sizeof write, body_size));
        if (node == nodes_.end()) return reply(in, ENOENT);
        std::string& data = node->second.data;
        if (data.size() < write.offset + write.size) data.resize(write.offset + write.size);
        data.replace(write.offset, write.size, body + sizeof write, write.size);
        node->second.written.append(body + sizeof write, write.size);
        fuse_write_out out{};
        out.size = write.size;
        return reply_with(in, out);
      }
      case FUSE_READDIR:
        return reply(in, 0);  // an empty listing: nothing here lists folders
      case FUSE_UNLINK:
      case FUSE_RMDIR: {
        const auto found = child_of(in.nodeid, std::string(body));
        if (!found) return reply(in, ENOENT);
        nodes_.erase(*found);
        return reply(in, 0);
      }
      case FUSE_FLUSH:
      case FUSE_RELEASE:
      case FUSE_RELEASEDIR:
      case FUSE_FSYNC:
      case FUSE_FSYNCDIR:
      case FUSE_ACCESS:
        return reply(in, 0);
      case FUSE_STATFS: {
        fuse_statfs_out out{};
        out.st.bsize = out.st.frsize = 4096;
        out.st.namelen = 255;
        return reply_with(in, out);
      }
      default:
        return reply(in, ENOSYS);
    }
  }

  std::filesystem::path folder_;
  int fuse_ = -1;
  int wake_ = -1;
  bool mounted_ = false;
  std::string why_;
  std::thread server_;
  std::atomic<bool> stopping_{false};

  mutable std::mutex mutex_;
  std::map<std::uint64_t, Node> nodes_;
  std::uint64_t next_id_ = FUSE_ROOT_ID + 1;
  bool frozen_ = false;
  std::vector<std::string> held_;
};

}  // namespace tessmerel::cli::testing
