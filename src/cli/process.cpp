#include "cli/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <set>

#include <poll.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/blocking.h"
#include "runtime/cancel.h"
#include "runtime/race.h"
#include "runtime/scope_exit.h"
#include "runtime/timeout.h"

extern char** environ;

namespace tessmerel::cli {

namespace asio = boost::asio;

void ignore_sigpipe() {
  struct sigaction sa {};
  sa.sa_handler = SIG_IGN;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGPIPE, &sa, nullptr);
}

namespace {

std::error_code last_error() { return {errno, std::system_category()}; }

bool is_executable_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::int32_t decode_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// Owns a raw descriptor until it is handed to Asio or closed.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd = std::exchange(o.fd, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  int release() { return std::exchange(fd, -1); }
};

struct PipePair {
  Fd read, write;
};

Result<PipePair, std::error_code> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Err{last_error()};
  return PipePair{Fd(fds[0]), Fd(fds[1])};
}

// What the child needs between clone and exec, all prepared before the clone: after it only
// async-signal-safe calls are made.
struct ChildSetup {
  const char* exe = nullptr;
  char** argv = nullptr;
  char** envp = nullptr;
  const char* cwd = nullptr;
  int fds[3] = {-1, -1, -1};  // become standard input, output and error
};

// The child runs on a small borrowed stack inside the application's memory: no sanitizer code
// may run in it (it would act on the parent's shadow state).
#define TM_CHILD_CODE __attribute__((no_sanitize("address", "undefined")))

[[noreturn]] TM_CHILD_CODE void child_fail(int report_fd, int error) {
  (void)!::write(report_fd, &error, sizeof error);
  ::_exit(127);
}

// In the child: ends with the application (SIGKILL when the thread that started it ends:
// every spawn happens on the runtime's workers or the main thread, which live as long as the
// application), default signal dispositions, an empty signal mask, the three standard
// descriptors and nothing above them, then exec. A failure is reported through `report_fd`.
//
// The child shares the application's memory until its exec (see `start_child`), so it touches
// nothing but its own stack and the prepared setup, and no handler of the application may run
// in it: it starts with every signal blocked and sets every caught signal back to its default
// before unblocking.
[[noreturn]] TM_CHILD_CODE void run_child(const ChildSetup& s, pid_t parent, int report_fd) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  // The application may have ended before the line above: then nobody would send the signal.
  if (::getppid() != parent) ::_exit(127);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction old {};
    if (sig == SIGKILL || sig == SIGSTOP || ::sigaction(sig, nullptr, &old) != 0) continue;
    const bool caught = (old.sa_flags & SA_SIGINFO) != 0 || (old.sa_handler != SIG_DFL && old.sa_handler != SIG_IGN);
    if (caught) ::sigaction(sig, &dfl, nullptr);
  }
  // Ignored ones the application needs ignored, a program started from it does not.
  for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD}) ::sigaction(sig, &dfl, nullptr);
  sigset_t empty;
  sigemptyset(&empty);
  ::sigprocmask(SIG_SETMASK, &empty, nullptr);
  for (int i = 0; i < 3; ++i) {
    // dup2 onto itself keeps close-on-exec: clear it by hand then.
    const int r = s.fds[i] == i ? ::fcntl(i, F_SETFD, 0) : ::dup2(s.fds[i], i);
    if (r < 0) child_fail(report_fd, errno);
  }
  // Nothing above standard error reaches the program, close-on-exec or not (the report
  // descriptor is close-on-exec and goes with the exec).
  if (report_fd > 3) ::syscall(SYS_close_range, 3u, static_cast<unsigned>(report_fd - 1), 0u);
  ::syscall(SYS_close_range, static_cast<unsigned>(report_fd + 1), ~0u, 0u);
  if (s.cwd && ::chdir(s.cwd) != 0) child_fail(report_fd, errno);
  ::execve(s.exe, s.argv, s.envp);
  child_fail(report_fd, errno);
}

struct CloneArgs {
  const ChildSetup* setup;
  pid_t parent;
  int report_fd;
};

TM_CHILD_CODE int child_entry(void* arg) {
  const auto* a = static_cast<const CloneArgs*>(arg);
  run_child(*a->setup, a->parent, a->report_fd);
}

