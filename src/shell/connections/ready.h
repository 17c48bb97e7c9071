// Proof that a tunnel works: through the forwarded loopback port, /health must answer with the
// process id and port of the service the far tool just started, and /api/instance must not
// say 403 (a service that an older tool started).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "cli/records/service.h"
#include "runtime/task.h"
#include "shell/connections/status.h"
#include "shell/connections/tunnel.h"

namespace tessmerel::connections {

struct HealthIdentity {
  std::optional<std::uint32_t> pid;
  std::optional<std::uint16_t> port;
  bool operator==(const HealthIdentity&) const = default;
};

// From a /health body: the text from its first "{" to its last "}" read as a JSON object;
// "pid" and "port" count only as non-negative integers in range.
HealthIdentity read_health_identity(std::string_view body);

// The expected body length of a head: the first "content-length" line (letter case ignored,
// nothing before the colon), its value an unsigned decimal with an optional "+".
std::optional<std::size_t> read_content_length(std::string_view head);

struct ReadyTimings {
  std::chrono::milliseconds budget{12000};  // for the /health tries
  std::chrono::milliseconds try_limit{3000};
  std::chrono::milliseconds pause{250};
  std::chrono::milliseconds instance_limit{3000};
};

struct TunnelNames {
  std::string label;
  std::string target;
};

// Nothing when the tunnel is ready, else why not. Reads the tunnel, never stops it.
runtime::Task<std::optional<ConnectError>> wait_tunnel_ready(SshTunnel& tunnel, std::string origin,
                                                             cli::DaemonStartResult service, TunnelNames names,
                                                             ReadyTimings timings = {});

}  // namespace tessmerel::connections
