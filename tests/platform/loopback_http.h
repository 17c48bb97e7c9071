#pragma once
// A loopback HTTP/1.1 server for tests in real windows: it listens on 127.0.0.1 (a free port),
// accepts in a thread of its own and serves each connection on a thread of its own, through
// the test's `serve`, once the head of the request has arrived.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace tessmerel::gtk_test {

struct HttpRequest {
  std::string target;  // as in the request line: the path and its query

  std::string path() const { return target.substr(0, target.find('?')); }
  // The value of `name` in the query, as written there ("" when it is not there).
  std::string query_value(std::string_view name) const {
    const auto q = target.find('?');
    if (q == std::string::npos) return "";
    const std::string query = "&" + target.substr(q + 1);
    const auto at = query.find("&" + std::string(name) + "=");
    if (at == std::string::npos) return "";
    const auto start = at + name.size() + 2;
    return query.substr(start, query.find('&', start) - start);
  }
};

class LoopbackHttp {
 public:
  // Answers one request on `fd`; true keeps the connection open until the server ends (a
  // response that never finishes), false has the server close it at once.
  using Serve = std::function<bool(int fd, const HttpRequest& request)>;

  // `on_stop` runs when the server ends, before it waits for the connections' threads: it
  // lets go of a `serve` that is still waiting for something.
  explicit LoopbackHttp(Serve serve, std::function<void()> on_stop = {})
      : serve_(std::move(serve)), on_stop_(std::move(on_stop)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener_, 16) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      return;
    if (::pipe2(stop_, O_CLOEXEC) != 0) return;
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  LoopbackHttp(const LoopbackHttp&) = delete;
  LoopbackHttp& operator=(const LoopbackHttp&) = delete;

  ~LoopbackHttp() {
    if (acceptor_.joinable()) {
      (void)!::write(stop_[1], "x", 1);
      acceptor_.join();
    }
    if (on_stop_) on_stop_();
    for (auto& t : connections_) t.join();
    for (int fd : kept_) ::close(fd);
    for (int fd : {listener_, stop_[0], stop_[1]})
      if (fd >= 0) ::close(fd);
  }

  bool ready() const { return port_ != 0 && acceptor_.joinable(); }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

  static void write_all(int fd, std::string_view text) {
    while (!text.empty()) {
      const ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      text.remove_prefix(std::size_t(n));
    }
  }

  // A whole response that closes the connection and is never cached.
  static std::string response(std::string_view status, std::string_view type, std::string_view body) {
    std::string out = "HTTP/1.1 " + std::string(status) + "\r\nContent-Type: " + std::string(type) +
                      "\r\nContent-Length: " + std::to_string(body.size()) +
                      "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n";
    out += body;
    return out;
  }

 private:
  void accept_loop() {
    for (;;) {
      pollfd fds[2] = {{listener_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) continue;
      if (fds[1].revents) return;
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) connections_.emplace_back([this, fd] { serve_connection(fd); });
    }
  }

  void serve_connection(int fd) {
    HttpRequest request;
    if (!read_head(fd, request)) {
      ::close(fd);
      return;
    }
    if (!serve_(fd, request)) {
      ::close(fd);
      return;
    }
    std::lock_guard lock(kept_mutex_);
    kept_.push_back(fd);
  }

  // Reads up to the end of the request's head (2 s at most, and not past the server's end).
  bool read_head(int fd, HttpRequest& request) {
    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      pollfd fds[2] = {{fd, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (::poll(fds, 2, 2000) <= 0 || fds[1].revents) return false;
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return false;
      head.append(buf, std::size_t(n));
    }
    const auto sp = head.find(' ');
    if (sp == std::string::npos) return false;
    request.target = head.substr(sp + 1, head.find(' ', sp + 1) - sp - 1);
    return true;
  }

  Serve serve_;
  std::function<void()> on_stop_;
  int listener_ = -1;
  int stop_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  std::thread acceptor_;
  std::vector<std::thread> connections_;  // touched by the acceptor only, until it has ended
  std::mutex kept_mutex_;
  std::vector<int> kept_;
};

}  // namespace tessmerel::gtk_test