// The size of the child's own stack while it shares the application's memory (until it has
// exec'd or ended, which is when the clone call returns).
constexpr std::size_t kChildStack = 64 * 1024;

// This thread's child stack, mapped at its first spawn and kept while the thread lives: the
// thread is blocked for as long as a child runs on it (CLONE_VFORK), so one is enough, and a
// spawn neither maps nor unmaps memory (an unmapping in a process of many threads has every
// core that ran one of them flush its address cache). Null when it could not be mapped.
void* child_stack() {
  struct Stack {
    void* base = nullptr;
    ~Stack() {
      if (base) ::munmap(base, kChildStack);
    }
  };
  thread_local Stack stack;
  if (stack.base == nullptr) {
    void* mapped = ::mmap(nullptr, kChildStack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (mapped != MAP_FAILED) stack.base = mapped;
  }
  return stack.base;
}

// Starts the child as a vfork would: sharing the application's memory until it execs, so
// starting a program costs the same from a large process (the web engine's) as from a small
// one, where a fork copies every page table first. Blocks every signal on this thread around
// the clone so that none is handled on the shared memory; the child's pid, or why the program
// could not be started.
Result<pid_t, std::error_code> start_child(const ChildSetup& setup) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return Err{last_error()};
  Fd report_read(report[0]), report_write(report[1]);
  void* stack = child_stack();
  if (stack == nullptr) return Err{last_error()};
  CloneArgs args{&setup, ::getpid(), report_write.fd};
  sigset_t all, saved;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &saved);
  const pid_t pid = ::clone(child_entry, static_cast<char*>(stack) + kChildStack, CLONE_VM | CLONE_VFORK | SIGCHLD, &args);
  const int clone_error = errno;
  ::pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  if (pid < 0) return Err{std::error_code(clone_error, std::system_category())};
  report_write.reset();
  int error = 0;
  ssize_t n;
  do {
    n = ::read(report_read.fd, &error, sizeof error);
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof error)) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return Err{std::error_code(error, std::system_category())};
  }
  return pid;
}

}  // namespace

Result<std::filesystem::path, std::error_code> find_program(const std::filesystem::path& program,
                                                            std::string_view path_value) {
  const std::string name = program.string();
  if (name.empty()) return Err{std::make_error_code(std::errc::no_such_file_or_directory)};
  if (name.find('/') != std::string::npos) return program;
  bool denied = false;
  std::size_t start = 0;
  while (start <= path_value.size()) {
    std::size_t end = path_value.find(':', start);
    if (end == std::string_view::npos) end = path_value.size();
    std::string dir(path_value.substr(start, end - start));
    std::string candidate = dir.empty() ? name : dir + "/" + name;
    if (is_executable_file(candidate)) return std::filesystem::path(candidate);
    if (::access(candidate.c_str(), F_OK) == 0) denied = true;
    start = end + 1;
  }
  return Err{std::make_error_code(denied ? std::errc::permission_denied
                                         : std::errc::no_such_file_or_directory)};
}

namespace {

// Every child started here and not yet reaped, so that none outlives the application even
// when the task that owned it was dropped without its clean-up.
std::mutex live_mutex;
std::set<pid_t>& live_children() {
  static std::set<pid_t> pids;
  return pids;
}
void note_started(pid_t pid) {
  std::lock_guard lock(live_mutex);
  live_children().insert(pid);
}
void note_reaped(pid_t pid) {
  std::lock_guard lock(live_mutex);
  live_children().erase(pid);
}
// False once someone else (end_live_children at the exit) has reaped the child: its pid may
// belong to another process by now.
bool is_live(pid_t pid) {
  std::lock_guard lock(live_mutex);
  return live_children().count(pid) != 0;
}

}  // namespace

