#include "platform/log_writer/writer.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

namespace tessmerel::log::writer {

// How often the path is looked at whatever the watch says.
constexpr auto kLookPeriod = std::chrono::seconds(1);

void encode_gap(const Gap& gap, char (&out)[kGapBytes]) {
  std::memcpy(out, &gap.count, sizeof gap.count);
  out[8] = static_cast<char>(gap.why);
}

Gap decode_gap(std::string_view bytes) {
  Gap gap;
  if (bytes.size() < kGapBytes) return gap;
  std::memcpy(&gap.count, bytes.data(), sizeof gap.count);
  const auto why = static_cast<std::uint8_t>(bytes[8]);
  gap.why = why <= static_cast<std::uint8_t>(LeftOut::not_opened) ? static_cast<LeftOut>(why) : LeftOut::late;
  return gap;
}

LogFile::LogFile(std::filesystem::path dir, const std::string& file_name, std::size_t max_bytes, WriteCall write)
    : dir_(std::move(dir)), path_(dir_ / file_name), max_bytes_(max_bytes), write_(write ? write : ::write) {}

LogFile::~LogFile() {
  if (fd_ >= 0) ::close(fd_);
  if (watch_ >= 0) ::close(watch_);
}

int LogFile::open_file(bool anew) {
  return ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOCTTY | (anew ? O_TRUNC : 0), 0666);
}

int LogFile::open() {
  if (fd_ >= 0) return 0;
  std::error_code ignored;
  std::filesystem::create_directories(dir_, ignored);  // a failure shows in the opening
  fd_ = open_file(false);
  if (fd_ < 0) return open_error_ = errno;
  const off_t end = ::lseek(fd_, 0, SEEK_END);
  size_ = end > 0 ? static_cast<std::size_t>(end) : 0;
  cut_ = false;
  told_.clear();
  if (size_ >= max_bytes_) {
    ::close(fd_);
    fd_ = open_file(true);
    if (fd_ < 0) return open_error_ = errno;
    size_ = 0;
  } else {
    // A record of an earlier run cut short by a full disk.
    cut_ = ends_inside_a_record();
  }
  watch_open_file();
  return 0;
}

// Watches the file just opened (through its descriptor, so that it is the very file open) and
// its folder, afresh. Without a watch, the path is looked at before each line.
void LogFile::watch_open_file() {
  if (watch_ >= 0) ::close(watch_);
  watch_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (watch_ < 0) return;
  const std::string open_one = "/proc/self/fd/" + std::to_string(fd_);
  if (::inotify_add_watch(watch_, open_one.c_str(), IN_ATTRIB | IN_MOVE_SELF | IN_DELETE_SELF) < 0 ||
      ::inotify_add_watch(watch_, dir_.c_str(), IN_MOVE_SELF | IN_DELETE_SELF) < 0) {
    ::close(watch_);
    watch_ = -1;
  }
  look_ = true;  // once, for a change made before the watch was set
}

// Whether the path is to be looked at before this line: the watch told of a change (each event
// is taken as one: a removal shows as a change of the file's links), a write failed, or the
// last look is a while ago.
bool LogFile::path_may_have_changed() {
  bool changed = look_ || watch_ < 0;
  alignas(inotify_event) char events[1024];
  while (watch_ >= 0 && ::read(watch_, events, sizeof events) > 0) changed = true;
  const auto now = std::chrono::steady_clock::now();
  if (now >= next_look_) changed = true;
  if (changed) {
    look_ = false;
    next_look_ = now + kLookPeriod;
  }
  return changed;
}

bool LogFile::ends_inside_a_record() const {
  if (size_ == 0) return false;
  const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return false;
  char last = '\n';
  const bool read = ::pread(fd, &last, 1, static_cast<off_t>(size_ - 1)) == 1;
  ::close(fd);
  return read && last != '\n';
}

// Whether the open file is still the one at its path: not removed (with its folder, say) nor
// moved away. A path that cannot be looked at for another reason is taken as unchanged.
bool LogFile::still_at_path() const {
  struct stat open_one{}, at_path{};
  if (::fstat(fd_, &open_one) != 0) return true;
  if (open_one.st_nlink == 0) return false;
  if (::stat(path_.c_str(), &at_path) != 0) return errno != ENOENT && errno != ENOTDIR;
  return open_one.st_dev == at_path.st_dev && open_one.st_ino == at_path.st_ino;
}

