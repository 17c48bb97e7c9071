#include "platform/services/single_instance.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <cstring>
#include <map>
#include <span>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fmt/format.h>
#include <glib-unix.h>
#include <glib.h>
#include <nlohmann/json.hpp>

#include "config/paths.h"
#include "json/generic.h"
#include "platform/services/descriptors.h"
#include "platform/services/log.h"
#include "platform/services/log_limit.h"

namespace tessmerel::platform {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kLogTarget = "tessmerel_desktop::single_instance";
constexpr std::uint32_t kLargestMessage = 1u << 20;

std::string errno_text(int err) { return std::strerror(err); }

// A folder only this user can reach, never through a symlink.
Status check_private_dir(const fs::path& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0)
    return fail("The folder " + dir.string() + " cannot be used: " + errno_text(errno) + ".");
  if (S_ISLNK(st.st_mode)) return fail("The folder " + dir.string() + " is a symbolic link; refusing to use it.");
  if (!S_ISDIR(st.st_mode)) return fail(dir.string() + " is not a folder.");
  if (st.st_uid != ::geteuid()) return fail("The folder " + dir.string() + " belongs to another user.");
  if ((st.st_mode & 077) != 0) return fail("The folder " + dir.string() + " is open to other users (mode must be 0700).");
  return ok();
}

bool fill_address(const fs::path& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  const std::string s = path.string();
  if (s.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, s.c_str(), s.size() + 1);
  return true;
}

bool peer_is_us(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  return cred.uid == ::geteuid();
}

std::string frame(const nlohmann::json& body) {
  const std::string text = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  const auto n = static_cast<std::uint32_t>(text.size());
  std::string out;
  out.push_back(static_cast<char>((n >> 24) & 0xff));
  out.push_back(static_cast<char>((n >> 16) & 0xff));
  out.push_back(static_cast<char>((n >> 8) & 0xff));
  out.push_back(static_cast<char>(n & 0xff));
  return out + text;
}

// A complete frame's body at the start of `buf`, or none yet; an error for a bad length.
Result<std::optional<std::string>> take_frame(std::string& buf) {
  if (buf.size() < 4) return std::optional<std::string>{};
  const auto* b = reinterpret_cast<const unsigned char*>(buf.data());
  const std::uint32_t n = (std::uint32_t(b[0]) << 24) | (std::uint32_t(b[1]) << 16) | (std::uint32_t(b[2]) << 8) | b[3];
  if (n > kLargestMessage) return fail("message too large");
  if (buf.size() < 4 + std::size_t(n)) return std::optional<std::string>{};
  std::string body = buf.substr(4, n);
  buf.erase(0, 4 + std::size_t(n));
  return std::optional<std::string>{std::move(body)};
}

bool send_all(int fd, const std::string& data, Clock::time_point deadline) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n >= 0) {
      done += std::size_t(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, POLLOUT, 0};
    ::poll(&p, 1, int(left));
  }
  return true;
}

class Placeholder final : public SingleInstance {
 public:
  explicit Placeholder(fs::path socket) : socket_(std::move(socket)) {}
  bool is_primary() const override { return false; }
  fs::path socket_path() const override { return socket_; }
  void set_callback(SecondInstanceCallback) override {}

 private:
  fs::path socket_;
};

// What the acceptor thread shares with the main context: hand-overs accepted and not yet
// delivered, and the callback that takes them.
struct Pending {
  std::mutex mutex;
  std::vector<std::pair<std::vector<std::string>, std::string>> queue;
  SecondInstanceCallback callback;  // used on the main context only
  bool quitting = false;
};

// Runs on the main context: hands every accepted hand-over to the callback, in order.
void deliver_pending(const std::shared_ptr<Pending>& pending) {
  // Without a callback yet the hand-overs wait for the one set_callback() brings.
  while (pending->callback) {
    std::pair<std::vector<std::string>, std::string> next;
    {
      std::lock_guard lock(pending->mutex);
      if (pending->queue.empty()) return;
      next = std::move(pending->queue.front());
      pending->queue.erase(pending->queue.begin());
    }
    try {
      pending->callback(std::move(next.first), std::move(next.second));
    } catch (const std::exception& e) {
      log::target(kLogTarget).error("the second-launch callback failed: {}", e.what());
    }
  }
}

