// The loopback health probe against a scripted TCP peer on 127.0.0.1.
#include "shell/boot/health_probe.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sys/time.h>

#include <atomic>
#include <cerrno>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/url/parse.hpp>
#include <gtest/gtest.h>

#include "runtime/runtime.h"

namespace tessmerel {
namespace {

using namespace std::chrono_literals;

// Accepts one connection, keeps what it was sent, answers with the given pieces (each sent
// separately, a short pause between them), then closes, or holds the connection open until
// the test ends when `hold` is set. Without `hold` it notes how the prober left: "closed" (an
// orderly close) or "reset".
class ScriptedPeer {
 public:
  explicit ScriptedPeer(std::vector<std::string> pieces, bool hold = false) : pieces_(std::move(pieces)), hold_(hold) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 4);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~ScriptedPeer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string request() { return request_.get_future().get(); }
  std::string ending() { return ending_.get_future().get(); }

 private:
  void serve() {
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    std::string got;
    char buf[512];
    while (got.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, size_t(n));
    }
    request_.set_value(got);
    for (const auto& p : pieces_) {
      if (::send(c, p.data(), p.size(), MSG_NOSIGNAL) < 0) break;
      std::this_thread::sleep_for(20ms);
    }
    while (hold_ && !stop_) std::this_thread::sleep_for(10ms);
    if (!hold_) {
      // Done sending: the prober sees the end of the answer, and its close is waited for.
      ::shutdown(c, SHUT_WR);
      timeval limit{5, 0};
      ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      char byte = 0;
      const ssize_t n = ::recv(c, &byte, 1, 0);
      ending_.set_value(n == 0 ? "closed" : n < 0 && errno == ECONNRESET ? "reset" : "other");
    }
    ::close(c);
  }
  std::vector<std::string> pieces_;
  bool hold_ = false;
  std::atomic<bool> stop_{false};
  int fd_ = -1;
  int port_ = 0;
  std::promise<std::string> request_;
  std::promise<std::string> ending_;
  std::thread thread_;
};

class HealthProbeTest : public ::testing::Test {
 protected:
  template <class T>
  T run(runtime::Task<T> task) {
    return boost::asio::co_spawn(rt.executor(), std::move(task), boost::asio::use_future).get();
  }
  std::optional<std::uint16_t> status_of(const std::string& url) {
    return run(read_http_status(boost::urls::parse_absolute_uri(url).value(), "/health"));
  }
  runtime::Runtime rt{2};
};

TEST_F(HealthProbeTest, SendsTheFixedRequestAndReadsTheStatus) {
  ScriptedPeer peer({"HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n"});
  EXPECT_TRUE(run(health_ok(peer.url() + "/", 3000ms)));
  EXPECT_EQ(peer.request(), "GET /health HTTP/1.1\r\nHost: 127.0.0.1:" + peer.url().substr(17) +
                                "\r\nAccept: application/json\r\nUser-Agent: TessmerelDesktop\r\nConnection: close\r\n\r\n");
}

TEST_F(HealthProbeTest, AnswersAndTheirStatus) {
  struct Case {
    std::vector<std::string> pieces;
    std::optional<std::uint16_t> status;
  };
  const std::vector<Case> cases = {
      {{"HTTP/1.1 301 Moved\r\n\r\n"}, 301},
      {{"HTTP/1.1 2", "03 Accepted\r\n"}, 203},              // split inside the number
      {{std::string(300, 'x')}, std::nullopt},                  // no line end: stops at 256 bytes
      {{"HTTP/1.0 200" + std::string(290, ' ')}, 200},         // the status read from the first 256 bytes
      {{"HTTP/2 200\r\n"}, std::nullopt},
      {{""}, std::nullopt},                                      // closed without a word
  };
  for (const auto& c : cases) {
    ScriptedPeer peer(c.pieces);
    EXPECT_EQ(status_of(peer.url()), c.status) << c.pieces[0].substr(0, 40);
  }
  ScriptedPeer moved({"HTTP/1.1 301 Moved\r\n\r\n"});
  EXPECT_FALSE(run(health_ok(moved.url(), 3000ms)));
}

// The prober reads the status line, drops what else of the answer has come and closes in order,
// so that the service does not see its answer reset; the rest it drops is bounded, so a peer
// that sends more than that still gets its status read and the connection ended.
TEST_F(HealthProbeTest, WhatHasComeOfTheAnswerIsReadBeforeClosing) {
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nX-Padding: " + std::string(400, 'p') +
                           "\r\nContent-Length: 40\r\n\r\n";
  const std::string body = R"({"ok":true,"pid":4242,"version":"1.2.3"})";
  struct Case {
    std::string name;
    std::string answer;
    std::string ending;
  };
  const std::vector<Case> cases = {
      {"the status line alone", "HTTP/1.1 204 No Content\r\n", "closed"},
      {"long headers and a body at once", head + body, "closed"},
  };
  for (const auto& c : cases) {
    ScriptedPeer peer({c.answer});
    const auto status = status_of(peer.url());
    EXPECT_EQ(peer.ending(), c.ending) << c.name;
    EXPECT_TRUE(status && *status >= 200 && *status <= 204) << c.name;
  }
  // A mebibyte in one send: the prober stops dropping at its bound (how the peer then sees the
  // close depends on what was left unread).
  ScriptedPeer flood({head + std::string(1 << 20, 'x')});
  EXPECT_EQ(status_of(flood.url()), std::optional<std::uint16_t>(200));
}