namespace {

// Reaps the child when it has ended: true once it is reaped (or is not ours to reap any more),
// false while it runs or while a tracer still holds its end.
bool reap_if_ended(pid_t pid, int* status = nullptr) {
  int st = 0;
  pid_t r;
  do {
    r = ::waitpid(pid, &st, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == pid && status) *status = st;
  return r == pid || (r < 0 && errno == ECHILD);
}

}  // namespace

LeftChildren end_live_children(std::chrono::milliseconds grace) noexcept {
  std::set<pid_t> pids;
  {
    std::lock_guard lock(live_mutex);
    pids.swap(live_children());
  }
  LeftChildren out;
  out.ended = pids.size();
  struct Left {
    pid_t pid;
    int pidfd;
    bool ended_unreapable = false;  // exited, but held (a tracer): polling it would spin
  };
  std::vector<Left> left;
  for (pid_t pid : pids) {
    ::kill(pid, SIGKILL);
    if (!reap_if_ended(pid)) left.push_back({pid, static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))});
  }
  // Look again as soon as a pidfd turns readable, and at least every 10 ms (a child without a
  // pidfd, or one that has ended but is held, says nothing more).
  const auto deadline = std::chrono::steady_clock::now() + grace;
  for (auto now = std::chrono::steady_clock::now(); !left.empty() && now < deadline;
       now = std::chrono::steady_clock::now()) {
    std::vector<pollfd> fds;
    for (const auto& l : left)
      if (l.pidfd >= 0 && !l.ended_unreapable) fds.push_back({l.pidfd, POLLIN, 0});
    const auto rest = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    ::poll(fds.empty() ? nullptr : fds.data(), fds.size(), static_cast<int>(std::min<std::int64_t>(rest, 10)));
    std::erase_if(left, [](Left& l) {
      if (reap_if_ended(l.pid)) {
        if (l.pidfd >= 0) ::close(l.pidfd);
        return true;
      }
      pollfd p{l.pidfd, POLLIN, 0};
      l.ended_unreapable = l.pidfd >= 0 && ::poll(&p, 1, 0) == 1;
      return false;
    });
  }
  for (const auto& l : left) {
    if (l.pidfd >= 0) ::close(l.pidfd);
    out.unreaped.push_back(l.pid);
  }
  return out;
}

namespace {

class SpawnErrorCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "spawn"; }
  std::string message(int) const override {
    return "it did not start in time (its folder or its file may be on a drive that does not answer)";
  }
};

}  // namespace

std::error_code spawn_timed_out() {
  static const SpawnErrorCategory category;
  return {1, category};
}

asio::awaitable<Result<ChildProcess, std::error_code>> ChildProcess::spawn_async(asio::any_io_executor ex,
                                                                                  SpawnRequest request,
                                                                                  std::chrono::milliseconds limit) {
  using Started = Result<ChildProcess, std::error_code>;
  std::function<Started()> start = [ex, request = std::move(request)] { return ChildProcess::spawn(ex, request); };
  auto started = co_await runtime::with_timeout(runtime::run_blocking<Started>(runtime::Lane::starts, std::move(start)),
                                                std::chrono::duration_cast<runtime::Clock::Duration>(limit));
  if (!started) co_return Err{spawn_timed_out()};
  co_return std::move(*started);
}

