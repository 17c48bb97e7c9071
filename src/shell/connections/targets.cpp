#include "shell/connections/targets.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <utility>
#include <vector>

#include "json/text.h"

namespace tessmerel {

namespace {
// errno lasts only until the next failing call, so bind saves this before it closes the socket.
std::error_code last_error() { return {errno, std::system_category()}; }
}  // namespace

Result<HeldPort, std::error_code> HeldPort::bind(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Err{last_error()};
  const int one = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
    auto ec = last_error();
    ::close(fd);
    return Err{ec};
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Listening is part of holding the port: on Linux, SO_REUSEADDR lets a second socket with the
  // same option bind a port that is bound but not listened on.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 1) != 0) {
    auto ec = last_error();
    ::close(fd);
    return Err{ec};
  }
  // For port 0 the system chooses the number, so the real one is read back from the socket.
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    auto ec = last_error();
    ::close(fd);
    return Err{ec};
  }
  return HeldPort(fd, ntohs(addr.sin_port));
}

// The source keeps -1, so its destructor closes nothing and the descriptor has one owner.
HeldPort::HeldPort(HeldPort&& other) noexcept : fd_(std::exchange(other.fd_, -1)), port_(other.port_) {}

HeldPort& HeldPort::operator=(HeldPort&& other) noexcept {
  if (this != &other) {
    release();
    fd_ = std::exchange(other.fd_, -1);
    port_ = other.port_;
  }
  return *this;
}

HeldPort::~HeldPort() { release(); }

void HeldPort::release() noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

namespace connections {

namespace {
bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}
bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
}  // namespace

bool is_ssh_name(std::string_view s) {
  if (s.empty()) return false;
  // A dash after the user is caught here: "me@-x" passes the leading-dash test on the whole
  // target, but its host "-x" fails.
  if (!(is_ascii_alnum(s.front()) || s.front() == '_')) return false;
  for (char c : s)
    if (!(is_ascii_alnum(c) || c == '-' || c == '.' || c == '_')) return false;
  return true;
}

bool check_target_host(std::string_view s, bool brackets_allowed) {
  std::string_view host = s;
  // Splits at the first "@"; a second one lands in the host and is refused there.
  if (const auto at = s.find('@'); at != std::string_view::npos) {
    if (!is_ssh_name(s.substr(0, at))) return false;
    host = s.substr(at + 1);
  }
  if (is_ssh_name(host)) return true;
  if (!brackets_allowed) return false;
  if (host.size() < 2 || host.front() != '[' || host.back() != ']') return false;
  const std::string_view inner = host.substr(1, host.size() - 2);
  if (inner.empty() || inner.find(':') == std::string_view::npos) return false;
  for (char c : inner)
    if (!(is_hex(c) || c == ':' || c == '.')) return false;
  return true;
}

Result<std::string, std::string> validate_ssh_target(std::string_view text) {
  const std::string_view t = json::trim_space(text);
  if (t.empty()) return Err{std::string(kTargetEmptyText)};
  if (t.size() > 255) return Err{std::string(kTargetTooLongText)};
  if (t.front() == '-') return Err{std::string(kTargetDashText)};
  const Err<std::string> bad{std::string(kTargetFormText)};
  constexpr std::string_view prefix = "ssh://";
  if (t.size() >= prefix.size() && t.substr(0, prefix.size()) == prefix) {
    const std::string_view rest = t.substr(prefix.size());
    std::string_view host = rest;
    // The last colon starts a port unless a "]" follows it. "me@[::1]:22" gives port 22 and host
    // "me@[::1]"; in "me@[::1]" the text after the last colon is "1]", so the whole rest is the
    // host.
    if (const auto colon = rest.rfind(':'); colon != std::string_view::npos) {
      const std::string_view after = rest.substr(colon + 1);
      if (after.find(']') == std::string_view::npos) {
        // At most five digits, so the sum below can't exceed 99999 and never overflows.
        if (after.empty() || after.size() > 5) return bad;
        unsigned value = 0;
        for (char c : after) {
          if (c < '0' || c > '9') return bad;
          value = value * 10 + static_cast<unsigned>(c - '0');
        }
        if (value < 1 || value > 65535) return bad;
        host = rest.substr(0, colon);
      }
    }
    if (!check_target_host(host, true)) return bad;
  } else if (!check_target_host(t, false)) {
    return bad;
  }
  // The prefix and port were split off only for checking; the trimmed text is returned whole.
  return std::string(t);
}

Result<HeldPort, std::error_code> pick_local_port(std::optional<std::uint16_t> saved,
                                                  const std::set<std::uint16_t>& avoid) {
  // A saved port that can't be bound is no error: the search goes on with a port from the system.
  if (saved && *saved != 0 && !avoid.count(*saved)) {
    if (auto held = HeldPort::bind(*saved)) return std::move(*held);
  }
  // A port the system picks that must be passed over stays bound while the next one is
  // picked, so the system cannot hand it out again.
  std::vector<HeldPort> passed_over;
  // Ends after 64 avoided ports with address_in_use; returning closes the ones passed over.
  for (int attempt = 0; attempt < 64; ++attempt) {
    auto held = HeldPort::bind(0);
    if (!held) return Err{held.error()};
    if (!avoid.count(held->port())) return std::move(*held);
    passed_over.push_back(std::move(*held));
  }
  return Err{std::make_error_code(std::errc::address_in_use)};
}

ConnectError no_free_port_error() {
  return ConnectError{"This computer has no free local port. Try again.", RemoteStage::Tunnel};
}

}  // namespace connections
}  // namespace tessmerel