// The running instance. Hand-overs are accepted on a thread of its own, so a second launch
// is answered while the main loop has not started yet (a slow setup) or is busy; the links
// are delivered to the callback on the main context once its loop runs. Once the instance
// is quitting, hand-overs are turned away so that the second launch waits and starts anew.
class Primary final : public SingleInstance {
 public:
  Primary(int lock_fd, int listen_fd, fs::path socket, SecondInstanceCallback cb, GMainContext* ctx)
      : lock_fd_(lock_fd), listen_fd_(listen_fd), socket_(std::move(socket)), pending_(std::make_shared<Pending>()) {
    context_ = g_main_context_ref(ctx ? ctx : g_main_context_default());
    pending_->callback = std::move(cb);
    struct stat st {};
    if (::stat(socket_.c_str(), &st) == 0) {
      dev_ = st.st_dev;
      ino_ = st.st_ino;
    }
    if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) wake_[0] = wake_[1] = -1;
    acceptor_ = std::thread([this] { accept_loop(); });
  }

  ~Primary() override {
    stop_ = true;
    if (wake_[1] >= 0) (void)!::write(wake_[1], "x", 1);
    if (acceptor_.joinable()) acceptor_.join();
    for (int fd : wake_)
      if (fd >= 0) ::close(fd);
    ::close(listen_fd_);
    // Remove the socket only when it is still the one we made, then give up the claim.
    struct stat st {};
    if (::lstat(socket_.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_) ::unlink(socket_.c_str());
    ::close(lock_fd_);
    g_main_context_unref(context_);
  }

  bool is_primary() const override { return true; }
  fs::path socket_path() const override { return socket_; }
  void set_callback(SecondInstanceCallback cb) override {
    pending_->callback = std::move(cb);
    schedule_delivery();
  }
  void begin_quit() override {
    std::size_t undelivered = 0;
    {
      std::lock_guard lock(pending_->mutex);
      pending_->quitting = true;
      undelivered = pending_->queue.size();
    }
    if (undelivered > 0)
      log::target(kLogTarget).warn("quitting with {} hand-over(s) of second launches not yet followed", undelivered);
  }

 private:
  // A second launch being read: what it sent so far, and until when it may take.
  struct Client {
    int fd;
    std::string buffer;
    Clock::time_point deadline;
  };

  // Serves every connected second launch side by side: one that sends nothing holds up no
  // other, each has its own deadline, and only a few are held at once (see make_room).
  void accept_loop() {
    std::vector<pollfd> watched;
    while (!stop_) {
      const auto now = Clock::now();
      drop_late_clients(now);
      const bool accepting = now >= accept_after_;
      watched.clear();
      if (wake_[0] >= 0) watched.push_back({wake_[0], POLLIN, 0});
      const std::size_t listen_at = watched.size();
      if (accepting) watched.push_back({listen_fd_, POLLIN, 0});
      for (const auto& c : clients_) watched.push_back({c.fd, POLLIN, 0});
      if (::poll(watched.data(), watched.size(), poll_timeout(now, accepting)) < 0 && errno != EINTR) break;
      if (stop_) break;
      // The clients watched (the last ones); those accepted below are read next round.
      read_ready_clients(std::span(watched).last(clients_.size()));
      // Only when a launch waits in the queue: the room left is counted before each accept.
      if (accepting && watched[listen_at].revents != 0) accept_waiting();
    }
    while (!clients_.empty()) close_client(0);
  }

  // Until the nearest client deadline or the end of a pause in accepting; without a wake
  // pipe, short rounds so that the end of the instance is seen.
  int poll_timeout(Clock::time_point now, bool accepting) const {
    std::optional<Clock::time_point> until;
    auto sooner = [&until](Clock::time_point t) { until = until ? std::min(*until, t) : t; };
    if (!accepting) sooner(accept_after_);
    for (const auto& c : clients_) sooner(c.deadline);
    if (wake_[0] < 0) sooner(now + std::chrono::milliseconds(200));
    if (!until) return -1;
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(*until - now).count();
    return int(std::clamp<std::int64_t>(ms, 0, 60'000));
  }

  void accept_waiting() {
    // (Launches that keep coming keep this loop going: the end of the instance is looked at too.)
    while (!stop_) {
      // The descriptors the web engine needs come first: a connection is taken only while
      // enough are left beside it. Until then it waits in the socket's queue.
      if (!descriptors_to_spare(kEngineReserve)) return pause_accepting("too few file descriptors are left");
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd >= 0) {
        if (!peer_is_us(fd)) {
          refused("another user", "refused a hand-over from another user");
          ::close(fd);
          continue;
        }
        clients_.push_back(Client{fd, {}, Clock::now() + kClientLimit});
        if (clients_.size() > kMostClients) make_room();
        continue;
      }
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;
      // No descriptor to be had (the process's limit or the system's) or no memory: the
      // launch waits in the socket's queue.
      return pause_accepting(errno_text(errno));
    }
  }

  // The socket stays readable while a launch waits in its queue, so accepting again at once
  // would go round at full speed: a pause instead.
  void pause_accepting(const std::string& why) {
    refused("pause", "could not take a second launch’s hand-over for now: " + why);
    accept_after_ = Clock::now() + kAcceptPause;
  }

  // More are connected than are held at once: what has arrived is read first (a launch that
  // sent its message is served, not dropped), then the oldest that has sent nothing goes (the
  // oldest of all when every one is part way through its message).
  void make_room() {
    std::vector<pollfd> watched;
    for (const auto& c : clients_) watched.push_back({c.fd, POLLIN, 0});
    if (::poll(watched.data(), watched.size(), 0) > 0) read_ready_clients(watched);
    if (clients_.size() <= kMostClients) return;
    auto idle = std::find_if(clients_.begin(), clients_.end(), [](const Client& c) { return c.buffer.empty(); });
    if (idle == clients_.end()) idle = clients_.begin();
    refused("too many", fmt::format("ignored a hand-over from a second launch: more than {} were connected at once",
                                    kMostClients));
    close_client(std::size_t(idle - clients_.begin()));
  }

  // Reads each of the clients `watched` that poll found with something to read (or closed).
  void read_ready_clients(std::span<const pollfd> watched) {
    for (const pollfd& p : watched)
      if (p.revents != 0) read_client(p.fd);
  }

  // A line about a hand-over turned away: anyone of this user can connect as often as they
  // like, so one line a second per kind, with the count of those left out.
  void refused(std::string_view kind, const std::string& line) {
    if (auto left_out = refusals_.admit(kind))
      log::target(kLogTarget).warn("{}{}", line, log::RateLimit::left_out_note(*left_out));
  }

  void drop_late_clients(Clock::time_point now) {
    for (std::size_t i = 0; i < clients_.size();) {
      if (clients_[i].deadline > now) {
        ++i;
        continue;
      }
      refused("late", "ignored a hand-over from a second launch: the message did not arrive in time");
      close_client(i);
    }
  }

  void close_client(std::size_t i) {
    ::close(clients_[i].fd);
    clients_.erase(clients_.begin() + std::ptrdiff_t(i));
  }

  // Takes what the client sent; once its message is whole (or cannot be), answers it and lets
  // it go.
  void read_client(int fd) {
    auto it = std::find_if(clients_.begin(), clients_.end(), [fd](const Client& c) { return c.fd == fd; });
    if (it == clients_.end()) return;
    char chunk[4096];
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) return;
    std::string why = "connection closed before the message was complete";
    if (n > 0) {
      it->buffer.append(chunk, std::size_t(n));
      auto body = take_frame(it->buffer);
      if (body && !*body) return;
      if (body) {
        why.clear();
        serve_message(fd, **body);
      } else {
        why = body.error();
      }
    }
    if (!why.empty()) refused(why, "ignored a hand-over from a second launch: " + why);
    close_client(std::size_t(it - clients_.begin()));
  }

  void serve_message(int fd, const std::string& body) {
    std::vector<std::string> args;
    std::string cwd;
    auto msg = json::parse_generic(body);
    bool well_formed = msg && msg->is_object() && msg->contains("args") && (*msg)["args"].is_array();
    if (well_formed) {
      for (const auto& a : (*msg)["args"]) {
        if (!a.is_string()) well_formed = false;
        else args.push_back(a.get<std::string>());
      }
      if (msg->contains("cwd") && (*msg)["cwd"].is_string()) cwd = (*msg)["cwd"].get<std::string>();
    }
    if (!well_formed) {
      send_all(fd, frame({{"ok", false}, {"error", "malformed hand-over"}}), Clock::now() + std::chrono::milliseconds(200));
      refused("malformed", "ignored a hand-over from a second launch: malformed hand-over");
      return;
    }
    {
      std::lock_guard lock(pending_->mutex);
      if (pending_->quitting) {
        send_all(fd, frame({{"ok", false}, {"quitting", true}}), Clock::now() + std::chrono::milliseconds(500));
        return;
      }
      // Answered before it is queued (a few bytes into an empty buffer: the send does not
      // wait): a second launch that gave up waiting, while this instance was held up, has
      // reported that the hand-over failed, and its links must not be followed behind its back.
      if (!send_all(fd, frame({{"ok", true}}), Clock::now() + std::chrono::milliseconds(500))) {
        refused("gone", "ignored a hand-over from a second launch: it had gone before it was answered");
        return;
      }
      pending_->queue.emplace_back(std::move(args), std::move(cwd));
    }
    schedule_delivery();
  }

  // An idle source on the main context (never g_main_context_invoke, which would run the
  // callback right here on the acceptor thread while no loop owns the context).
  void schedule_delivery() {
    GSource* source = g_idle_source_new();
    g_source_set_callback(
        source,
        +[](gpointer data) -> gboolean {
          deliver_pending(*static_cast<std::shared_ptr<Pending>*>(data));
          return G_SOURCE_REMOVE;
        },
        new std::shared_ptr<Pending>(pending_),
        +[](gpointer data) { delete static_cast<std::shared_ptr<Pending>*>(data); });
    g_source_attach(source, context_);
    g_source_unref(source);
  }

  static constexpr auto kClientLimit = std::chrono::seconds(2);
  static constexpr auto kAcceptPause = std::chrono::milliseconds(100);
  // A second launch sends its message as soon as it is connected: a few at once are plenty.
  static constexpr std::size_t kMostClients = 4;

  int lock_fd_;
  int listen_fd_;
  fs::path socket_;
  std::shared_ptr<Pending> pending_;
  GMainContext* context_ = nullptr;
  int wake_[2] = {-1, -1};
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  // The acceptor thread's own.
  std::vector<Client> clients_;
  Clock::time_point accept_after_{};
  log::RateLimit refusals_;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
};

