// Held ports, the tunnel process and the readiness probe, against loopback servers and a
// stand-in ssh program (a shell script) that records what it was given.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "cli/runner_support.h"
#include "shell/connections/ready.h"
#include "shell/connections/targets.h"
#include "shell/connections/tunnel.h"

namespace tessmerel::connections {
namespace {

using namespace std::chrono_literals;
using cli::testing::TempDir;
namespace fs = std::filesystem;
using cli::testing::own_children;
using cli::testing::run_task;
using cli::testing::write_file;

// A listener that answers each connection with `answer(n)` (n from 0) and closes it.
class LoopbackServer {
 public:
  // Binding and listening happen before the thread starts, so a client can connect as soon as the
  // constructor returns, even if serve() has not reached accept yet. With port 0 the kernel picks
  // a free port, and getsockname reads it back for port().
  explicit LoopbackServer(std::function<std::string(int)> answer, std::uint16_t port = 0) : answer_(std::move(answer)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 16), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  // stop_ is set before the shutdown, which wakes a blocked accept on Linux, so serve() ends
  // instead of waiting for another client. The join also waits for an answer still in progress,
  // which can take 1.5 s for "<hang>".
  ~LoopbackServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::uint16_t port() const { return port_; }
  int served() const { return served_; }

 private:
  // Connections are served one at a time, so n is the order in which clients were accepted and
  // tests can script a different answer for each request. The request is read once and not parsed:
  // its path and method play no part in the answer.
  void serve() {
    for (int n = 0; !stop_; ++n) {
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      char buf[2048];
      (void)::recv(c, buf, sizeof buf, 0);
      const std::string a = answer_(n);
      // The marker keeps the connection open without sending a byte and then closes it, which
      // gives the client silence instead of a refusal.
      if (a == "<hang>") {
        std::this_thread::sleep_for(1500ms);
      } else {
        (void)::send(c, a.data(), a.size(), MSG_NOSIGNAL);
      }
      ++served_;
      ::close(c);
    }
  }
  std::function<std::string(int)> answer_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  // The flag and the counter are shared between the test's thread and the serving thread, hence
  // atomic.
  std::atomic<bool> stop_{false};
  std::atomic<int> served_{0};
  std::thread thread_;
};

// No Content-Length is added, so unless extra_head carries one, only the close marks the end of
// the body. Each line in extra_head must bring its own CRLF, because the blank line follows it
// directly.
std::string http(int status, const std::string& body, const std::string& extra_head = "") {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\n" + extra_head + "\r\n" + body;
}

TEST(HeldPorts, RebindAfterTheHolderClosesButNeverOverAnotherListener) {
  auto held = HeldPort::bind(0);
  ASSERT_TRUE(held);
  const auto port = held->port();
  // Without close-on-exec a child started meanwhile would inherit the socket and keep the port
  // bound after release().
  EXPECT_TRUE(::fcntl(held->fd(), F_GETFD) & FD_CLOEXEC);
  // Another program listening on the port is refused.
  EXPECT_FALSE(HeldPort::bind(port));
  {
    auto taken = pick_local_port(port);
    ASSERT_TRUE(taken);
    EXPECT_NE(taken->port(), port);
  }
  held->release();
  // The same call that had to move to another port above now returns the wanted one, because
  // release() really closed the socket.
  auto again = pick_local_port(port);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->port(), port);
}

TEST(HeldPorts, ABoundPortLeftInTimeWaitCanBeHeldAgain) {
  // A connection closed from this side leaves the listener's port in TIME_WAIT.
  std::uint16_t port = 0;
  {
    LoopbackServer server([](int) { return http(200, "{}"); });
    port = server.port();
    const int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ::send(c, "x", 1, MSG_NOSIGNAL);
    char buf[64];
    // Reading until the end makes the server's side close first, and the side that closes first is
    // the one that enters TIME_WAIT. Closing here earlier could put that state on the client's
    // port instead.
    while (::recv(c, buf, sizeof buf, 0) > 0) {
    }
    ::close(c);
  }
  auto held = HeldPort::bind(port);
  EXPECT_TRUE(held) << held.error().message();
}

TEST(HeldPorts, PassOverThePortsOfOtherWorkbenches) {
  auto other = HeldPort::bind(0);
  ASSERT_TRUE(other);
  const auto saved = other->port();
  other->release();
  // The saved port is free but belongs to another workbench's origin: not taken.
  auto picked = pick_local_port(saved, {saved});
  ASSERT_TRUE(picked);
  EXPECT_NE(picked->port(), saved);
  // With 0 there is no preferred port, and the result must still report the real number that was
  // bound.
  EXPECT_EQ(pick_local_port(0)->port() != 0, true);
}

class TunnelProcess : public ::testing::Test {
 protected:
  // A stand-in ssh: records its arguments and what its standard input and output are, writes
  // `stderr_text` and then sleeps or exits.
  std::string fake_ssh(const std::string& stderr_text, bool stays) {
    // The script writes "stdout" last, so once that file has content, "args" and "stdin" are
    // complete too. The exec makes sleep take over the shell's pid, so killing the tunnel's pid
    // leaves no grandchild. stderr_text is a printf format inside single quotes: a "\\n" in the
    // C++ source becomes a newline there, while a quote or percent sign would break it.
    const auto path = tmp_.path() / "ssh";
    write_file(path,
               "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + (tmp_.path() / "args").string() +
                   "'\ni=$(readlink /proc/$$/fd/0); o=$(readlink /proc/$$/fd/1)\necho \"$i\" > '" + (tmp_.path() / "stdin").string() +
                   "'\necho \"$o\" > '" + (tmp_.path() / "stdout").string() + "'\nprintf '" + stderr_text + "' >&2\n" +
                   (stays ? "exec sleep 60\n" : "exit 255\n"),
               true);
    return path.string();
  }
  // The script forwards nothing, so no port is opened by these tunnels. On failure the test is
  // marked failed and null is returned, which callers must check before use.
  TunnelPtr spawn(const std::string& program) {
    auto t = run_task(rt_, spawn_ssh_tunnel(program, std::nullopt, "me@box", 53000, 4123));
    EXPECT_TRUE(t);
    return t ? std::move(*t) : nullptr;
  }
  runtime::Runtime rt_{2};
  TempDir tmp_;
};

TEST_F(TunnelProcess, RunsWithNullStreamsAndStopsWithoutAZombie) {
  auto tunnel = spawn(fake_ssh("", true));
  ASSERT_TRUE(tunnel);
  ASSERT_TRUE(tunnel->pid);
  // Waits at most 5 s (500 times 10 ms) for the script's last file.
  for (int i = 0; i < 500 && cli::testing::read_file(tmp_.path() / "stdout").empty(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(cli::testing::read_file(tmp_.path() / "stdin"), "/dev/null\n");
  EXPECT_EQ(cli::testing::read_file(tmp_.path() / "stdout"), "/dev/null\n");
  EXPECT_EQ(cli::testing::read_file(tmp_.path() / "args").substr(0, 3), "-N\n");
  EXPECT_FALSE(tunnel_exited(*tunnel));
  EXPECT_EQ(run_task(rt_, read_tunnel_exit(*tunnel)), "");
  // The pid is copied first because the reset destroys the object that holds it.
  const pid_t pid = static_cast<pid_t>(*tunnel->pid);
  tunnel.reset();
  // Killed at once, reaped on the runtime a moment later.
  EXPECT_TRUE(cli::testing::wait_gone(pid)) << "the ssh process (or its zombie) outlived its tunnel";
  EXPECT_TRUE(cli::testing::no_children_left());
}

TEST_F(TunnelProcess, AnExitIsNoticedAndExplainedFromItsStandardError) {
  auto tunnel = spawn(fake_ssh("bind [127.0.0.1]:53000: Address already in use\\n", false));
  ASSERT_TRUE(tunnel);
  for (int i = 0; i < 500 && !tunnel_exited(*tunnel); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(tunnel_exited(*tunnel));
  const std::string text = run_task(rt_, read_tunnel_exit(*tunnel));
  EXPECT_EQ(explain_tunnel_exit(text, "Box", "me@box").message, "The local port is already taken. Try again.");
  stop_tunnel(*tunnel);
  // Once the text was read and the tunnel stopped, another read yields an empty string.
  EXPECT_EQ(run_task(rt_, read_tunnel_exit(*tunnel)), "");
  EXPECT_TRUE(own_children().empty());
}

TEST_F(TunnelProcess, AProgramThatCannotStartIsASystemError) {
  auto t = run_task(rt_, spawn_ssh_tunnel((tmp_.path() / "missing").string(), std::nullopt, "box", 1, 2));
  EXPECT_FALSE(t);
}

// The probe goes straight to a LoopbackServer on the given port, while tunnel_ only supplies a
// living ssh process, so each side can be made to fail separately.
class Readiness : public TunnelProcess {
 protected:
  std::optional<ConnectError> wait(std::uint16_t port, cli::DaemonStartResult service, ReadyTimings timings = fast()) {
    return run_task(rt_, wait_tunnel_ready(*tunnel_, "http://127.0.0.1:" + std::to_string(port) + "/", service,
                                           TunnelNames{"Box", "me@box"}, timings));
  }
  static ReadyTimings fast() { return ReadyTimings{2000ms, 1000ms, 50ms, 1000ms}; }
  // This is the identity an answer must carry. Its port is the service's own 4123, not the local
  // port being probed.
  static cli::DaemonStartResult service() {
    cli::DaemonStartResult s;
    s.pid = 4711;
    s.port = 4123;
    return s;
  }
  void SetUp() override { tunnel_ = spawn(fake_ssh("", true)); }
  TunnelPtr tunnel_;
};

TEST_F(Readiness, AcceptsTheServiceThatAnswersWithItsOwnIdentity) {
  // Both declared lengths say 25 while the bodies have 24 bytes, so a body cut short by the close
  // is still accepted. The first answer has text around the object, and the last has status 204
  // and the keys swapped.
  const std::vector<std::string> answers = {
      http(200, R"(x {"pid":4711,"port":4123} y)"),
      http(200, R"({"pid":4711,"port":4123})", "Content-Length: +25\r\n"),
      http(204, R"({"port":4123,"pid":4711})", "content-length: 25\r\n")};
  for (const auto& a : answers) {
    // A healthy first answer is followed by a second request, and a 404 to that one does not
    // prevent success.
    LoopbackServer server([&](int n) { return n == 0 ? a : http(404, ""); });
    EXPECT_EQ(wait(server.port(), service()), std::nullopt) << a;
  }
}

TEST_F(Readiness, RefusesAnotherIdentityAtOnce) {
  // In turn: a port off by one, a pid given as a string, a port given as a fraction, a missing
  // port, and no JSON.
  for (const std::string body : {R"({"pid":4711,"port":4124})", R"({"pid":"4711","port":4123})",
                                 R"({"pid":4711,"port":4123.0})", R"({"pid":4711})", "not json"}) {
    LoopbackServer server([&](int) { return http(200, body); });
    auto e = wait(server.port(), service());
    ASSERT_TRUE(e) << body;
    EXPECT_EQ(e->message, "Something else on this computer answers on the local port. Try again.");
    EXPECT_EQ(e->stage, RemoteStage::Tunnel);
    // One request only: a wrong identity is final and is not retried, unlike the 503 answers in
    // the next test.
    EXPECT_EQ(server.served(), 1);
  }
}

TEST_F(Readiness, WaitsForAServiceThatComesUpAndGivesUpAfterTheBudget) {
  {
    // Requests 0 to 2 get 503 and request 3 gets the identity, so success needs retries.
    LoopbackServer server([&](int n) { return n < 3 ? http(503, "") : http(200, R"({"pid":4711,"port":4123})"); });
    EXPECT_EQ(wait(server.port(), service()), std::nullopt);
  }
  {
    // The body has the right identity, but the 503 status keeps it from being accepted.
    LoopbackServer server([&](int) { return http(503, R"({"pid":4711,"port":4123})"); });
    auto e = wait(server.port(), service());
    ASSERT_TRUE(e);
    EXPECT_EQ(e->message, "The service on Box doesn’t answer through the forwarded port.");
  }
  {
    // Nothing listens: refused tries until the budget.
    auto probe = HeldPort::bind(0);
    const auto port = probe->port();
    // Binding and releasing yields a port number that was free a moment ago, so connections to it
    // are refused.
    probe->release();
    auto e = wait(port, service());
    ASSERT_TRUE(e);
    EXPECT_EQ(e->stage, RemoteStage::Tunnel);
  }
}

TEST_F(Readiness, AnOldServiceIsADaemonFailureAndOtherInstanceAnswersPass) {
  const std::string healthy = http(200, R"({"pid":4711,"port":4123})");
  {
    // The same second request that passes with 404 fails with 403, and the failure is blamed on
    // the far service, not on the tunnel.
    LoopbackServer server([&](int n) { return n == 0 ? healthy : http(403, ""); });
    auto e = wait(server.port(), service());
    ASSERT_TRUE(e);
    EXPECT_EQ(e->message, "The service on Box was started by an older version of tessmerel. Restart it there, then check again.");
    EXPECT_EQ(e->stage, RemoteStage::Daemon);
  }
  {
    // Silence on the second request counts as a pass, since the identity was already confirmed.
    LoopbackServer server([&](int n) { return n == 0 ? healthy : std::string("<hang>"); });
    EXPECT_EQ(wait(server.port(), service()), std::nullopt);
  }
}

TEST_F(Readiness, AnSshThatExitedIsExplainedInsteadOfTheProbe) {
  tunnel_ = spawn(fake_ssh("ssh: connect to host 127.0.0.1 port 9: Connection refused\\n", false));
  // The exit must have happened before the probe starts, so that the closed port below is
  // explained by ssh's own words. The expected message drops the "ssh: " prefix and names the
  // target.
  for (int i = 0; i < 500 && !tunnel_exited(*tunnel_); ++i) std::this_thread::sleep_for(10ms);
  auto probe = HeldPort::bind(0);
  const auto port = probe->port();
  probe->release();
  auto e = wait(port, service());
  ASSERT_TRUE(e);
  EXPECT_EQ(e->message, "SSH can’t reach me@box: connect to host 127.0.0.1 port 9: Connection refused");
}

TEST(HealthAnswers, ContentLengthCountsOnlyItsFirstExactLine) {
  // A leading plus is accepted, but a space before the colon makes the name inexact. Case is
  // ignored, and of two lines the first wins, so 7 and not 9.
  EXPECT_EQ(read_content_length("HTTP/1.1 200 OK\r\nContent-Length: +2\r\n"), 2u);
  EXPECT_EQ(read_content_length("HTTP/1.1 200 OK\r\ncontent-length : 2\r\n"), std::nullopt);
  EXPECT_EQ(read_content_length("HTTP/1.1 200 OK\r\nCONTENT-LENGTH: 7\r\ncontent-length: 9"), 7u);
  EXPECT_EQ(read_content_length("HTTP/1.1 200 OK\r\nContent-Length: x\r\n"), std::nullopt);
  EXPECT_EQ(read_health_identity(R"(a{"pid":1,"port":2}b)"), (HealthIdentity{1, 2}));
  // A negative pid and a port one above 65535 are left unset instead of wrapping round; 65536 cut
  // to 16 bits would read as 0.
  EXPECT_EQ(read_health_identity(R"({"pid":-1,"port":65536})"), (HealthIdentity{}));
  // An answer nested too deep is no identity at all.
  EXPECT_EQ(read_health_identity(R"({"pid":1,"port":2,"x":)" + std::string(200000, '[') + std::string(200000, ']') +
                                 "}"),
            (HealthIdentity{}));
}

}  // namespace
}  // namespace tessmerel::connections
