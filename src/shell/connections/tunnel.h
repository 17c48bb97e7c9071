// The ssh local port forward that carries a distant workbench to a loopback port here: a
// long-running ssh with a fixed argument list, owned by exactly one holder at a time.
// Dropping the tunnel kills ssh (SIGKILL) without waiting for it; it is reaped on the runtime
// as soon as it has ended, so no zombie is left, and a connect that wants its port back waits
// for that end (wait_port_let_go).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "cli/process.h"
#include "json/result.h"
#include "runtime/task.h"
#include "shell/connections/status.h"

namespace tessmerel::connections {

class SshTunnel {
 public:
  SshTunnel(std::optional<std::uint32_t> pid, cli::Drain drain, cli::ChildProcess child, std::uint16_t local_port);
  ~SshTunnel();  // stop_tunnel
  SshTunnel(const SshTunnel&) = delete;
  SshTunnel& operator=(const SshTunnel&) = delete;

  const std::optional<std::uint32_t> pid;
  const std::uint16_t local_port;

  // Takes the child out under the "tunnel" lock (none afterwards).
  std::optional<cli::ChildProcess> take_child();
  enum class ChildState { None, Running, Exited };
  // Asks without waiting (an exited child is reaped); a failed question counts as exited.
  ChildState poll();
  // True when ssh no longer runs (no child, exited, or the question failed).
  bool exited() { return poll() != ChildState::Running; }
  const cli::Drain& drain() const { return drain_; }

 private:
  std::mutex mutex_;  // "tunnel": guards the child only
  std::optional<cli::ChildProcess> child_;
  cli::Drain drain_;
};

using TunnelPtr = std::unique_ptr<SshTunnel>;

// The arguments after the program, in their fixed order.
std::vector<std::string> ssh_tunnel_args(std::string_view target, std::uint16_t local_port, std::uint16_t remote_port);

// Starts ssh with standard input and output on the null device and standard error drained
// (last 8192 bytes). The environment is the application's, with PATH set to the search path
// when one is given.
runtime::Task<Result<TunnelPtr, std::error_code>> spawn_ssh_tunnel(std::string program,
                                                                   std::optional<std::string> search_path,
                                                                   std::string target, std::uint16_t local_port,
                                                                   std::uint16_t remote_port);

// Kills ssh (SIGKILL) and reaps it unless it was reaped already; errors ignored. Never waits:
// until the killed ssh has ended, its port counts as being let go.
void stop_tunnel(SshTunnel& tunnel);
// Ends once no stopped tunnel's ssh is still letting go of `port` (a killed process ends within
// milliseconds), or at `limit` (one the kernel holds).
runtime::Task<void> wait_port_let_go(std::uint16_t port, std::chrono::milliseconds limit);
bool tunnel_exited(SshTunnel& tunnel);
// What ssh wrote to its standard error once it has exited (waiting at most 200 ms for the
// drain to end); empty while it runs or once stopped.
runtime::Task<std::string> read_tunnel_exit(SshTunnel& tunnel);

// The port-taken text, an ssh failure, or "The connection to {} closed."; stage Tunnel.
ConnectError explain_tunnel_exit(std::string_view stderr_text, std::string_view label, std::string_view target);

}  // namespace tessmerel::connections