Result<int> open_lock_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail("Could not open the lock file " + path.string() + ": " + errno_text(errno) + ".");
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    ::close(fd);
    return fail("The lock file " + path.string() + " is not a file of this user; refusing to use it.");
  }
  // Ours, in a private folder: looser bits are only tightened.
  if ((st.st_mode & 077) != 0) ::fchmod(fd, 0600);
  return fd;
}

Result<int> listen_on(const fs::path& path) {
  sockaddr_un addr{};
  if (!fill_address(path, addr)) return fail("The socket path " + path.string() + " is too long.");
  // The claim is ours: whatever is at the path is left over from an instance that ended.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    return fail("Could not remove the stale socket " + path.string() + ": " + errno_text(errno) + ".");
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return fail("Could not create a socket: " + errno_text(errno) + ".");
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::chmod(path.c_str(), 0600) != 0 ||
      ::listen(fd, 16) != 0) {
    const int err = errno;
    ::close(fd);
    return fail("Could not listen on " + path.string() + ": " + errno_text(err) + ".");
  }
  return fd;
}

enum class Hand { Delivered, NotYet, Refused, Quitting };

// One attempt to hand the message to the instance listening at `path`.
Hand try_forward(const fs::path& path, const std::string& message, Clock::time_point deadline, std::string& why) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return Hand::NotYet;
  if (!S_ISSOCK(st.st_mode) || st.st_uid != ::geteuid()) {
    why = "the socket " + path.string() + " is not a socket of this user";
    return Hand::Refused;
  }
  sockaddr_un addr{};
  fill_address(path, addr);
  // Non-blocking, so that no step waits past the deadline: a connect to an instance whose
  // queue of waiting launches is full fails at once (and is tried again), and a send or a
  // read that cannot go on waits in poll.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Hand::NotYet;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return Hand::NotYet;
  }
  if (!peer_is_us(fd)) {
    ::close(fd);
    why = "the running instance belongs to another user";
    return Hand::Refused;
  }
  if (!send_all(fd, message, deadline)) {
    ::close(fd);
    return Hand::NotYet;
  }
  std::string reply;
  char chunk[512];
  for (;;) {
    auto body = take_frame(reply);
    if (body && *body) {
      ::close(fd);
      auto answer = json::parse_generic(**body);
      // Only a true counts: an answer of another shape is a refusal, never an exception.
      auto says = [&answer](const char* key) {
        if (!answer || !answer->is_object()) return false;
        auto it = answer->find(key);
        return it != answer->end() && it->is_boolean() && it->get<bool>();
      };
      if (says("ok")) return Hand::Delivered;
      if (says("quitting")) return Hand::Quitting;
      why = "the running instance refused the hand-over";
      return Hand::Refused;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, int(left)) <= 0) continue;
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n <= 0) break;
    reply.append(chunk, std::size_t(n));
  }
  ::close(fd);
  why = "the running instance did not confirm the hand-over";
  return Hand::Refused;
}

}  // namespace