Result<ChildProcess, std::error_code> ChildProcess::spawn(const asio::any_io_executor& ex,
                                                          const SpawnRequest& request) {
  // The environment: the application's own, with the request's variables set over it.
  std::vector<std::string> env_storage;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    std::string_view key = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const auto& [k, v] : request.env) replaced = replaced || k == key;
    if (!replaced) env_storage.emplace_back(entry);
  }
  std::string path_value;
  bool path_set = false;
  for (const auto& [k, v] : request.env) {
    env_storage.push_back(k + "=" + v);
    if (k == "PATH") path_value = v, path_set = true;
  }
  if (!path_set) {
    const char* p = std::getenv("PATH");
    path_value = p ? p : "/usr/local/bin:/usr/bin:/bin";
  }

  auto resolved = find_program(request.program, path_value);
  if (!resolved) return Err{resolved.error()};
  // Found from this process's folder, so started from there: the child changes to its own
  // working folder before the exec, where a relative path would name another file.
  std::error_code absolute_error;
  const std::string exe = std::filesystem::absolute(*resolved, absolute_error).string();
  if (absolute_error) return Err{absolute_error};

  std::vector<std::string> argv_storage;
  argv_storage.push_back(request.program.string());
  for (const auto& a : request.args) argv_storage.push_back(a);
  std::vector<char*> argv;
  for (auto& a : argv_storage) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env_storage) envp.push_back(e.data());
  envp.push_back(nullptr);

  std::optional<PipePair> in, out, err;
  if (request.pipe_stdin) {
    auto p = make_pipe();
    if (!p) return Err{p.error()};
    in = std::move(*p);
  }
  if (request.pipe_stdout) {
    auto p = make_pipe();
    if (!p) return Err{p.error()};
    out = std::move(*p);
  }
  if (request.pipe_stderr) {
    auto p = make_pipe();
    if (!p) return Err{p.error()};
    err = std::move(*p);
  }

  ChildSetup setup;
  setup.exe = exe.c_str();
  setup.argv = argv.data();
  setup.envp = envp.data();
  setup.cwd = request.cwd ? request.cwd->c_str() : nullptr;
  Fd devnull(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (devnull.fd < 0) return Err{last_error()};
  setup.fds[0] = in ? in->read.fd : devnull.fd;
  setup.fds[1] = out ? out->write.fd : devnull.fd;
  setup.fds[2] = err ? err->write.fd : devnull.fd;
  auto started = start_child(setup);
  if (!started) return Err{started.error()};
  const pid_t pid = *started;
  ChildProcess child;
  child.pid_ = pid;
  child.executor_ = ex;
  note_started(pid);
  // Where no pidfd can be had (a kernel older than 5.3 says ENOSYS, a sandbox profile that
  // predates the call says EPERM, or no descriptor is left) the child still runs: its end is
  // found by looks on a timer instead (next_chance_to_reap).
  if (const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); pidfd >= 0)
    child.pidfd_ = std::make_unique<asio::posix::stream_descriptor>(ex, pidfd);
  if (in) {
    in->read.reset();
    child.stdin_.emplace(ex, in->write.release());
  }
  if (out) {
    out->write.reset();
    child.stdout_.emplace(ex, out->read.release());
  }
  if (err) {
    err->write.reset();
    child.stderr_.emplace(ex, err->read.release());
  }
  return child;
}

ChildProcess::ChildProcess(ChildProcess&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)),
      exit_code_(std::exchange(o.exit_code_, std::nullopt)),
      executor_(std::exchange(o.executor_, asio::any_io_executor())),
      pidfd_(std::move(o.pidfd_)),
      stdin_(std::exchange(o.stdin_, std::nullopt)),
      stdout_(std::exchange(o.stdout_, std::nullopt)),
      stderr_(std::exchange(o.stderr_, std::nullopt)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& o) noexcept {
  if (this != &o) {
    release();
    pid_ = std::exchange(o.pid_, -1);
    exit_code_ = std::exchange(o.exit_code_, std::nullopt);
    executor_ = std::exchange(o.executor_, asio::any_io_executor());
    pidfd_ = std::move(o.pidfd_);
    stdin_ = std::exchange(o.stdin_, std::nullopt);
    stdout_ = std::exchange(o.stdout_, std::nullopt);
    stderr_ = std::exchange(o.stderr_, std::nullopt);
  }
  return *this;
}

ChildProcess::~ChildProcess() { release(); }

void ChildProcess::release() noexcept {
  if (pid_ > 0 && !exit_code_) kill_and_reap();
  stdin_.reset();
  stdout_.reset();
  stderr_.reset();
  pidfd_.reset();
  pid_ = -1;
}

std::optional<Pipe> ChildProcess::take_stdin() { return std::exchange(stdin_, std::nullopt); }
std::optional<Pipe> ChildProcess::take_stdout() { return std::exchange(stdout_, std::nullopt); }
std::optional<Pipe> ChildProcess::take_stderr() { return std::exchange(stderr_, std::nullopt); }

Result<std::optional<std::int32_t>, std::error_code> ChildProcess::try_wait() {
  if (exit_code_) return std::optional<std::int32_t>(*exit_code_);
  if (pid_ <= 0) return Err{std::make_error_code(std::errc::no_child_process)};
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return Err{last_error()};
  if (r == 0) return std::optional<std::int32_t>();
  exit_code_ = decode_status(status);
  note_reaped(pid_);
  return std::optional<std::int32_t>(*exit_code_);
}

