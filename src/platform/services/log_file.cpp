#include "platform/services/log_file.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <thread>

#include <fmt/format.h>
#include <spdlog/details/log_msg.h>

#include "runtime/blocking.h"

namespace tessmerel::log::detail {
namespace {

// One message each way, its first byte saying what it is:
//   to the writer:   kLine + a line as the file gets it; kSync + 8 bytes: send them back once
//                    every line before is written;
//   from the writer: kOpened: the file is open; kFailed + an int (errno): it cannot be, and the
//                    writer ends; kSync + the 8 bytes of a sync.
constexpr char kLine = 'L';
constexpr char kSync = 'S';
constexpr char kOpened = 'O';
constexpr char kFailed = 'F';

// The longest line handed over: a line longer than the file is cut to the file's size anyway,
// and no message of the log comes near this.
constexpr std::size_t kLineCap = 60 * 1024;

// The writer is forked from a process of many threads, and it gives back its copy of the
// application's memory as it starts (below): from the fork on it calls nothing but the system,
// straight (no allocation, no lock, no library state, no sanitizer code, which would act on
// state that another thread of the application may have held at the fork or that is gone).
#define TM_WRITER_CODE __attribute__((no_sanitize("address", "undefined")))

struct WriterSetup {
  const char* dir;
  const char* path;
  std::size_t max_bytes;
  int socket;
};

constexpr std::size_t kPathCap = 4096;

// Every argument the kernel may read is passed (as 0 where the call has fewer).
TM_WRITER_CODE long sys(long number, long a = 0, long b = 0, long c = 0, long d = 0, long e = 0, long f = 0) {
  return ::syscall(number, a, b, c, d, e, f);
}

TM_WRITER_CODE void copy_text(const char* from, char (&to)[kPathCap]) {
  std::size_t n = 0;
  for (; from[n] != '\0' && n + 1 < kPathCap; ++n) to[n] = from[n];
  to[n] = '\0';
}

// Parses a number of `base` at `at`, moving past it.
TM_WRITER_CODE unsigned long parse_number(const char*& at, const char* end, unsigned base) {
  unsigned long value = 0;
  for (; at < end; ++at) {
    const char c = *at;
    unsigned digit;
    if (c >= '0' && c <= '9') digit = static_cast<unsigned>(c - '0');
    else if (base == 16 && c >= 'a' && c <= 'f') digit = static_cast<unsigned>(c - 'a' + 10);
    else break;
    value = value * base + digit;
  }
  return value;
}

// One line of /proc/self/maps ("start-end perms offset dev inode path"): a private, writable
// mapping of no file (the heap, the threads' stacks, anonymous memory) is given back, unless it
// holds `kept` (this thread's stack, where everything the writer uses lives).
TM_WRITER_CODE void give_back(const char* line, const char* end, unsigned long kept) {
  const char* at = line;
  const unsigned long start = parse_number(at, end, 16);
  if (at >= end || *at++ != '-') return;
  const unsigned long stop = parse_number(at, end, 16);
  if (end - at < 6 || at[0] != ' ') return;
  const bool private_writable = at[2] == 'w' && at[4] == 'p';
  at += 6;
  (void)parse_number(at, end, 16);  // offset
  for (int field = 0; field < 2 && at < end; ++field) {  // the device, then the inode
    while (at < end && *at == ' ') ++at;
    while (at < end && *at != ' ') ++at;
  }
  const char* inode = at;
  while (inode > line && inode[-1] != ' ') --inode;
  const bool no_file = at - inode == 1 && *inode == '0';
  if (private_writable && no_file && !(start <= kept && kept < stop))
    sys(SYS_madvise, static_cast<long>(start), static_cast<long>(stop - start), MADV_DONTNEED);
}

// The fork left the writer sharing every page of the application's memory: as long as the
// writer lived, each page the application then wrote would be copied for it. It gives them
// back, but for its own stack.
TM_WRITER_CODE void give_back_memory() {
  char chunk[8192];
  char line[512];
  std::size_t length = 0;
  const unsigned long kept = reinterpret_cast<unsigned long>(&chunk);
  const int maps = static_cast<int>(sys(SYS_openat, AT_FDCWD, reinterpret_cast<long>("/proc/self/maps"), O_RDONLY | O_CLOEXEC));
  if (maps < 0) return;
  for (;;) {
    const long n = sys(SYS_read, maps, reinterpret_cast<long>(chunk), sizeof chunk);
    if (n <= 0) break;
    for (long i = 0; i < n; ++i) {
      if (chunk[i] != '\n') {
        if (length < sizeof line) line[length++] = chunk[i];
        continue;
      }
      give_back(line, line + length, kept);
      length = 0;
    }
  }
  sys(SYS_close, maps);
}

TM_WRITER_CODE void make_folders(const char* dir) {
  char path[kPathCap];
  copy_text(dir, path);
  for (std::size_t i = 1; i < kPathCap; ++i) {
    const char was = path[i];
    if (was != '/' && was != '\0') continue;
    path[i] = '\0';
    sys(SYS_mkdirat, AT_FDCWD, reinterpret_cast<long>(path), 0777);
    path[i] = was;
    if (was == '\0') break;
  }
}

TM_WRITER_CODE int open_file(const char* path, bool anew) {
  return static_cast<int>(sys(SYS_openat, AT_FDCWD, reinterpret_cast<long>(path),
                              O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOCTTY | (anew ? O_TRUNC : 0), 0666));
}

TM_WRITER_CODE void answer(int socket, char kind, const char* data, std::size_t size) {
  char message[16];
  message[0] = kind;
  std::size_t n = 0;
  for (; n < size && n + 1 < sizeof message; ++n) message[n + 1] = data[n];
  sys(SYS_sendto, socket, reinterpret_cast<long>(message), static_cast<long>(1 + n), MSG_NOSIGNAL);
}

// The writer: keeps only its socket (none of the application's descriptors, pipes or windows'
// connections stay open through it), takes no signal but SIGKILL (a Ctrl+C in a terminal
// reaches the application's whole process group: the application's last lines are still to
// be written then), gives back its copy of the application's memory, then opens the file and
// writes each line it is given, by the file's rules.
[[noreturn]] TM_WRITER_CODE void run_writer(const WriterSetup& given) {
  std::uint64_t all = ~std::uint64_t{0};
  sys(SYS_rt_sigprocmask, SIG_SETMASK, reinterpret_cast<long>(&all), 0, sizeof all);
  const int socket = given.socket;
  if (socket > 0) sys(SYS_close_range, 0, socket - 1, 0);
  sys(SYS_close_range, socket + 1, ~0u, 0);
  sys(SYS_prctl, PR_SET_NAME, reinterpret_cast<long>("tessmerel-log"));
  char dir[kPathCap], path[kPathCap];
  copy_text(given.dir, dir);
  copy_text(given.path, path);
  const std::size_t max_bytes = given.max_bytes;
  give_back_memory();  // `given` and what it points to go with it

  char buffer[kLineCap + 16];
  make_folders(dir);
  int fd = open_file(path, false);
  if (fd < 0) {
    const int error = errno;
    answer(socket, kFailed, reinterpret_cast<const char*>(&error), sizeof error);
    sys(SYS_exit_group, 0);
  }
  const long end = sys(SYS_lseek, fd, 0, SEEK_END);
  std::size_t size = end > 0 ? static_cast<std::size_t>(end) : 0;
  if (size >= max_bytes) {
    sys(SYS_close, fd);
    fd = open_file(path, true);
    size = 0;
  }
  answer(socket, kOpened, nullptr, 0);

  for (;;) {
    const long n = sys(SYS_recvfrom, socket, reinterpret_cast<long>(buffer), sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the application closed its end (or is gone): all it gave is written
    if (buffer[0] == kSync) {
      answer(socket, kSync, buffer + 1, static_cast<std::size_t>(n - 1));
      continue;
    }
    if (buffer[0] != kLine) continue;
    const char* line = buffer + 1;
    std::size_t left = static_cast<std::size_t>(n - 1);
    // A line that would take the file past its size begins it anew; a file that cannot be
    // begun anew takes no more lines.
    if (size + left > max_bytes) {
      if (fd >= 0) sys(SYS_close, fd);
      fd = open_file(path, true);
      size = 0;
    }
    while (fd >= 0 && left > 0) {
      const long written = sys(SYS_write, fd, reinterpret_cast<long>(line), static_cast<long>(left));
      if (written < 0 && errno == EINTR) continue;
      if (written <= 0) break;  // a full disk: the rest of the line is lost
      line += written;
      left -= static_cast<std::size_t>(written);
      size += static_cast<std::size_t>(written);
    }
  }
  if (fd >= 0) sys(SYS_close, fd);
  sys(SYS_exit_group, 0);
  __builtin_unreachable();
}

// Reaps the short-lived process between the application and the writer: it ends as soon as it
// has forked the writer, which takes it a few milliseconds, or longer on a loaded machine (its
// fork copies the application's page tables). It touches no file, so it always ends: looked at
// more and more seldom, for 30 s at most, on this thread of the pool.
void reap_middle(pid_t pid) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid || (r < 0 && errno != EINTR)) return;
    if (std::chrono::steady_clock::now() >= deadline) return;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
}

}  // namespace

