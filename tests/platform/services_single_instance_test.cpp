#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <glib.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include "json/text.h"
#include "platform/services/log.h"
#include "platform/services/single_instance.h"

namespace fs = std::filesystem;
using namespace tessmerel::platform;
using Strings = std::vector<std::string>;

namespace {

// A private folder and a GLib loop on its own thread standing in for the main thread of
// the running instance.
class ServicesSingleInstance : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "tm-single-XXXXXX").string();
    dir = mkdtemp(tmpl.data());
    ctx = g_main_context_new();
    loop = g_main_loop_new(ctx, FALSE);
    loop_thread = std::thread([this] {
      g_main_context_push_thread_default(ctx);
      loop_id = std::this_thread::get_id();
      g_main_loop_run(loop);
      g_main_context_pop_thread_default(ctx);
    });
    while (!g_main_loop_is_running(loop)) std::this_thread::yield();
  }
  void TearDown() override {
    g_main_loop_quit(loop);
    loop_thread.join();
    primary.reset();
    g_main_loop_unref(loop);
    g_main_context_unref(ctx);
    fs::remove_all(dir);
  }

  SingleInstanceOptions options(int timeout_ms = 3000) {
    SingleInstanceOptions o;
    o.runtime_dir = dir;
    o.context = ctx;
    o.forward_timeout_ms = timeout_ms;
    o.on_second_instance = [this](Strings args, std::string cwd) {
      std::lock_guard lock(mutex);
      received.push_back({std::move(args), std::move(cwd), std::this_thread::get_id() == loop_id});
    };
    return o;
  }

  void claim_primary() {
    auto r = claim_single_instance(options(), {"first"}, "/");
    ASSERT_TRUE(r) << r.error();
    ASSERT_EQ(r->outcome, ClaimOutcome::Primary);
    ASSERT_TRUE(r->instance->is_primary());
    primary = std::move(r->instance);
  }

  struct Received {
    Strings args;
    std::string cwd;
    bool on_loop_thread;
  };
  std::vector<Received> snapshot() {
    std::lock_guard lock(mutex);
    return received;
  }
  // The hand-overs received, once there are `count` of them (the callback runs on the loop
  // thread after the second launch was answered), or after a generous limit.
  std::vector<Received> wait_for(std::size_t count) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (snapshot().size() < count && std::chrono::steady_clock::now() < limit)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return snapshot();
  }

  fs::path sock() const { return dir / "io.tessmerel.workbench.sock"; }
  fs::path lockfile() const { return dir / "io.tessmerel.workbench.lock"; }

  fs::path dir;
  GMainContext* ctx = nullptr;
  GMainLoop* loop = nullptr;
  std::thread loop_thread;
  std::thread::id loop_id;
  std::unique_ptr<SingleInstance> primary;
  std::mutex mutex;
  std::vector<Received> received;
};

int bind_unix(const fs::path& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strcpy(a.sun_path, path.c_str());
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  return fd;
}

void connect_to(int fd, const fs::path& path) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strcpy(a.sun_path, path.c_str());
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
}

// A hand-over as a second launch sends it: a 4-byte big-endian length and the text.
std::string framed(const std::string& body) {
  const auto n = static_cast<std::uint32_t>(body.size());
  return std::string{char(n >> 24), char((n >> 16) & 0xff), char((n >> 8) & 0xff), char(n & 0xff)} + body;
}

// Descriptors open in the process now.
std::size_t open_descriptors() {
  std::size_t n = 0;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    (void)entry;
    ++n;
  }
  return n;
}

