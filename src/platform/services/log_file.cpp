#include "platform/services/log_file.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include <fmt/format.h>
#include <spdlog/details/log_msg.h>

#include "platform/services/trace_mark.h"
#include "runtime/blocking.h"

extern char** environ;

namespace tessmerel::log::detail {

// The writer's program, opened at the first start and kept (O_PATH): every later start runs the
// same file, whatever an update has put at its path since.
struct WriterProgram {
  std::mutex mutex;
  int fd = -1;
  ~WriterProgram() {
    if (fd >= 0) ::close(fd);
  }
};

// A writer's process: its pid once started (0 before, -1 when it could not be).
struct WriterChild {
  std::atomic<pid_t> pid{0};
};

namespace {

// Writers that ended or were let go, until they are reaped: looked at (WNOHANG) at each line.
struct Reaper {
  std::mutex mutex;
  std::vector<std::shared_ptr<WriterChild>> children;
};

Reaper& reaper() {
  static Reaper* r = new Reaper();  // never destroyed: sinks may go in static destructors
  return *r;
}

void reap_later(std::shared_ptr<WriterChild> child) {
  if (!child) return;
  Reaper& r = reaper();
  std::lock_guard lock(r.mutex);
  r.children.push_back(std::move(child));
}

void reap_ended_writers() {
  Reaper& r = reaper();
  std::lock_guard lock(r.mutex);
  std::erase_if(r.children, [](const std::shared_ptr<WriterChild>& child) {
    const pid_t pid = child->pid.load();
    if (pid == 0) return false;
    if (pid < 0) return true;
    const pid_t r = ::waitpid(pid, nullptr, WNOHANG);
    return r == pid || (r < 0 && errno == ECHILD);
  });
}

std::string read_small_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::string text;
  std::getline(in, text, '\0');
  return text;
}

// The writers of this process's image before a restart's exec are its children still: they
// are reaped here once they have ended.
void adopt_earlier_writers() {
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::istringstream children(read_small_file(task.path() / "children"));
    for (pid_t pid = 0; children >> pid;) {
      std::string name = read_small_file("/proc/" + std::to_string(pid) + "/comm");
      if (!name.empty() && name.back() == '\n') name.pop_back();
      if (name != "tessmerel-log") continue;
      auto child = std::make_shared<WriterChild>();
      child->pid = pid;
      reap_later(std::move(child));
    }
  }
}

// Opens the writer's program the first time; its descriptor, or -errno.
int program_fd(WriterProgram& program, const std::filesystem::path& given) {
  std::lock_guard lock(program.mutex);
  if (program.fd >= 0) return program.fd;
  const std::filesystem::path path = given.empty() ? installed_writer() : given;
  program.fd = ::open(path.c_str(), O_PATH | O_CLOEXEC);
  return program.fd >= 0 ? program.fd : -errno;
}

// Starts `program` as the writer, its socket `writer_end` on writer::kSocket, standard input and
// output on /dev/null, no other descriptor of the application's, every signal blocked; its pid,
// or -errno.
pid_t spawn_writer(int program, int writer_end, std::vector<std::string> args) {
  // Copies above the descriptors set up below, so that no action overwrites another's source.
  const int socket_copy = ::fcntl(writer_end, F_DUPFD_CLOEXEC, 10);
  const int program_copy = socket_copy < 0 ? -1 : ::fcntl(program, F_DUPFD_CLOEXEC, 10);
  if (program_copy < 0) {
    const int error = errno;
    if (socket_copy >= 0) ::close(socket_copy);
    return -error;
  }
  constexpr int kProgram = writer::kSocket + 1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawn_file_actions_adddup2(&actions, socket_copy, writer::kSocket);
  posix_spawn_file_actions_adddup2(&actions, program_copy, kProgram);
  posix_spawn_file_actions_addclosefrom_np(&actions, kProgram + 1);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t all;
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attributes, &all);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  const std::string path = "/proc/self/fd/" + std::to_string(kProgram);
  pid_t pid = -1;
  // The application's environment (the end-to-end tests find the writer by it), as it is now.
  const int error = ::posix_spawn(&pid, path.c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  ::close(socket_copy);
  ::close(program_copy);
  return error == 0 ? pid : -error;
}

void tell(int socket, char kind, int error) {
  char message[1 + sizeof error];
  message[0] = kind;
  std::memcpy(message + 1, &error, sizeof error);
  ::send(socket, message, sizeof message, MSG_NOSIGNAL | MSG_DONTWAIT);
}

}  // namespace