FileSink::FileSink(std::filesystem::path dir, const std::string& file_name, std::size_t max_bytes)
    : dir_(std::move(dir)),
      path_(dir_ / file_name),
      max_bytes_(max_bytes),
      line_cap_(std::max<std::size_t>(1, std::min(max_bytes, kLineCap))) {
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) {
    std::fprintf(stderr, "could not open the log file in %s: could not start its writer: %s\n", dir_.c_str(),
                 std::strerror(errno));
    state_ = State::failed;
    return;
  }
  // Room for the longest line (the kernel doubles what it is asked for): beyond that, the lines
  // the writer has not taken wait here, bounded.
  const int room = static_cast<int>(line_cap_ + 64);
  ::setsockopt(ends[0], SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
  ::fcntl(ends[0], F_SETFL, O_NONBLOCK);
  socket_ = ends[0];
  // The writer is forked on the pool, off the caller's thread (the main thread at start-up,
  // where copying the application's address space would hold up the first window); the lines
  // logged meanwhile wait in the socket for it. Forked twice, so that the writer is nobody's
  // child here: it ends on its own time, maybe long after the application, and is reaped by
  // the system. A fork that fails is told through the writer's end before it is closed.
  runtime::blocking_pool(runtime::Lane::files)
      .submit([writer_end = ends[1], dir = dir_.string(), path = path_.string(), max = max_bytes_] {
        const WriterSetup setup{dir.c_str(), path.c_str(), max, writer_end};
        const pid_t middle = ::_Fork();
        if (middle == 0) {
          const pid_t writer = ::_Fork();
          if (writer == 0) run_writer(setup);
          if (writer < 0) {
            const int error = errno;
            answer(writer_end, kFailed, reinterpret_cast<const char*>(&error), sizeof error);
          }
          ::_exit(0);
        }
        if (middle < 0) {
          const int error = errno;
          answer(writer_end, kFailed, reinterpret_cast<const char*>(&error), sizeof error);
        }
        ::close(writer_end);
        if (middle > 0) reap_middle(middle);
      });
}