// Processor time of the whole process so far.
double cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Takes every descriptor the process may still open but `leave` (its limit lowered to a few above
// the ones open now) and gives them back, with the limit, when it goes.
class DescriptorsUsedUp {
 public:
  explicit DescriptorsUsedUp(std::size_t leave = 0) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    const int lowest_free = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ::close(lowest_free);
    rlimit lowered = saved_;
    lowered.rlim_cur = rlim_t(lowest_free) + 8 + leave;
    ::setrlimit(RLIMIT_NOFILE, &lowered);
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) taken_.push_back(fd);
    exhausted_ = errno == EMFILE && taken_.size() >= leave;
    for (std::size_t i = 0; i < leave && exhausted_; ++i) {
      ::close(taken_.back());
      taken_.pop_back();
    }
  }
  ~DescriptorsUsedUp() {
    for (int fd : taken_) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &saved_);
  }
  // Every descriptor but the ones to leave was taken.
  bool exhausted() const { return exhausted_; }

 private:
  rlimit saved_{};
  std::vector<int> taken_;
  bool exhausted_ = false;
};

}  // namespace

TEST_F(ServicesSingleInstance, ASecondLaunchHandsItsArgumentsToTheRunningInstance) {
  claim_primary();
  auto second = claim_single_instance(options(), {"tessmerel://local", "--x"}, "/home/someone");
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->outcome, ClaimOutcome::Forwarded);
  EXPECT_FALSE(second->instance->is_primary());
  auto got = wait_for(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].args, (Strings{"tessmerel://local", "--x"}));
  EXPECT_EQ(got[0].cwd, "/home/someone");
  EXPECT_TRUE(got[0].on_loop_thread);

  // Later launches keep arriving; bytes that are not UTF-8 do not break the hand-over.
  auto third = claim_single_instance(options(), {"a\xff" "b", ""}, "/");
  ASSERT_TRUE(third) << third.error();
  got = wait_for(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].args, (Strings{"a\xEF\xBF\xBD" "b", ""}));
  EXPECT_TRUE(primary->is_primary());
}

TEST_F(ServicesSingleInstance, LeftoversOfACrashedInstanceAreReplaced) {
  // A socket nobody listens on and a lock file nobody holds (with looser bits than ours).
  { std::ofstream(lockfile()) << ""; }
  ::chmod(lockfile().c_str(), 0644);
  ::close(bind_unix(sock()));
  claim_primary();
  struct stat st {};
  ASSERT_EQ(::stat(lockfile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto second = claim_single_instance(options(), {"tessmerel://team"}, "/");
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->outcome, ClaimOutcome::Forwarded);
  EXPECT_EQ(wait_for(1).size(), 1u);
}

TEST_F(ServicesSingleInstance, TheClaimEndsWithTheInstanceAndTheNextLaunchTakesOver) {
  claim_primary();
  primary.reset();
  EXPECT_FALSE(fs::exists(sock()));
  auto next = claim_single_instance(options(), {}, "/");
  ASSERT_TRUE(next) << next.error();
  EXPECT_EQ(next->outcome, ClaimOutcome::Primary);
}

TEST_F(ServicesSingleInstance, UnsafeFoldersAndFilesAreRefused) {
  // A folder open to others.
  const fs::path open_dir = dir / "open";
  fs::create_directory(open_dir);
  ::chmod(open_dir.c_str(), 0755);
  // A symbolic link to a private folder.
  const fs::path priv = dir / "priv";
  fs::create_directory(priv);
  ::chmod(priv.c_str(), 0700);
  fs::create_directory_symlink(priv, dir / "link");
  // A private folder whose lock file is a planted symbolic link.
  const fs::path planted = dir / "planted";
  fs::create_directory(planted);
  ::chmod(planted.c_str(), 0700);
  { std::ofstream(dir / "victim") << "keep"; }
  fs::create_symlink(dir / "victim", planted / "io.tessmerel.workbench.lock");

  for (const fs::path& d : {open_dir, dir / "link", planted, dir / "missing"}) {
    auto o = options();
    o.runtime_dir = d;
    auto r = claim_single_instance(o, {}, "/");
    EXPECT_FALSE(r) << d;
    if (!r) {
      EXPECT_FALSE(r.error().empty());
    }
  }
  std::ifstream victim(dir / "victim");
  std::string text;
  victim >> text;
  EXPECT_EQ(text, "keep");
}

TEST_F(ServicesSingleInstance, AHolderThatNeverAnswersGivesAnErrorNotAHang) {
  int fd = ::open(lockfile().c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  auto r = claim_single_instance(options(200), {"tessmerel://local"}, "/");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("hand-over"), std::string::npos) << r.error();
  // Something that is not a socket at the socket's place is refused at once.
  { std::ofstream(sock()) << "x"; }
  auto r2 = claim_single_instance(options(200), {}, "/");
  ASSERT_FALSE(r2);
  EXPECT_NE(r2.error().find("not a socket"), std::string::npos) << r2.error();
  ::close(fd);
}

// Malformed hand-overs are answered as such (when whole) and ignored, and the instance keeps
// serving. Among them a number no double holds and a NUL with more after it, which the
// acceptor's thread once took for an exception that ended the running instance.
TEST_F(ServicesSingleInstance, MalformedMessagesAreIgnoredAndTheInstanceKeepsServing) {
  claim_primary();
  struct Case {
    std::string sent;
    bool answered;  // a whole message gets "malformed hand-over"; a broken frame gets nothing
  };
  const Case cases[] = {
      {std::string("\x00\x00\x00\x05hello", 9), true},            // not JSON
      {std::string("\x00\x00\x00\x0c{\"args\":[1]}", 16), true},  // wrong types
      {std::string("\x7f\xff\xff\xff", 4), false},                 // absurd length
      {std::string("\x00\x00\x01\x00{", 5), false},                // cut short
      {framed(R"({"args":[1e400]})"), true},
      {framed(R"({"args":["tessmerel://local"],"cwd":-1e400})"), true},
      {framed(std::string(R"({"args":["nul-tail"]})") + '\0' + " trailing [[["), true},
  };
  for (const auto& c : cases) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    connect_to(fd, sock());
    ASSERT_EQ(::send(fd, c.sent.data(), c.sent.size(), MSG_NOSIGNAL), ssize_t(c.sent.size()));
    ::shutdown(fd, SHUT_WR);
    std::string reply;
    char buf[256];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) reply.append(buf, std::size_t(n));
    ::close(fd);
    EXPECT_EQ(reply.find("malformed hand-over") != std::string::npos, c.answered) << tessmerel::json::excerpt(c.sent) << ": " << reply;
  }
  auto r = claim_single_instance(options(), {"tessmerel://local"}, "/");
  ASSERT_TRUE(r) << r.error();
  auto got = wait_for(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].args, Strings{"tessmerel://local"});
}