namespace {

// Until the pidfd turns readable (the child has ended), or, when it is readable already and
// the child still could not be reaped (a tracer has not collected its end yet), for a pause
// that doubles each time up to `longest`: the descriptor stays readable then, and waiting on it
// again would spin. Without a pidfd (the kernel has none, a sandbox forbids it, or no
// descriptor was left) the pauses alone tell when to look again.
asio::awaitable<boost::system::error_code> next_chance_to_reap(asio::posix::stream_descriptor* pidfd,
                                                                bool& readable_before,
                                                                std::chrono::milliseconds& pause,
                                                                std::chrono::milliseconds longest) {
  if (pidfd && !readable_before) {
    auto [ec] = co_await pidfd->async_wait(asio::posix::stream_descriptor::wait_read,
                                           asio::as_tuple(asio::use_awaitable));
    readable_before = true;
    co_return ec;
  }
  asio::steady_timer timer(co_await asio::this_coro::executor, pause);
  pause = std::min(pause * 2, longest);
  auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  co_return ec;
}

// The longest pause between two looks at a child that gives no sign of its end: one killed
// and left to the runtime, or one a run waits for (whose end should not come late by much).
constexpr std::chrono::milliseconds kLongestReapPause{1000};
constexpr std::chrono::milliseconds kLongestWaitPause{250};

// The first look comes at once: a killed child has usually ended by the time the task runs.
// `on_ended` runs once it is reaped, or when the task is dropped without it.
asio::awaitable<void> reap_when_ended(pid_t pid, std::unique_ptr<asio::posix::stream_descriptor> pidfd,
                                      std::function<void()> on_ended) {
  runtime::ScopeExit ended{[&on_ended] {
    if (on_ended) on_ended();
  }};
  bool readable = false;
  auto pause = std::chrono::milliseconds(10);
  while (!reap_if_ended(pid)) {
    // Cancelled (the runtime stops): the pid stays among the live children for the exit.
    if (co_await next_chance_to_reap(pidfd.get(), readable, pause, kLongestReapPause)) co_return;
  }
  note_reaped(pid);
}

}  // namespace

asio::awaitable<ExitStatus> ChildProcess::wait() {
  bool readable = false;
  auto pause = std::chrono::milliseconds(10);
  for (;;) {
    auto polled = try_wait();
    if (!polled) co_return ExitStatus{0, polled.error()};
    if (*polled) co_return ExitStatus{**polled, {}};
    if (auto ec = co_await next_chance_to_reap(pidfd_.get(), readable, pause, kLongestWaitPause))
      co_return ExitStatus{0, std::error_code(ec)};
  }
}

void ChildProcess::kill_and_reap(std::function<void()> on_ended) noexcept {
  runtime::ScopeExit ended{[&on_ended] {
    if (on_ended) on_ended();
  }};
  if (pid_ <= 0 || exit_code_) return;
  if (!is_live(pid_)) {
    exit_code_ = 128 + SIGKILL;
    return;
  }
  ::kill(pid_, SIGKILL);
  int status = 0;
  if (reap_if_ended(pid_, &status)) {
    exit_code_ = decode_status(status);
    note_reaped(pid_);
    return;
  }
  reap_later(std::exchange(on_ended, nullptr));
}

void ChildProcess::reap_later(std::function<void()> on_ended) noexcept {
  // The child counts as gone for this handle (killed); whoever reaps it notes it.
  exit_code_ = 128 + SIGKILL;
  if (!executor_) {
    if (on_ended) on_ended();
    return;  // left to end_live_children
  }
  try {
    asio::co_spawn(executor_, reap_when_ended(pid_, std::move(pidfd_), std::move(on_ended)), asio::detached);
  } catch (...) {
    // Not even that could be started: the pid stays among the live children for the exit.
  }
}

asio::awaitable<void> ChildProcess::kill_and_wait(std::chrono::milliseconds grace) {
  if (pid_ <= 0 || exit_code_) co_return;
  if (!is_live(pid_)) {
    kill_and_reap();
    co_return;
  }
  ::kill(pid_, SIGKILL);
  auto ended = co_await runtime::with_timeout(wait(), std::chrono::duration_cast<runtime::Clock::Duration>(grace));
  if (!ended || !*ended) kill_and_reap();
}

// ---------------------------------------------------------------------------------------------

bool DrainBuffer::append(const char* data, std::size_t n) {
  std::lock_guard lock(mutex_);
  if (room_) {
    n = std::min(n, *room_);
    grow_within(bytes_.size() + *room_, n);
    *room_ -= n;
  }
  bytes_.append(data, n);
  if (cap != 0 && bytes_.size() > cap) bytes_.erase(0, bytes_.size() - cap);
  return !room_ || *room_ > 0;
}