FileSink::~FileSink() {
  if (socket_ < 0) return;
  std::lock_guard lock(mutex_);
  pump();
  // The writer writes what it has taken, then ends.
  ::close(socket_);
}

void FileSink::sink_it_(const spdlog::details::log_msg& msg) {
  if (state_ == State::failed || state_ == State::gone) return;
  spdlog::memory_buf_t formatted;
  formatter_->format(msg, formatted);
  std::size_t size = formatted.size();
  if (size > line_cap_) {
    // A single line longer than the whole file: keep its start, still ending the line.
    size = line_cap_;
    formatted[size - 1] = '\n';
  }
  pump();
  if (waiting_.empty() && left_out_ == 0 && state_ != State::failed && state_ != State::gone) {
    if (send(kLine, formatted.data(), size)) return;
    if (state_ == State::gone) return;
  }
  if (state_ == State::failed || state_ == State::gone) return;
  waiting_.emplace_back(formatted.data(), size);
  waiting_bytes_ += size;
  // The newest of about the file's size wait; the oldest of them give way.
  while (waiting_bytes_ > max_bytes_ && waiting_.size() > 1) {
    waiting_bytes_ -= waiting_.front().size();
    waiting_.pop_front();
    left_out_ += 1;
  }
}

void FileSink::flush_() { pump(); }