// The launch reads the running instance's answer as outside text too: only a true "ok" (or
// "quitting") counts, and any other answer is a refusal with a clear error, not an exception.
TEST_F(ServicesSingleInstance, AnAnswerOfAnyOtherShapeIsARefusalOfTheHandOver) {
  int lock = ::open(lockfile().c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_EQ(::flock(lock, LOCK_EX), 0);
  const int listener = bind_unix(sock());
  ASSERT_EQ(::listen(listener, 4), 0);
  const std::string answers[] = {
      R"({"ok":1e400})",
      R"({"ok":-1e400})",
      std::string(R"({"ok":true})") + '\0' + " trailing [[[",
      R"({"ok":1})",
      R"({"quitting":1e-400})",
  };
  for (const auto& answer : answers) {
    SCOPED_TRACE(answer.substr(0, answer.find('\0')));
    std::thread holder([&] {
      const int fd = ::accept(listener, nullptr, nullptr);
      if (fd < 0) return;
      char header[4];
      if (::recv(fd, header, sizeof header, MSG_WAITALL) == 4) {
        std::string body(std::size_t((std::uint8_t(header[0]) << 24) | (std::uint8_t(header[1]) << 16) |
                                     (std::uint8_t(header[2]) << 8) | std::uint8_t(header[3])),
                         '\0');
        if (::recv(fd, body.data(), body.size(), MSG_WAITALL) == ssize_t(body.size())) {
          const std::string reply = framed(answer);
          (void)::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
        }
      }
      ::close(fd);
    });
    auto r = claim_single_instance(options(2000), {"tessmerel://local"}, "/");
    holder.join();
    ASSERT_FALSE(r) << "the hand-over counted as delivered";
    EXPECT_NE(r.error().find("refused the hand-over"), std::string::npos) << r.error();
  }
  ::close(listener);
  ::close(lock);
}

// A running instance whose main loop does not run yet (a slow setup) or is busy still accepts
// the hand-over at once; the callback gets it on the main context once the loop runs.
TEST_F(ServicesSingleInstance, HandOversAreAcceptedWhileTheMainLoopDoesNotRun) {
  GMainContext* idle_ctx = g_main_context_new();
  auto o = options();
  o.context = idle_ctx;
  auto first = claim_single_instance(o, {}, "/");
  ASSERT_TRUE(first) << first.error();
  auto second = claim_single_instance(options(), {"tessmerel://local"}, "/work");
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->outcome, ClaimOutcome::Forwarded);
  auto third = claim_single_instance(options(), {"tessmerel://connections/manage"}, "/");
  ASSERT_TRUE(third) << third.error();
  EXPECT_TRUE(snapshot().empty());
  // The loop starts: both arrive, in order, on the thread that runs it.
  loop_id = std::this_thread::get_id();
  while (g_main_context_iteration(idle_ctx, FALSE)) {
  }
  auto got = snapshot();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].args, Strings{"tessmerel://local"});
  EXPECT_EQ(got[0].cwd, "/work");
  EXPECT_EQ(got[1].args, Strings{"tessmerel://connections/manage"});
  EXPECT_TRUE(got[0].on_loop_thread && got[1].on_loop_thread);
  first->instance.reset();
  g_main_context_unref(idle_ctx);
}

