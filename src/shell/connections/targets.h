// The two services every way of reaching another machine starts with: whether a saved ssh
// target may be handed to ssh at all, and the loopback port through which the distant
// workbench is reached, held bound until ssh claims it.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>

#include "json/result.h"
#include "shell/connections/status.h"

namespace tessmerel {

// A listening socket on 127.0.0.1 that never accepts; closing it frees the port. Bound with
// SO_REUSEADDR (a port whose tunnel was just killed is in TIME_WAIT and would otherwise be
// refused, moving the origin at every reconnect; a port another program listens on is still
// refused) and close-on-exec (no ssh child inherits it).
class HeldPort {
 public:
  // Binds and listens; the error is the system's.
  static Result<HeldPort, std::error_code> bind(std::uint16_t port);
  HeldPort(HeldPort&& other) noexcept;
  HeldPort& operator=(HeldPort&& other) noexcept;
  HeldPort(const HeldPort&) = delete;
  HeldPort& operator=(const HeldPort&) = delete;
  ~HeldPort();

  std::uint16_t port() const { return port_; }
  int fd() const { return fd_; }
  // Closes the socket now.
  void release() noexcept;

 private:
  HeldPort(int fd, std::uint16_t port) : fd_(fd), port_(port) {}
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

namespace connections {

inline constexpr std::string_view kTargetEmptyText = "Enter the server’s SSH target, such as build-box or me@server.";
inline constexpr std::string_view kTargetTooLongText = "An SSH target is at most 255 characters.";
inline constexpr std::string_view kTargetDashText = "An SSH target can’t start with a dash.";
inline constexpr std::string_view kTargetFormText = "Use a host from your SSH config, user@host, or ssh://user@host:port.";

// The trimmed target, or the refusal's text. Only ASCII names, "user@host", and the ssh://
// form with an optional port and a bracketed IPv6 address pass, so no blank, control or
// non-ASCII character and no leading dash ever reaches ssh.
Result<std::string, std::string> validate_ssh_target(std::string_view text);
bool check_target_host(std::string_view text, bool brackets_allowed);
bool is_ssh_name(std::string_view text);

// Binds 127.0.0.1 at the saved port (0 or none: no saved port), else at a port the system
// chooses. Ports in `avoid` (other connections' saved ports, the local workbench's port) are
// passed over in both cases, so two workbenches never share an origin. The error is the
// system's of the last bind.
Result<HeldPort, std::error_code> pick_local_port(std::optional<std::uint16_t> saved,
                                                  const std::set<std::uint16_t>& avoid = {});

// "This computer has no free local port. Try again." at the stage Tunnel.
ConnectError no_free_port_error();

}  // namespace connections
}  // namespace tessmerel