void DrainBuffer::grow_within(std::size_t most, std::size_t n) {
  // A string grows by doubling: a new buffer twice as large, and a copy of what is held made
  // while the old buffer is still there. Up to a size no answer of the tool comes near it grows
  // so; past it, the room for all it may still hold is taken at once, which the system hands
  // out only as it is written: the peak is what was read, with no copy of it beside it.
  constexpr std::size_t kGrownByItself = std::size_t{1} << 20;
  const std::size_t needed = bytes_.size() + n;
  if (needed <= bytes_.capacity() || needed <= kGrownByItself || whole_room_refused_) return;
  try {
    bytes_.reserve(most);
  } catch (const std::bad_alloc&) {
    // A system that counts room as taken when it is handed out (strict overcommit) may refuse
    // it all at once: the buffer grows by itself then, as far as it can.
    whole_room_refused_ = true;
  }
}

void DrainBuffer::limit_growth(std::size_t more) {
  std::lock_guard lock(mutex_);
  room_ = std::min(more, room_.value_or(more));
}

std::string DrainBuffer::copy() const {
  std::lock_guard lock(mutex_);
  return bytes_;
}

std::string DrainBuffer::take() {
  std::lock_guard lock(mutex_);
  return std::exchange(bytes_, std::string());
}

std::size_t DrainBuffer::size() const {
  std::lock_guard lock(mutex_);
  return bytes_.size();
}

struct Drain::Done {
  explicit Done(const asio::any_io_executor& ex) : channel(ex, 1), strand(asio::make_strand(ex)) {}
  std::atomic<bool> finished{false};
  asio::experimental::concurrent_channel<void(boost::system::error_code)> channel;
  // The drain task runs on this strand; a stop is delivered on it too.
  asio::strand<asio::any_io_executor> strand;
  std::atomic<bool> stop_asked{false};
  asio::cancellation_signal stop_signal;  // used on the strand only
  // The most the pipe holds (its capacity, asked when the drain starts).
  std::size_t pipe_capacity = 0;
  // A bounded drain: the most it keeps, and the signal that it read past it.
  std::optional<std::size_t> bound;
  std::atomic<bool> passed_bound{false};
  std::pair<runtime::CancelSender, runtime::CancelReceiver> past_bound = runtime::cancel_once();
};

namespace {

// The most a drain reads at once.
constexpr std::size_t kDrainBlock = 8192;

asio::awaitable<void> drain_pipe(Pipe pipe, std::shared_ptr<DrainBuffer> buffer,
                                 std::shared_ptr<Drain::Done> done);

}  // namespace

Drain Drain::start(const asio::any_io_executor& ex, std::optional<Pipe> pipe, std::size_t cap, std::string initial,
                   std::optional<std::size_t> bound) {
  Drain d;
  d.buffer_ = std::make_shared<DrainBuffer>(cap);
  if (!initial.empty()) d.buffer_->append(initial.data(), initial.size());
  // One byte past the bound is kept, so that the drain tells passing it from reaching it.
  if (bound) d.buffer_->limit_growth(*bound + 1);
  if (pipe) {
    d.done_ = std::make_shared<Drain::Done>(ex);
    d.done_->pipe_capacity = pipe_capacity(*pipe);
    d.done_->bound = bound;
    asio::co_spawn(d.done_->strand, drain_pipe(std::move(*pipe), d.buffer_, d.done_), asio::detached);
  }
  return d;
}

Drain spawn_pipe_drain(const asio::any_io_executor& ex, std::optional<Pipe> pipe, std::size_t cap,
                       std::string initial) {
  return Drain::start(ex, std::move(pipe), cap, std::move(initial), std::nullopt);
}

Drain spawn_bounded_drain(const asio::any_io_executor& ex, std::optional<Pipe> pipe, std::size_t bound) {
  return Drain::start(ex, std::move(pipe), 0, {}, bound);
}