TEST_F(HealthProbeTest, LocalhostIsProbedWithoutTheResolver) {
  ScriptedPeer peer({"HTTP/1.1 200 OK\r\n"});
  std::string url = peer.url();
  url.replace(url.find("127.0.0.1"), 9, "localhost");
  EXPECT_TRUE(run(health_ok(url, 3000ms)));
  EXPECT_NE(peer.request().find("Host: localhost:"), std::string::npos);
}

TEST_F(HealthProbeTest, SilentOrMissingPeersAreNotHealthy) {
  // Accepts and never answers: false once the limit passes.
  ScriptedPeer silent({}, /*hold=*/true);
  EXPECT_FALSE(run(health_ok(silent.url(), 200ms)));
  // Nothing listens: refused.
  std::string closed_url;
  {
    ScriptedPeer gone({"HTTP/1.1 200 OK\r\n"});
    closed_url = gone.url();
    EXPECT_TRUE(run(health_ok(closed_url, 3000ms)));
  }
  EXPECT_FALSE(run(health_ok(closed_url, 3000ms)));
  // Addresses that name nowhere to connect.
  for (const char* bad : {"not a url", "file:///tmp/x", "ftp://127.0.0.1/"})
    EXPECT_FALSE(run(health_ok(bad, 3000ms))) << bad;
}

// The address is read as every origin of the application is: one whose authority the URL
// parser would stop short of names another host, and is not probed at the part it read.
TEST_F(HealthProbeTest, AnAuthorityReadOnlyInPartIsNotProbed) {
  ScriptedPeer peer({"HTTP/1.1 200 OK\r\n"});  // answers the first connection only
  const std::string port = peer.url().substr(17);
  for (const std::string& bad : {"http://127.0.0.1.evil.example:" + port + "/", peer.url() + "x/",
                                 peer.url() + ".evil.example/", "http://x@127.0.0.1:" + port + "@evil.example/"})
    EXPECT_FALSE(run(health_ok(bad, 3000ms))) << bad;
  EXPECT_TRUE(run(health_ok(peer.url() + "/", 3000ms))) << "an earlier probe took the peer's one answer";
}

TEST(HealthProbe, StatusLines) {
  const std::vector<std::pair<std::string, std::optional<std::uint16_t>>> cases = {
      {"HTTP/1.1 200 OK", 200},   {"  \r\n HTTP/1.0   404", 404}, {"HTTP/1.1 +200", 200},
      {"HTTP/1.1 99", std::nullopt}, {"HTTP/1.1 600", std::nullopt}, {"http/1.1 200", std::nullopt},
      {"HTTP/1.1", std::nullopt},    {"HTTP/1.1 +", std::nullopt},    {"HTTP/1.1 2x0", std::nullopt},
      {"HTTP/1.1 65536", std::nullopt}, {"HTTP/1.1\xc2\xa0" "200", 200}, {"HTTP/1. 200", 200}, {"HTTP/1 200", std::nullopt},
  };
  for (const auto& [line, status] : cases) EXPECT_EQ(parse_status_line(line), status) << line;
}

TEST(HealthProbe, TargetsTakeTheSchemesDefaultPort) {
  auto target = [](const char* u) { return probe_target(boost::urls::parse_absolute_uri(u).value()); };
  EXPECT_EQ(target("http://127.0.0.1/")->port, 80);
  EXPECT_EQ(target("https://localhost/x")->port, 443);
  EXPECT_EQ(target("http://127.0.0.1:4242")->port, 4242);
  EXPECT_EQ(target("http://127.0.0.1:/")->port, 80);  // an empty port is the default one
  // The Host header keeps the brackets of an IPv6 literal; the connection drops them.
  EXPECT_EQ(target("http://[::1]:5/")->host, "[::1]");
  EXPECT_EQ(target("http://[::1]:5/")->connect_host, "::1");
  EXPECT_EQ(health_request_text("/health", "[::1]", 5).substr(0, 37), "GET /health HTTP/1.1\r\nHost: [::1]:5\r\n");
  EXPECT_FALSE(target("ws://127.0.0.1/"));
  EXPECT_FALSE(target("http:/no-host"));
}

}  // namespace
}  // namespace tessmerel
