/*
 * Starts, watches and stops the ssh process that forwards a loopback port. spawn_ssh_tunnel puts
 * the child and the drain of its standard error into an SshTunnel; poll then reports the child's
 * state, and read_tunnel_exit and explain_tunnel_exit turn its last output into an error for the
 * user. Stopping takes the child out of the tunnel and kills it in the background. Until that
 * child is reaped its port stays in a process-wide list, which wait_port_let_go watches.
 */
#include "shell/connections/tunnel.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <mutex>
#include <set>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "cli/remote.h"
#include "json/text.h"

namespace tessmerel::connections {

SshTunnel::SshTunnel(std::optional<std::uint32_t> pid, cli::Drain drain, cli::ChildProcess child,
                     std::uint16_t local_port)
    : pid(pid), local_port(local_port), child_(std::move(child)), drain_(std::move(drain)) {}

SshTunnel::~SshTunnel() { stop_tunnel(*this); }

// The exchange empties the member under the lock, so one caller at most gets the child. A plain
// move would leave the optional engaged, and poll would question a moved-from process.
std::optional<cli::ChildProcess> SshTunnel::take_child() {
  std::lock_guard lock(mutex_);
  return std::exchange(child_, std::nullopt);
}

SshTunnel::ChildState SshTunnel::poll() {
  std::lock_guard lock(mutex_);
  if (!child_) return ChildState::None;
  auto polled = child_->try_wait();
  if (!polled || polled->has_value()) return ChildState::Exited;
  return ChildState::Running;
}

std::vector<std::string> ssh_tunnel_args(std::string_view target, std::uint16_t local_port, std::uint16_t remote_port) {
  // Without ExitOnForwardFailure ssh would keep running with no forward, and poll would call it
  // healthy. BatchMode forbids prompts, as there is no input to answer them. A silent server ends
  // ssh after about 45 s (3 unanswered probes, 15 s apart). ControlMaster and ControlPath keep the
  // forward in this process instead of a shared connection, so killing it ends the tunnel. "--"
  // stops the target from being read as an option.
  return {"-N",
          "-o", "BatchMode=yes",
          "-o", "ConnectTimeout=10",
          "-o", "ExitOnForwardFailure=yes",
          "-o", "ServerAliveInterval=15",
          "-o", "ServerAliveCountMax=3",
          "-o", "ControlMaster=no",
          "-o", "ControlPath=none",
          "-o", "LogLevel=ERROR",
          "-L", fmt::format("127.0.0.1:{}:127.0.0.1:{}", local_port, remote_port),
          "--", std::string(target)};
}

runtime::Task<Result<TunnelPtr, std::error_code>> spawn_ssh_tunnel(std::string program,
                                                                   std::optional<std::string> search_path,
                                                                   std::string target, std::uint16_t local_port,
                                                                   std::uint16_t remote_port) {
  cli::SpawnRequest req;
  req.program = program;
  req.args = ssh_tunnel_args(target, local_port, remote_port);
  if (search_path) req.env.emplace_back("PATH", *search_path);
  req.pipe_stdin = false;
  req.pipe_stdout = false;
  req.pipe_stderr = true;
  auto ex = co_await boost::asio::this_coro::executor;
  auto child = co_await cli::ChildProcess::spawn_async(ex, std::move(req));
  if (!child) co_return Err{child.error()};
  std::optional<std::uint32_t> pid;
  // Stays empty for a child already reaped, since the system may give its number to another
  // process.
  if (!child->reaped() && child->pid() > 0) pid = static_cast<std::uint32_t>(child->pid());
  // The pid and the error pipe are taken before the child is moved into the tunnel below.
  auto drain = cli::spawn_pipe_drain(ex, child->take_stderr(), 8192);
  co_return std::make_unique<SshTunnel>(pid, std::move(drain), std::move(*child), local_port);
}

namespace {

// The local ports of tunnels stopped while their ssh has not ended yet: it still listens there
// for the moment it takes to die.
std::mutex letting_go_mutex;
// A multiset, because two stopped tunnels can have used the same port; it stays listed until both
// have ended.
std::multiset<std::uint16_t> letting_go;

bool is_letting_go(std::uint16_t port) {
  std::lock_guard lock(letting_go_mutex);
  return letting_go.count(port) != 0;
}

}  // namespace

void stop_tunnel(SshTunnel& tunnel) {
  auto child = tunnel.take_child();
  // Nothing is left after take_child or an earlier stop, so the destructor can call this again
  // without effect.
  if (!child) return;
  const std::uint16_t port = tunnel.local_port;
  {
    // Listed before the kill, so the callback finds its entry however soon the process ends.
    std::lock_guard lock(letting_go_mutex);
    letting_go.insert(port);
  }
  child->kill_and_reap([port] {
    std::lock_guard lock(letting_go_mutex);
    // Erasing by iterator removes one entry; erasing by value would drop those of other tunnels on
    // this port too.
    letting_go.erase(letting_go.find(port));
  });
}

runtime::Task<void> wait_port_let_go(std::uint16_t port, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Looks every 10 ms and holds the lock only while looking, so the callback can get in. The
  // caller isn't told whether the port was freed or the limit passed.
  while (is_letting_go(port) && std::chrono::steady_clock::now() < deadline) {
    boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(10));
    co_await pause.async_wait(boost::asio::use_awaitable);
  }
}

bool tunnel_exited(SshTunnel& tunnel) { return tunnel.exited(); }

runtime::Task<std::string> read_tunnel_exit(SshTunnel& tunnel) {
  // Still running, or stopped (no child any more): nothing to read.
  if (tunnel.poll() != SshTunnel::ChildState::Exited) co_return std::string();
  cli::Drain drain = tunnel.drain();
  co_return co_await drain.finish(std::chrono::milliseconds(200));
}

ConnectError explain_tunnel_exit(std::string_view stderr_text, std::string_view label, std::string_view target) {
  // Lowercased for the search only; explain_ssh_failure gets the original text. The unsigned char
  // parameter keeps bytes above 127 valid for tolower.
  std::string lower(stderr_text);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  if (lower.find("address already in use") != std::string::npos || lower.find("cannot listen to port") != std::string::npos)
    return {"The local port is already taken. Try again.", RemoteStage::Tunnel};
  if (!json::trim_space(stderr_text).empty())
    return {cli::explain_ssh_failure(stderr_text, target), RemoteStage::Tunnel};
  return {fmt::format("The connection to {} closed.", label), RemoteStage::Tunnel};
}

}  // namespace tessmerel::connections