namespace {

asio::awaitable<void> drain_pipe(Pipe pipe, std::shared_ptr<DrainBuffer> buffer,
                                 std::shared_ptr<Drain::Done> done) {
  std::array<char, kDrainBlock> block;
  while (!done->stop_asked) {
    auto [ec, n] = co_await pipe.async_read_some(
        asio::buffer(block), asio::bind_cancellation_slot(done->stop_signal.slot(), asio::as_tuple(asio::use_awaitable)));
    if (n > 0 && !done->stop_asked && !buffer->append(block.data(), n)) break;  // no room left
    if (ec) break;  // end of stream, a read error or a stop: each ends the drain
  }
  boost::system::error_code ignored;
  pipe.close(ignored);
  if (done->bound && buffer->size() > *done->bound) {
    done->passed_bound = true;
    done->past_bound.first.fire();
  }
  done->finished = true;
  done->channel.try_send(boost::system::error_code{});
}

}  // namespace

std::size_t pipe_capacity(Pipe& pipe) {
  // fs.pipe-max-size's default where the kernel does not tell.
  const int capacity = ::fcntl(pipe.native_handle(), F_GETPIPE_SZ);
  return capacity > 0 ? static_cast<std::size_t>(capacity) : std::size_t{1} << 20;
}

void Drain::stop() const {
  if (!done_ || done_->finished || done_->stop_asked.exchange(true)) return;
  // On the strand the drain task runs on: either it waits in a read (which the signal
  // cancels), or it has ended (and the read's slot may point at a closed pipe: not touched).
  asio::post(done_->strand, [done = done_] {
    if (!done->finished) done->stop_signal.emit(asio::cancellation_type::terminal);
  });
}

void Drain::writer_ended() const {
  // A block the drain has read but not appended yet counts too.
  if (buffer_) buffer_->limit_growth(done_ ? done_->pipe_capacity + kDrainBlock : 0);
}

asio::awaitable<std::string> Drain::finish(std::chrono::milliseconds grace) {
  if (done_ && !done_->finished) {
    auto done = done_;
    auto ended = [](std::shared_ptr<Done> d) -> runtime::Task<void> {
      co_await d->channel.async_receive(asio::as_tuple(asio::use_awaitable));
    };
    co_await runtime::with_timeout(ended(done), grace);
  }
  if (!buffer_ || (done_ && !done_->finished)) co_return take_text();
  std::string bytes = buffer_->take();
  // Past its bound the answer is not read: no copy of it is made to decode.
  if (done_ && done_->passed_bound) co_return std::string();
  if (is_utf8(bytes)) co_return bytes;
  co_return lossy_utf8(bytes);
}

bool Drain::passed_bound() const { return done_ && done_->passed_bound; }

asio::awaitable<void> Drain::past_bound() const {
  if (!done_) co_await runtime::never();
  else co_await done_->past_bound.second.until_fired();
}

std::string Drain::take_text() const { return buffer_ ? lossy_utf8(buffer_->copy()) : std::string(); }

// ---------------------------------------------------------------------------------------------

namespace {

// The UTF-8 sequence at p[i]: whether it is valid, and its length (for an invalid one, the
// length of its maximal invalid subpart, at least 1).
struct Utf8Step {
  bool ok;
  std::size_t len;
};
Utf8Step utf8_step(const unsigned char* p, std::size_t i, std::size_t n) {
  const unsigned char c = p[i];
  if (c < 0x80) return {true, 1};
  std::size_t len = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return {false, 1};
  }
  for (std::size_t j = 1; j < len; ++j) {
    if (i + j >= n) return {false, j};
    const unsigned char b = p[i + j];
    const unsigned char l = j == 1 ? lo : 0x80, h = j == 1 ? hi : 0xBF;
    if (b < l || b > h) return {false, j};
  }
  return {true, len};
}

}  // namespace

std::string lossy_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  static constexpr char kReplacement[] = "\xEF\xBF\xBD";
  for (std::size_t i = 0; i < s.size();) {
    const Utf8Step step = utf8_step(p, i, s.size());
    if (step.ok) out.append(s.substr(i, step.len));
    else out += kReplacement;
    i += step.len;
  }
  return out;
}

bool is_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  for (std::size_t i = 0; i < s.size();) {
    const Utf8Step step = utf8_step(p, i, s.size());
    if (!step.ok) return false;
    i += step.len;
  }
  return true;
}

}  // namespace tessmerel::cli