bool LogFile::write_all(std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = write_(fd_, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      write_error_ = n < 0 ? errno : ENOSPC;
      look_ = true;  // a file removed on another machine fails so (ESTALE)
      return false;
    }
    size_ += static_cast<std::size_t>(n);
    cut_ = data[static_cast<std::size_t>(n) - 1] != '\n';
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Begins the file anew for a piece of `next` bytes, keeping the line of lines left out that the
// old file held when it fits beside the piece. False when the file is lost.
bool LogFile::start_over(std::size_t next) {
  ::close(fd_);
  fd_ = open_file(true);
  if (fd_ < 0) {
    open_error_ = errno;
    return false;
  }
  size_ = 0;
  cut_ = false;
  watch_open_file();
  const std::string kept = std::move(told_);
  told_.clear();
  if (!kept.empty() && kept.size() + next <= max_bytes_) write_all(kept);
  return true;
}

LogFile::Put LogFile::put(std::string_view piece) {
  // A record cut short is ended first, unless the file begins anew.
  if (size_ + (cut_ ? 1 : 0) + piece.size() > max_bytes_ && !start_over(piece.size())) return Put::file_lost;
  if (cut_ && !write_all("\n")) return Put::not_written;
  return write_all(piece) ? Put::written : Put::not_written;
}

void LogFile::leave_out(LeftOut why, int error) {
  if (gap_.count == 0) {
    gap_.why = why;
    gap_error_ = error;
  }
  ++gap_.count;
}

void LogFile::add_gap(const Gap& gap) {
  if (gap.count == 0) return;
  if (gap_.count == 0) {
    gap_.why = gap.why;
    gap_error_ = 0;
  }
  gap_.count += gap.count;
}

int LogFile::take(std::string_view line) {
  if (fd_ >= 0 && path_may_have_changed() && !still_at_path()) {
    ::close(fd_);
    fd_ = -1;
    if (const int error = open()) {
      leave_out(LeftOut::not_opened, error);
      return error;
    }
  }
  if (fd_ < 0) {
    leave_out(LeftOut::not_opened, open_error_);
    return 0;
  }
  auto failed = [&](Put put) {
    const bool lost = put == Put::file_lost;
    if (lost) {
      fd_ = -1;
      leave_out(LeftOut::not_opened, open_error_);
    } else {
      leave_out(LeftOut::not_written, write_error_);
    }
    return lost ? open_error_ : 0;
  };
  if (gap_.count > 0) {
    Stamp now;
    const std::string told =
        left_out_line(stamp_of(line, now), gap_.count, gap_.why, gap_error_ ? std::strerror(gap_error_) : "");
    if (const Put put = this->put(told); put != Put::written) return failed(put);
    accounted_ += gap_.count;
    gap_ = {};
    told_ = told;
  }
  if (const Put put = this->put(line); put != Put::written) return failed(put);
  ++accounted_;
  return 0;
}

namespace {

// Says what happened to the file (kOpened, kFailed): rare, and waited for.
void answer(int socket, char kind, const void* data = nullptr, std::size_t size = 0) {
  char message[16];
  message[0] = kind;
  if (size > sizeof message - 1) size = sizeof message - 1;
  if (size > 0) std::memcpy(message + 1, data, size);
  while (::send(socket, message, 1 + size, MSG_NOSIGNAL) < 0 && errno == EINTR) {
  }
}

void answer_open(int socket, int error) {
  if (error)
    answer(socket, kFailed, &error, sizeof error);
  else
    answer(socket, kOpened);
}

// Says how many lines the file accounts for, without waiting: false when the application's
// side holds too many answers it has not read yet (the count is said again once it has). Said
// once the writer has taken all that came, not at each line: the application needs it only to
// know which lines a writer that ended took with it, and when a flush is done.
bool tell_accounted(int socket, std::uint64_t accounted) {
  char message[1 + sizeof accounted];
  message[0] = kAccounted;
  std::memcpy(message + 1, &accounted, sizeof accounted);
  for (;;) {
    if (::send(socket, message, sizeof message, MSG_NOSIGNAL | MSG_DONTWAIT) >= 0) return true;
    if (errno != EINTR) return errno != EAGAIN && errno != EWOULDBLOCK;
  }
}

}  // namespace

int run(int socket, LogFile& file) {
  answer_open(socket, file.open());
  std::vector<char> buffer(kLineCap + 64);
  std::uint64_t told = 0;
  bool owed = false;  // a count not said yet
  for (;;) {
    const ssize_t n = ::recv(socket, buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // All that came is taken: the count is said once for it all, then more is waited for.
      if (file.accounted() != told) {
        told = file.accounted();
        owed = true;
      }
      if (owed) owed = !tell_accounted(socket, told);
      pollfd ready{socket, static_cast<short>(POLLIN | (owed ? POLLOUT : 0)), 0};
      if (::poll(&ready, 1, -1) < 0 && errno != EINTR) return 1;
      continue;
    }
    if (n <= 0) return 0;  // the application closed its end (or is gone): all it gave is written
    const std::string_view body(buffer.data() + 1, static_cast<std::size_t>(n - 1));
    switch (buffer[0]) {
      case kLine:
        if (const int error = file.take(body)) answer(socket, kFailed, &error, sizeof error);
        break;
      case kGap:
        file.add_gap(decode_gap(body));
        break;
      case kReopen:
        answer_open(socket, file.open());
        break;
      default:
        break;
    }
  }
}

}  // namespace tessmerel::log::writer
