#pragma once
// The paired remote run: two verbs of the tool on another machine over one ssh connection.
// The remote shell runs "desktop hello", prints a marker line and waits for a go-ahead on its
// standard input before it runs "daemon start". The caller looks at the hello in between and
// either finishes the pair or drops it, which ends the remote shell without starting anything.
//
//   auto pair = co_await run_remote_pair(remote_cli_handle(ssh_program(), target));
//   if (!pair) return explain_remote_failure(pair.error(), 1, label, target);
//   if (!protocol_fits(pair->hello)) return ...;            // dropping the pair kills ssh
//   auto started = co_await finish_remote_pair(std::move(*pair));
//   if (!started) return explain_remote_failure(started.error(), 2, label, target);
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "cli/error.h"
#include "cli/process.h"
#include "cli/records/hello.h"
#include "cli/records/service.h"
#include "cli/runner.h"
#include "json/result.h"

namespace tessmerel::cli {

inline constexpr std::string_view kRemoteMarker = "--tessmerel-next--";
inline constexpr std::string_view kRemoteGoAhead = "go";
inline constexpr std::chrono::seconds kRemotePhase1Limit{20};
inline constexpr std::chrono::seconds kRemotePhase2Limit{60};
// Bytes of the first answer up to and including the marker line.
inline constexpr std::size_t kRemotePhase1OutputLimit = 1048576;

// The time limits of the two phases (tests shorten them).
struct RemotePairLimits {
  std::chrono::nanoseconds phase1 = kRemotePhase1Limit;
  std::chrono::nanoseconds phase2 = kRemotePhase2Limit;
};

// The first and second verb of the pair.
std::vector<std::string> remote_first_words();   // "desktop", "hello", "--json"
std::vector<std::string> remote_second_words();  // "daemon", "start", "--json"

// The remote shell line of the pair (the last argument of ssh).
std::string remote_pair_command_line();

// The live ssh process between the two phases. Move-only; dropping it kills ssh, and the
// remote shell, still waiting for the go-ahead, then ends without starting the service.
class RemotePair {
 public:
  RemotePair(RemotePair&&) noexcept = default;
  RemotePair& operator=(RemotePair&&) noexcept = default;

  // The first answer.
  DesktopHello hello;
  // The label of the second verb ("daemon start").
  std::string second_label;

  pid_t pid() const { return child_.pid(); }

 private:
  RemotePair() = default;
  friend boost::asio::awaitable<Result<RemotePair, CliError>> run_remote_pair(CliHandle handle,
                                                                             RemotePairLimits limits);
  friend boost::asio::awaitable<Result<DaemonStartResult, CliError>> finish_remote_pair(RemotePair pair);

  ChildProcess child_;
  std::optional<Pipe> stdin_;
  std::optional<Pipe> stdout_;
  RemotePairLimits limits_;
  std::string carried_;  // bytes read past the marker line: the start of the second answer
  Drain stderr_;         // kept across both phases (8192-byte tail)
};

// Phase 1: starts ssh and reads the hello (20 seconds for the whole phase). A local handle is
// refused with Io "two verbs share a run only on another machine".
boost::asio::awaitable<Result<RemotePair, CliError>> run_remote_pair(CliHandle handle,
                                                                     RemotePairLimits limits = {});

// Phase 2: sends the go-ahead and reads the service start (60 seconds); consumes the pair.
boost::asio::awaitable<Result<DaemonStartResult, CliError>> finish_remote_pair(RemotePair pair);

// Where a failed remote step broke down. Tunnel belongs to the ssh tunnels.
enum class RemoteStage { Ssh, Cli, Daemon, Tunnel };
std::string_view remote_stage_name(RemoteStage stage);  // "ssh", "cli", "daemon", "tunnel"

struct RemoteFailure {
  std::string text;
  RemoteStage stage = RemoteStage::Ssh;
  bool operator==(const RemoteFailure&) const = default;
};

// The sentence for a failure of phase 1 or 2 of a paired run; `label` is the connection's
// name, `target` the ssh destination.
RemoteFailure explain_remote_failure(const CliError& error, int phase, std::string_view label,
                                     std::string_view target);

// The sentence for ssh's own failure (exit 255) from its standard error.
std::string explain_ssh_failure(std::string_view stderr_text, std::string_view target);

// The ssh program: TESSMEREL_DESKTOP_SSH when set and not empty (unchanged), else "ssh".
// Read afresh at every call.
std::string ssh_program();

}  // namespace tessmerel::cli