std::filesystem::path installed_writer() {
  std::error_code ec;
  const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", ec);
  const std::filesystem::path folder = program.parent_path();
  const std::filesystem::path installed = folder / ".." / "libexec" / "tessmerel-desktop" / "tessmerel-log";
  if (::access(installed.c_str(), X_OK) == 0) return installed.lexically_normal();
  return folder / "tessmerel-log";
}

FileSink::FileSink(Options options)
    : options_(std::move(options)),
      line_cap_(std::max<std::size_t>(1, std::min(options_.max_bytes, writer::kLineCap))),
      clock_(options_.clock ? *options_.clock : runtime::real_clock()),
      program_(std::make_shared<WriterProgram>()) {
  next_try_ = clock_.now();
  try_again();
}

FileSink::~FileSink() {
  std::lock_guard lock(mutex_);
  pump(/*may_start=*/false);
  // The writer writes what it has taken, then ends.
  if (socket_ >= 0) ::close(socket_);
  reap_later(std::move(child_));
}

void FileSink::start_writer() {
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) {
    report(fmt::format("could not start its writer: {}", std::strerror(errno)));
    return;
  }
  // Room for the longest line (the kernel doubles what it is asked for): beyond that, the lines
  // the writer has not taken wait here, bounded.
  const int room = static_cast<int>(line_cap_ + 64);
  ::setsockopt(ends[0], SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
  ::fcntl(ends[0], F_SETFL, O_NONBLOCK);
  socket_ = ends[0];
  state_ = State::waiting;
  sent_ = accounted_ = 0;
  child_ = std::make_shared<WriterChild>();
  // Started on the pool, off the caller's thread: a start waits until the child has exec'd,
  // and the lines logged meanwhile wait in the socket for it. A start that fails is told
  // through the writer's end before it is closed.
  std::vector<std::string> args = {"tessmerel-log", options_.dir.string(), options_.file_name,
                                   std::to_string(options_.max_bytes)};
  runtime::blocking_pool(runtime::Lane::starts)
      .submit([program = program_, given = options_.writer, child = child_, writer_end = ends[1],
               args = std::move(args)] {
        static std::once_flag adopted;
        std::call_once(adopted, adopt_earlier_writers);
        int fd = program_fd(*program, given);
        const pid_t pid = fd >= 0 ? spawn_writer(fd, writer_end, args) : fd;
        if (pid < 0) tell(writer_end, writer::kNotStarted, -pid);
        child->pid = pid > 0 ? pid : -1;
        ::close(writer_end);
        trace::mark("log writer started", pid > 0 ? "" : "failed");
      });
}

void FileSink::try_again() {
  const auto now = clock_.now();
  if (now < next_try_) return;
  next_try_ = now + options_.retry_period;
  if (state_ == State::no_file && send(writer::kReopen, nullptr, 0)) {
    state_ = State::waiting;
    return;
  }
  // No writer runs (or the one that could not open the file has ended meanwhile).
  if (!writer_runs()) start_writer();
}

void FileSink::report(const std::string& what) {
  if (reported_) return;
  reported_ = true;
  std::fprintf(stderr, "could not open the log file in %s: %s\n", options_.dir.c_str(), what.c_str());
}

void FileSink::leave_out(std::uint64_t count, LeftOut why) {
  if (count == 0) return;
  if (gap_.count == 0) gap_.why = why;
  gap_.count += count;
}

void FileSink::sink_it_(const spdlog::details::log_msg& msg) {
  spdlog::memory_buf_t formatted;
  formatter_->format(msg, formatted);
  std::size_t size = formatted.size();
  if (size > line_cap_) {
    // A single line longer than the whole file: keep its start, still ending the line, and
    // cut before a character rather than within it, so that the file stays UTF-8.
    size = line_cap_;
    while (size > 1 && (static_cast<unsigned char>(formatted[size - 1]) & 0xC0) == 0x80) --size;
    formatted[size - 1] = '\n';
  }
  ++given_;
  pump();
  if (sending() && waiting_.empty() && gap_.count == 0 && send(writer::kLine, formatted.data(), size)) {
    ++sent_;
    return;
  }
  wait_here(std::string(formatted.data(), size));
}

void FileSink::wait_here(std::string line) {
  waiting_bytes_ += line.size();
  waiting_.push_back(std::move(line));
  // The newest of about the file's size wait; the oldest of them give way.
  while (waiting_bytes_ > options_.max_bytes && waiting_.size() > 1) {
    waiting_bytes_ -= waiting_.front().size();
    waiting_.pop_front();
    leave_out(1, LeftOut::late);
  }
}