// A second launch that meets an instance on its way out waits for it to end and starts as
// the first instance itself; the quitting instance is handed nothing.
TEST_F(ServicesSingleInstance, ASecondLaunchDuringAQuitWaitsAndThenStartsAsTheFirstInstance) {
  claim_primary();
  primary->begin_quit();
  std::optional<tessmerel::platform::Result<ClaimResult>> second;
  std::atomic<bool> done{false};
  std::thread launch([&] {
    auto o = options(200);
    o.quit_wait_ms = 20000;
    second.emplace(claim_single_instance(o, {"tessmerel://local"}, "/"));
    done = true;
  });
  // Still waiting well past the forward time-out: the instance has not ended yet.
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  EXPECT_FALSE(done.load());
  primary.reset();
  launch.join();
  ASSERT_TRUE(*second) << (*second).error();
  EXPECT_EQ((*second)->outcome, ClaimOutcome::Primary);
  EXPECT_TRUE(snapshot().empty());

  // An instance that never ends: the wait is bounded and says why.
  auto o = options(200);
  o.quit_wait_ms = 300;
  (*second)->instance->begin_quit();
  auto late = claim_single_instance(o, {}, "/");
  ASSERT_FALSE(late);
  EXPECT_NE(late.error().find("it was quitting and did not end in time"), std::string::npos) << late.error();
}