void FileSink::pump() {
  if (socket_ < 0) return;
  read_answers();
  if (state_ == State::failed || state_ == State::gone) {
    waiting_.clear();
    waiting_bytes_ = 0;
    left_out_ = 0;
    return;
  }
  while (!waiting_.empty()) {
    if (left_out_ > 0) {
      const std::string note = left_out_line();
      if (!send(kLine, note.data(), note.size())) return;
      left_out_ = 0;
    }
    const std::string& line = waiting_.front();
    if (!send(kLine, line.data(), line.size())) return;
    waiting_bytes_ -= line.size();
    waiting_.pop_front();
  }
}

void FileSink::read_answers() {
  char message[32];
  // A writer that ended with lines unread leaves an error (ECONNRESET) that is told once,
  // before what it said last: read on past it, to that and to the end.
  int errors = 0;
  for (;;) {
    const ssize_t n = ::recv(socket_, message, sizeof message, MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;
      if (++errors < 3) continue;
      writer_gone("its writer cannot be reached");
      return;
    }
    if (n == 0) {
      writer_gone("its writer ended");
      return;
    }
    if (message[0] == kOpened && state_ == State::opening) {
      state_ = State::open;
    } else if (message[0] == kFailed && n >= static_cast<ssize_t>(1 + sizeof(int))) {
      int error = 0;
      std::memcpy(&error, message + 1, sizeof error);
      std::fprintf(stderr, "could not open the log file in %s: cannot open %s: %s\n", dir_.c_str(), path_.c_str(),
                   std::strerror(error));
      state_ = State::failed;
    } else if (message[0] == kSync && n >= static_cast<ssize_t>(1 + sizeof(std::uint64_t))) {
      std::uint64_t done = 0;
      std::memcpy(&done, message + 1, sizeof done);
      syncs_done_ = std::max(syncs_done_, done);
    }
  }
}

bool FileSink::send(char kind, const char* data, std::size_t size) {
  if (socket_ < 0 || state_ == State::gone) return false;
  char head = kind;
  iovec parts[2] = {{&head, 1}, {const_cast<char*>(data), size}};
  msghdr message{};
  message.msg_iov = parts;
  message.msg_iovlen = size > 0 ? 2 : 1;
  for (;;) {
    if (::sendmsg(socket_, &message, MSG_DONTWAIT | MSG_NOSIGNAL) >= 0) return true;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return false;
    // The writer has ended: what it said before (a file it could not open) comes first.
    read_answers();
    writer_gone("its writer cannot be reached");
    return false;
  }
}

void FileSink::writer_gone(const char* why) {
  if (state_ == State::failed || state_ == State::gone) return;
  // Gone before it said whether the file opened: as good as a file that did not.
  if (state_ == State::opening) std::fprintf(stderr, "could not open the log file in %s: %s\n", dir_.c_str(), why);
  state_ = State::gone;
}

std::string FileSink::left_out_line() const {
  const std::string text =
      left_out_ == 1 ? std::string("1 line left out here: the log file did not take it in time")
                     : fmt::format("{} lines left out here: the log file did not take them in time", left_out_);
  const spdlog::details::log_msg note("tessmerel_desktop_lib::log", spdlog::level::warn, text);
  spdlog::memory_buf_t formatted;
  formatter_->format(note, formatted);
  return std::string(formatted.data(), formatted.size());
}

bool FileSink::flush_within(std::chrono::milliseconds limit, bool written) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::uint64_t sync = 0;
  for (;;) {
    bool something_to_send = false;
    {
      std::lock_guard lock(mutex_);
      pump();
      if (state_ == State::failed) return true;
      if (state_ == State::gone || socket_ < 0) return false;
      something_to_send = !waiting_.empty();
      if (!something_to_send) {
        if (!written) return true;
        if (sync == 0) {
          const std::uint64_t next = syncs_sent_ + 1;
          if (send(kSync, reinterpret_cast<const char*>(&next), sizeof next)) {
            syncs_sent_ = next;
            sync = next;
          } else {
            something_to_send = true;
          }
        }
        if (sync != 0 && syncs_done_ >= sync) return true;
      }
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    // Until the writer answers or takes more, looking again at least every 100 ms.
    const auto rest = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    pollfd ready{socket_, static_cast<short>(POLLIN | (something_to_send ? POLLOUT : 0)), 0};
    ::poll(&ready, 1, static_cast<int>(std::min<std::int64_t>(rest, 100)));
  }
}

}  // namespace tessmerel::log::detail