void FileSink::flush_() { pump(); }

void FileSink::pump(bool may_start) {
  reap_ended_writers();
  if (writer_runs()) read_answers();
  if (may_start && !sending()) try_again();
  if (!sending()) return;
  if (gap_.count > 0) {
    char gap[writer::kGapBytes];
    writer::encode_gap(gap_, gap);
    if (!send(writer::kGap, gap, sizeof gap)) return;
    sent_ += gap_.count;
    gap_ = {};
  }
  while (!waiting_.empty()) {
    const std::string& line = waiting_.front();
    if (!send(writer::kLine, line.data(), line.size())) return;
    ++sent_;
    waiting_bytes_ -= line.size();
    waiting_.pop_front();
  }
}

void FileSink::read_answers() {
  char message[32];
  // A writer that ended with lines unread leaves an error (ECONNRESET) that is told once,
  // before what it said last: read on past it, to that and to the end.
  int errors = 0;
  while (socket_ >= 0) {
    const ssize_t n = ::recv(socket_, message, sizeof message, MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;
      if (++errors < 3) continue;
      writer_ended("its writer cannot be reached");
      return;
    }
    if (n == 0) {
      writer_ended("its writer ended");
      return;
    }
    int error = 0;
    if (n >= static_cast<ssize_t>(1 + sizeof error)) std::memcpy(&error, message + 1, sizeof error);
    switch (message[0]) {
      case writer::kOpened:
        if (state_ == State::waiting) state_ = State::open;
        reported_ = false;
        break;
      case writer::kFailed:
        report(fmt::format("cannot open {}: {}", (options_.dir / options_.file_name).string(), std::strerror(error)));
        state_ = State::no_file;
        next_try_ = clock_.now() + options_.retry_period;
        break;
      case writer::kNotStarted:
        report(fmt::format("could not start its writer: {}", std::strerror(error)));
        break;
      case writer::kAccounted:
        if (n >= static_cast<ssize_t>(1 + sizeof(std::uint64_t))) {
          std::uint64_t accounted = 0;
          std::memcpy(&accounted, message + 1, sizeof accounted);
          accounted_ = std::max(accounted_, accounted);
        }
        break;
      default:
        break;
    }
  }
}

bool FileSink::send(char kind, const char* data, std::size_t size) {
  if (socket_ < 0) return false;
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
    writer_ended("its writer cannot be reached");
    return false;
  }
}

// The lines sent to a writer that ended and not accounted for by it are left out; it is
// started again when that is due.
void FileSink::writer_ended(const char* why) {
  if (socket_ < 0) return;
  ::close(socket_);
  socket_ = -1;
  reap_later(std::move(child_));
  if (state_ == State::waiting) report(why);
  leave_out(sent_ - std::min(sent_, accounted_), LeftOut::writer_ended);
  accounted_before_ += std::min(sent_, accounted_);
  sent_ = accounted_ = 0;
  state_ = State::waiting;  // (of the next writer)
}

bool FileSink::flush_within(std::chrono::milliseconds limit, bool written) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::uint64_t target = 0;
  for (bool first = true;; first = false) {
    int socket = -1;
    bool something_to_send = false;
    {
      std::lock_guard lock(mutex_);
      pump();
      if (first) target = given_;
      if (writer_runs() && state_ == State::no_file) return true;
      if (!writer_runs()) {
        // Nothing goes on until a writer may be started again.
        if (clock_.now() + (deadline - std::chrono::steady_clock::now()) < next_try_) return false;
      } else if (written ? state_ == State::open && accounted_before_ + accounted_ >= target
                         : waiting_.empty() && gap_.count == 0 && child_ && child_->pid.load() != 0) {
        // (Handed over: the writer's start is done too, so that the lines do not wait in its
        // socket for a start that an exit would never let happen.)
        return true;
      }
      socket = socket_;
      something_to_send = !waiting_.empty() || gap_.count > 0;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    // Until the writer answers or takes more, looking again at least every 100 ms.
    const auto rest = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    pollfd ready{socket, static_cast<short>(POLLIN | (something_to_send ? POLLOUT : 0)), 0};
    ::poll(&ready, socket >= 0 ? 1 : 0, static_cast<int>(std::min<std::int64_t>(rest, 100)));
  }
}

}  // namespace tessmerel::log::detail