TEST(ServicesSingleInstanceFolder, FallsBackFromUnsafeFoldersToPrivateOnes) {
  std::string tmpl = (fs::temp_directory_path() / "tm-rundir-XXXXXX").string();
  const fs::path root = mkdtemp(tmpl.data());
  const std::string id = "io.tessmerel.test-" + std::to_string(::getpid());
  const fs::path in_tmp = fs::temp_directory_path() / (id + "-" + std::to_string(::geteuid()));
  const char* old_runtime = std::getenv("XDG_RUNTIME_DIR");
  const char* old_data = std::getenv("XDG_DATA_HOME");
  const std::string saved_runtime = old_runtime ? old_runtime : "", saved_data = old_data ? old_data : "";

  const fs::path open_dir = root / "open";
  fs::create_directory(open_dir);
  ::chmod(open_dir.c_str(), 0755);
  ::setenv("XDG_RUNTIME_DIR", open_dir.c_str(), 1);
  ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);

  // An open runtime folder is passed over for a private one under /tmp, made 0700.
  auto d = default_runtime_dir(id);
  ASSERT_TRUE(d) << d.error();
  EXPECT_EQ(*d, in_tmp);
  struct stat st {};
  ASSERT_EQ(::lstat(in_tmp.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // When that name is taken by something unsafe, the local data folder is used.
  fs::remove(in_tmp);
  fs::create_directory_symlink(root, in_tmp);
  auto d2 = default_runtime_dir(id);
  ASSERT_TRUE(d2) << d2.error();
  EXPECT_EQ(*d2, root / "data" / "io.tessmerel.workbench" / "run");
  fs::remove(in_tmp);

  // A private runtime folder is used as it is.
  ::chmod(open_dir.c_str(), 0700);
  auto d3 = default_runtime_dir(id);
  ASSERT_TRUE(d3) << d3.error();
  EXPECT_EQ(*d3, open_dir);

  if (old_runtime) ::setenv("XDG_RUNTIME_DIR", saved_runtime.c_str(), 1); else ::unsetenv("XDG_RUNTIME_DIR");
  if (old_data) ::setenv("XDG_DATA_HOME", saved_data.c_str(), 1); else ::unsetenv("XDG_DATA_HOME");
  fs::remove_all(root);
}

// A second launch keeps its deadline whatever the holder of the claim does: one that listens
// but never takes a connection gets neither a hand-over larger than the socket's buffer nor a
// connection once its queue is full, and the launch ends with an error, not a wait without end.
TEST_F(ServicesSingleInstance, AHolderThatNeverReadsCannotHoldASecondLaunchPastItsDeadline) {
  int lock = ::open(lockfile().c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_EQ(::flock(lock, LOCK_EX), 0);
  struct Case {
    const char* what;
    Strings args;
    bool queue_full;
  };
  const Case cases[] = {
      // 900 KiB: more than the socket takes unread, less than the largest hand-over.
      {"a hand-over larger than the socket's buffer", Strings(9, std::string(100 * 1024, 'a')), false},
      {"a connection to a full queue", {"tessmerel://local"}, true},
  };
  for (const auto& c : cases) {
    fs::remove(sock());
    // A queue of one waiting connection, taken up first when the case says so.
    const int listener = bind_unix(sock());
    ASSERT_EQ(::listen(listener, 0), 0);
    int waiting = -1;
    if (c.queue_full) {
      waiting = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
      sockaddr_un a{};
      a.sun_family = AF_UNIX;
      std::strcpy(a.sun_path, sock().c_str());
      ASSERT_EQ(::connect(waiting, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    }
    // Should the launch wait on past its deadline (300 ms), the holder goes after a long while
    // and so lets it go: the case then fails rather than hangs.
    std::mutex m;
    std::condition_variable cv;
    bool finished = false;
    std::atomic<bool> rescued{false};
    std::thread rescue([&] {
      std::unique_lock l(m);
      if (cv.wait_for(l, std::chrono::seconds(15), [&] { return finished; })) return;
      rescued = true;
      ::close(listener);
    });
    auto r = claim_single_instance(options(300), c.args, "/");
    {
      std::lock_guard l(m);
      finished = true;
    }
    cv.notify_all();
    rescue.join();
    EXPECT_FALSE(r) << c.what;
    if (!r) {
      EXPECT_NE(r.error().find("hand-over"), std::string::npos) << c.what << ": " << r.error();
    }
    EXPECT_FALSE(rescued.load()) << c.what << " waited past its deadline";
    if (!rescued) ::close(listener);
    if (waiting >= 0) ::close(waiting);
  }
  ::close(lock);
}

// Arguments longer than the running instance takes: the second launch says so at once (not
// tries until its deadline that end in "did not answer"), and the instance goes on serving
// long ones within the limit.
TEST_F(ServicesSingleInstance, ArgumentsLongerThanAHandOverMayBeGetAClearError) {
  claim_primary();
  Strings args(12, std::string(100 * 1024, 'a'));  // 1.2 MB, with a link among them
  args.push_back("tessmerel://local");
  auto r = claim_single_instance(options(), args, "/");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("the arguments are longer than a hand-over may be"), std::string::npos) << r.error();
  EXPECT_TRUE(snapshot().empty());

  // One that is long but within the limit (more than the socket holds at once) arrives whole.
  Strings long_args(9, std::string(100 * 1024, 'b'));
  long_args.push_back("tessmerel://team");
  auto next = claim_single_instance(options(), long_args, "/");
  ASSERT_TRUE(next) << next.error();
  EXPECT_EQ(next->outcome, ClaimOutcome::Forwarded);
  auto got = wait_for(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].args, long_args);
}

// A second launch that gave up waiting (here: it went while the instance had no descriptor to
// take it with) has reported that the hand-over failed; its links are not followed behind its back.
TEST_F(ServicesSingleInstance, AHandOverWhoseSenderGaveUpBeforeTheAnswerIsNotFollowed) {
  claim_primary();
  const int gone = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  {
    DescriptorsUsedUp used_up;
    ASSERT_TRUE(used_up.exhausted());
    // It hands its link over whole and goes without waiting for the answer (it still holds
    // its descriptor, which would otherwise let the instance take it at once).
    connect_to(gone, sock());
    const std::string message = framed(R"({"args":["tessmerel://auth/logout"],"cwd":"/"})");
    ASSERT_EQ(::send(gone, message.data(), message.size(), MSG_NOSIGNAL), ssize_t(message.size()));
    ::shutdown(gone, SHUT_RDWR);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  // The next launch waits for its answer as a launch does, and only its link arrives.
  auto r = claim_single_instance(options(10000), {"tessmerel://local"}, "/");
  ::close(gone);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->outcome, ClaimOutcome::Forwarded);
  auto got = wait_for(1);
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got[0].args, Strings{"tessmerel://local"});
  // (Nothing more comes after it.)
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(snapshot().size(), 1u);
}

// Connections that send nothing hold up no launch: each is read side by side with the others
// under its own deadline, and the oldest goes when very many wait at once.
TEST_F(ServicesSingleInstance, SilentConnectionsDoNotHoldUpALaunch) {
  claim_primary();
  std::vector<int> silent;
  auto add_silent = [&](int n) {
    for (int i = 0; i < n; ++i) {
      // (A blocking connect waits for room in the socket's queue, which the instance empties.)
      const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      connect_to(fd, sock());
      silent.push_back(fd);
    }
  };
  add_silent(3);
  auto r = claim_single_instance(options(5000), {"tessmerel://local"}, "/");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->outcome, ClaimOutcome::Forwarded);
  // More silent ones than the instance reads at once.
  add_silent(45);
  auto next = claim_single_instance(options(5000), {"tessmerel://team"}, "/");
  ASSERT_TRUE(next) << next.error();
  auto got = wait_for(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].args, Strings{"tessmerel://local"});
  EXPECT_EQ(got[1].args, Strings{"tessmerel://team"});
  for (int fd : silent) ::close(fd);
}

