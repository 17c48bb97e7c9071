#include "shell/boot/health_probe.h"

#include <algorithm>
#include <charconv>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/url/url.hpp>
#include <fmt/format.h>

#include "cli/process.h"
#include "cli/text.h"
#include "runtime/boost_url.h"
#include "runtime/timeout.h"

namespace tessmerel {
namespace {

using boost::asio::ip::tcp;
constexpr auto kNoThrow = boost::asio::as_tuple(boost::asio::use_awaitable);

constexpr std::size_t kReadSize = 64;
constexpr std::size_t kHeadLimit = 256;
// How much of the answer's rest, already come, is read and dropped before closing.
constexpr std::size_t kRestLimit = 64 * 1024;

// Reads and drops what of the answer has already come, without waiting for more: a socket
// closed with unread data resets the connection, and the service's writing of the rest of its
// answer fails. Bounded, for a peer that keeps sending.
void drop_what_has_come(tcp::socket& socket) {
  char sink[4096];
  for (std::size_t dropped = 0; dropped < kRestLimit;) {
    boost::system::error_code ec;
    const std::size_t ready = socket.available(ec);
    if (ec || ready == 0) return;
    const std::size_t n = socket.read_some(boost::asio::buffer(sink, std::min(ready, sizeof sink)), ec);
    if (ec || n == 0) return;
    dropped += n;
  }
}

}  // namespace

std::string health_request_text(std::string_view path, std::string_view host, std::uint16_t port) {
  return fmt::format(
      "GET {} HTTP/1.1\r\nHost: {}:{}\r\nAccept: application/json\r\nUser-Agent: TessmerelDesktop\r\n"
      "Connection: close\r\n\r\n",
      path, host, port);
}

std::optional<std::uint16_t> parse_status_line(std::string_view text) {
  const auto w = cli::split_unicode_space(cli::lossy_utf8(text));
  if (w.size() < 2 || w[0].size() < 7 || !w[0].starts_with("HTTP/1.")) return std::nullopt;
  std::string_view digits = w[1];
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  std::uint16_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  if (value < 100 || value > 599) return std::nullopt;
  return value;
}

std::optional<ProbeTarget> probe_target(boost::urls::url_view address) {
  if (!address.has_authority() || address.host().empty()) return std::nullopt;
  ProbeTarget target;
  // The Host header names the host as the address writes it (an IPv6 literal in brackets);
  // the connection uses the bare address.
  target.host = std::string(address.host());
  target.connect_host = address.host_type() == boost::urls::host_type::ipv6 ? address.host_address() : target.host;
  if (address.has_port() && !address.port().empty()) {
    target.port = address.port_number();
    if (target.port == 0) return std::nullopt;
  } else if (address.scheme_id() == boost::urls::scheme::http) {
    target.port = 80;
  } else if (address.scheme_id() == boost::urls::scheme::https) {
    target.port = 443;
  } else {
    return std::nullopt;
  }
  return target;
}

runtime::Task<std::optional<tcp::socket>> send_http_get(boost::urls::url_view address, std::string path) {
  auto target = probe_target(address);
  if (!target) co_return std::nullopt;
  auto ex = co_await boost::asio::this_coro::executor;
  tcp::socket socket(ex);
  boost::system::error_code ec;
  auto literal = boost::asio::ip::make_address(target->connect_host, ec);
  if (!ec) {
    auto [connect_ec] = co_await socket.async_connect(tcp::endpoint(literal, target->port), kNoThrow);
    if (connect_ec) co_return std::nullopt;
  } else if (target->connect_host == "localhost") {
    // The loopback name needs no resolver (whose wait cannot be cut short by the deadline).
    bool connected = false;
    for (const char* loopback : {"127.0.0.1", "::1"}) {
      auto [connect_ec] = co_await socket.async_connect(
          tcp::endpoint(boost::asio::ip::make_address(loopback), target->port), kNoThrow);
      if (!connect_ec) {
        connected = true;
        break;
      }
      boost::system::error_code ignored;
      socket.close(ignored);
    }
    if (!connected) co_return std::nullopt;
  } else {
    tcp::resolver resolver(ex);
    auto [resolve_ec, results] =
        co_await resolver.async_resolve(target->connect_host, std::to_string(target->port), kNoThrow);
    if (resolve_ec || results.empty()) co_return std::nullopt;
    auto [connect_ec, endpoint] = co_await boost::asio::async_connect(socket, results, kNoThrow);
    if (connect_ec) co_return std::nullopt;
  }
  const std::string request = health_request_text(path, target->host, target->port);
  auto [write_ec, written] = co_await boost::asio::async_write(socket, boost::asio::buffer(request), kNoThrow);
  if (write_ec || written == 0) co_return std::nullopt;
  co_return std::optional<tcp::socket>(std::move(socket));
}

runtime::Task<std::optional<std::uint16_t>> read_http_status(boost::urls::url_view address, std::string path) {
  auto socket = co_await send_http_get(address, std::move(path));
  if (!socket) co_return std::nullopt;
  std::string head;
  while (!(head.size() >= 2 && head.find("\r\n") != std::string::npos) && head.size() < kHeadLimit) {
    char chunk[kReadSize];
    auto [ec, n] = co_await socket->async_read_some(boost::asio::buffer(chunk), kNoThrow);
    if (ec || n == 0) break;
    head.append(chunk, n);
  }
  drop_what_has_come(*socket);
  boost::system::error_code ignored;
  socket->close(ignored);
  co_return parse_status_line(cli::lossy_utf8(head));
}

namespace {
runtime::Task<std::optional<std::uint16_t>> probe_health(boost::urls::url address) {
  co_return co_await read_http_status(address, "/health");
}
}  // namespace

runtime::Task<bool> health_ok(std::string address, std::chrono::milliseconds limit) {
  // Read as every other origin of the application is, so that the probe asks the host the
  // policy names.
  auto url = runtime::parse_web_address(address);
  if (!url) co_return false;
  // A limit that cannot be represented is a deadline that never comes.
  const auto max_limit = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::hours(24 * 365 * 100));
  auto status = co_await runtime::with_timeout(probe_health(std::move(*url)), std::min(limit, max_limit));
  co_return status && *status && **status >= 200 && **status <= 299;
}

void install_health_services(ShellServices& services) {
  services.health_ok = [](StatePtr, std::string origin, std::chrono::milliseconds limit) {
    return health_ok(std::move(origin), limit);
  };
}

}  // namespace tessmerel
