// The loopback health probe: a minimal HTTP/1.1 client that sends one GET over plain TCP,
// reads just enough of the answer to find the status line, and gives its status code. Used
// for the local service before the workbench is shown and for distant services through
// their tunnels. Nothing here logs or reports an error: every failure is "no status".
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>
#include <boost/url/url_view.hpp>

#include "runtime/task.h"
#include "shell/core/services.h"

namespace tessmerel {

// The request written as soon as the connection is open.
std::string health_request_text(std::string_view path, std::string_view host, std::uint16_t port);

// The status of an HTTP/1.x status line: the first word must begin with "HTTP/1." and be at
// least 7 bytes, the second an unsigned decimal ("+" allowed) from 100 to 599.
std::optional<std::uint16_t> parse_status_line(std::string_view text);

// Host text and port (explicit, else the scheme's default: 80 for http, 443 for https).
struct ProbeTarget {
  std::string host;          // as the address writes it, for the Host header
  std::string connect_host;  // without the brackets of an IPv6 literal
  std::uint16_t port = 0;
};
std::optional<ProbeTarget> probe_target(boost::urls::url_view address);

// Opens a connection and writes the GET; nothing when any step fails.
runtime::Task<std::optional<boost::asio::ip::tcp::socket>> send_http_get(boost::urls::url_view address,
                                                                         std::string path);

// Sends the GET and reads the status line (at most 256 bytes before giving up on a line end).
runtime::Task<std::optional<std::uint16_t>> read_http_status(boost::urls::url_view address, std::string path);

// True when GET /health on the address answers 2xx within the limit.
runtime::Task<bool> health_ok(std::string address, std::chrono::milliseconds limit);

// Sets ShellServices::health_ok to the probe above.
void install_health_services(ShellServices& services);

}  // namespace tessmerel