Result<fs::path> default_runtime_dir(const std::string& identifier) {
  if (const char* xdg = std::getenv("XDG_RUNTIME_DIR"); xdg && *xdg == '/') {
    auto st = check_private_dir(xdg);
    if (st) return fs::path(xdg);
    log::target(kLogTarget).warn("not using XDG_RUNTIME_DIR: {}", st.error());
  }
  // A private folder of our own: under /tmp, else (someone else took that name) under the
  // local data folder.
  std::vector<fs::path> candidates{fs::temp_directory_path() / (identifier + "-" + std::to_string(::geteuid()))};
  candidates.push_back(config::local_data_dir() / "run");
  std::string why;
  for (const auto& dir : candidates) {
    std::error_code ec;
    fs::create_directories(dir.parent_path(), ec);
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
      why = "Could not create " + dir.string() + ": " + errno_text(errno) + ".";
      continue;
    }
    auto st = check_private_dir(dir);
    if (st) return dir;
    why = st.error();
    log::target(kLogTarget).warn("not using {}: {}", dir.string(), why);
  }
  return fail(why);
}

Result<ClaimResult> claim_single_instance(SingleInstanceOptions options, const std::vector<std::string>& args,
                                          const std::string& cwd) {
  fs::path dir = options.runtime_dir;
  if (dir.empty()) {
    auto d = default_runtime_dir(options.identifier);
    if (!d) return fail(d.error());
    dir = *d;
  } else if (auto st = check_private_dir(dir); !st) {
    return fail(st.error());
  }
  const fs::path lock_path = dir / (options.identifier + ".lock");
  const fs::path socket_path = dir / (options.identifier + ".sock");
  sockaddr_un probe{};
  if (!fill_address(socket_path, probe)) return fail("The socket path " + socket_path.string() + " is too long.");

  auto lock = open_lock_file(lock_path);
  if (!lock) return fail(lock.error());
  const int lock_fd = *lock;

  const std::string message = frame({{"args", args}, {"cwd", cwd}});
  auto deadline = Clock::now() + std::chrono::milliseconds(options.forward_timeout_ms);
  bool waited_for_quit = false;
  std::string why;
  for (;;) {
    if (::flock(lock_fd, LOCK_EX | LOCK_NB) == 0) {
      auto fd = listen_on(socket_path);
      if (!fd) {
        ::close(lock_fd);
        return fail(fd.error());
      }
      ClaimResult r;
      r.outcome = ClaimOutcome::Primary;
      r.instance = std::make_unique<Primary>(lock_fd, *fd, socket_path, std::move(options.on_second_instance),
                                             options.context);
      return r;
    }
    if (errno != EWOULDBLOCK && errno != EINTR) {
      const int err = errno;
      ::close(lock_fd);
      return fail("Could not lock " + lock_path.string() + ": " + errno_text(err) + ".");
    }
    // Another instance holds the claim: hand our arguments over. Its socket may not be
    // listening yet when it has only just started, so try again until the deadline; if it
    // ends meanwhile, the lock becomes free and this process takes over. Arguments longer than
    // the instance takes get a clear error at once, not tries it keeps cutting short.
    if (message.size() - 4 > kLargestMessage) {
      why = "the arguments are longer than a hand-over may be (1 MiB)";
      break;
    }
    const Hand h = try_forward(socket_path, message, deadline, why);
    if (h == Hand::Delivered) {
      ::close(lock_fd);
      ClaimResult r;
      r.outcome = ClaimOutcome::Forwarded;
      r.instance = std::make_unique<Placeholder>(socket_path);
      return r;
    }
    if (h == Hand::Quitting) {
      // The running instance is on its way out (its quit sequence may wait for the tool):
      // wait for it to end, then take the claim and start as the first instance.
      if (!waited_for_quit) deadline = Clock::now() + std::chrono::milliseconds(options.quit_wait_ms);
      waited_for_quit = true;
    } else if ((h == Hand::Refused && !waited_for_quit) || Clock::now() >= deadline) {
      // (While a quitting instance goes, a try that gets no answer is tried again.)
      break;
    }
    if (Clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::close(lock_fd);
  // Once the instance said it was quitting, that is the story, however the last try ended.
  if (waited_for_quit) why = "it was quitting and did not end in time";
  if (why.empty()) why = "it did not answer in time";
  return fail("Another instance of Tessmerel is running, but the hand-over to it failed: " + why + ".");
}

}  // namespace tessmerel::platform