// At the descriptor limit a waiting launch cannot be taken, and a few descriptors short of it
// it is not (they are the web engine's, which ends the process without one): meanwhile the
// instance does not go round at full speed, and it takes the hand-over once descriptors are
// free again.
TEST_F(ServicesSingleInstance, AtTheDescriptorLimitTheInstanceWaitsWithoutSpinning) {
  claim_primary();
  struct Case {
    const char* what;
    std::size_t left;
  };
  const Case cases[] = {{"none left", 0}, {"a few left", 6}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const int launch = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    {
      DescriptorsUsedUp used_up(c.left);
      ASSERT_TRUE(used_up.exhausted());
      connect_to(launch, sock());
      const std::string message = framed(R"({"args":["tessmerel://local"],"cwd":"/"})");
      ASSERT_EQ(::send(launch, message.data(), message.size(), MSG_NOSIGNAL), ssize_t(message.size()));
      const double before = cpu_seconds();
      std::this_thread::sleep_for(std::chrono::seconds(1));
      const double used = cpu_seconds() - before;
      EXPECT_LT(used, 0.2) << "the instance used " << used << " s of processor time in 1 s while it could not accept";
      pollfd p{launch, POLLIN, 0};
      EXPECT_EQ(::poll(&p, 1, 0), 0) << "answered while the descriptors were short";
    }
    pollfd p{launch, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 5000), 1) << "no answer once descriptors were free";
    char reply[64];
    const ssize_t n = ::recv(launch, reply, sizeof reply, 0);
    ASSERT_GT(n, 4);
    EXPECT_EQ(std::string(reply + 4, std::size_t(n) - 4), R"({"ok":true})");
    // The instance closes its end once it has answered: waited for, so that the next case's
    // count of descriptors left is not raised by that close after it was made.
    ASSERT_EQ(::poll(&p, 1, 5000), 1) << "the instance kept the connection open";
    EXPECT_EQ(::recv(launch, reply, sizeof reply, 0), 0);
    ::close(launch);
  }
  auto got = wait_for(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].args, Strings{"tessmerel://local"});
}

// Connections that send nothing hold only a few of the process's descriptors however many come:
// the oldest idle one goes for each new one. The lines about them are a few, not one each, and
// a launch among them is still handed over.
TEST_F(ServicesSingleInstance, ManyIdleConnectionsHoldOnlyAFewDescriptors) {
  claim_primary();
  auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(400);
  sink->set_pattern("%v");
  auto& logger = tessmerel::log::target("tessmerel_desktop::single_instance");
  logger.sinks().push_back(sink);
  const std::size_t open_before = open_descriptors();
  const auto started = std::chrono::steady_clock::now();
  std::vector<int> idle;
  for (int i = 0; i < 300; ++i) {
    // (A blocking connect waits for room in the socket's queue, which the instance empties.)
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    connect_to(fd, sock());
    idle.push_back(fd);
  }
  // Ours are the 300 above; the rest are the instance's (counted signed: an instance that had
  // closed one of its own would show as fewer, not wrap round).
  const auto held = std::ptrdiff_t(open_descriptors()) - std::ptrdiff_t(open_before) - std::ptrdiff_t(idle.size());
  EXPECT_GE(held, 0);
  EXPECT_LE(held, 5);
  auto r = claim_single_instance(options(5000), {"tessmerel://local"}, "/");
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started);
  logger.sinks().pop_back();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->outcome, ClaimOutcome::Forwarded);
  auto got = wait_for(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].args, Strings{"tessmerel://local"});
  std::size_t lines = 0;
  for (const auto& line : sink->last_formatted())
    if (line.starts_with("ignored a hand-over from a second launch: more than 4 were connected at once")) ++lines;
  EXPECT_GE(lines, 1u);
  EXPECT_LE(lines, std::size_t(seconds.count()) + 2);
  for (int fd : idle) ::close(fd);
}

// The one that goes for a new connection is the oldest that has sent nothing, not one part way
// through its message: a launch slow to send the rest is still handed over.
TEST_F(ServicesSingleInstance, AConnectionPartWayThroughItsMessageOutlastsIdleOnes) {
  claim_primary();
  const std::string message = framed(R"({"args":["tessmerel://local"],"cwd":"/"})");
  const int launch = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  connect_to(launch, sock());
  ASSERT_EQ(::send(launch, message.data(), 6, MSG_NOSIGNAL), 6);
  std::vector<int> idle;
  for (int i = 0; i < 10; ++i) {
    idle.push_back(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    connect_to(idle.back(), sock());
  }
  // The idle ones that went (the oldest of them) see the end of their stream.
  pollfd first{idle.front(), POLLIN, 0};
  ASSERT_EQ(::poll(&first, 1, 5000), 1);
  ASSERT_EQ(::send(launch, message.data() + 6, message.size() - 6, MSG_NOSIGNAL), ssize_t(message.size() - 6));
  pollfd p{launch, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 5000), 1);
  char reply[64];
  const ssize_t n = ::recv(launch, reply, sizeof reply, 0);
  ASSERT_GT(n, 4) << "the launch part way through its message was closed";
  EXPECT_EQ(std::string(reply + 4, std::size_t(n) - 4), R"({"ok":true})");
  auto got = wait_for(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].args, Strings{"tessmerel://local"});
  ::close(launch);
  for (int fd : idle) ::close(fd);
}
