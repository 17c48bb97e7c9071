/*
 * Checks a forwarded port in two steps: /health is polled until it answers with the expected
 * process id and port, then /api/instance is asked once. wait_tunnel_ready runs both and turns
 * each way of failing into a ConnectError with the stage it belongs to. fetch_health reads the raw
 * answer from the socket, and the two parsers take the length and the identity out of it. The
 * tunnel's own state is looked at again after the waits, because an answer on the port proves
 * nothing once the tunnel has ended.
 */
#include "shell/connections/ready.h"

#include <cctype>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/url.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cli/process.h"
#include "json/generic.h"
#include "json/text.h"
#include "runtime/boost_url.h"
#include "runtime/clock.h"
#include "runtime/timeout.h"
#include "shell/boot/health_probe.h"

namespace tessmerel::connections {

namespace {

constexpr std::size_t kReadLimit = 1024;
constexpr std::size_t kAnswerLimit = 16384;
constexpr auto kNoThrow = boost::asio::as_tuple(boost::asio::use_awaitable);

// `max` must fit T, which makes the casts lossless. With a limit of 65535, 8080 is accepted, while
// -1, 70000 and 8080.0 give nothing; the last is a float to the JSON parser.
template <class T>
std::optional<T> read_unsigned(const nlohmann::json& v, std::uint64_t max) {
  if (!v.is_number_integer()) return std::nullopt;
  if (v.is_number_unsigned()) {
    const auto n = v.get<std::uint64_t>();
    if (n > max) return std::nullopt;
    return static_cast<T>(n);
  }
  const auto n = v.get<std::int64_t>();
  if (n < 0 || static_cast<std::uint64_t>(n) > max) return std::nullopt;
  return static_cast<T>(n);
}

struct Answer {
  std::optional<std::uint16_t> status;
  std::string body;
};

// One GET of /health: the whole answer up to its length, the peer's close or 16384 bytes.
runtime::Task<std::optional<Answer>> fetch_health(boost::urls::url origin) {
  auto socket = co_await send_http_get(origin, "/health");
  if (!socket) co_return std::nullopt;
  std::string buffer;
  std::optional<std::size_t> expected;
  bool head_done = false;
  std::size_t body_start = 0;
  // The size is tested before each read, so a buffer of 16383 bytes still takes one more chunk of
  // up to 1024.
  while (buffer.size() < kAnswerLimit) {
    char chunk[kReadLimit];
    auto [ec, n] = co_await socket->async_read_some(boost::asio::buffer(chunk), kNoThrow);
    // A read error only ends the loop; what has arrived so far is still parsed as the answer.
    if (ec || n == 0) break;
    buffer.append(chunk, n);
    // Converted again from the whole buffer each time, because a chunk can end in the middle of a
    // multi-byte character.
    const std::string text = cli::lossy_utf8(buffer);
    if (!head_done) {
      const auto sep = text.find("\r\n\r\n");
      if (sep == std::string::npos) continue;
      head_done = true;
      expected = read_content_length(std::string_view(text).substr(0, sep));
      body_start = sep + 4;
    }
    // Without a usable content length, reading goes on until the peer closes or the limit is
    // reached.
    if (expected && text.size() - body_start >= *expected) break;
  }
  boost::system::error_code ignored;
  socket->close(ignored);
  const std::string text = cli::lossy_utf8(buffer);
  Answer answer;
  const auto sep = text.find("\r\n\r\n");
  // If the blank line never came, all the text counts as the head and the body stays empty.
  const std::string_view head = sep == std::string::npos ? std::string_view(text) : std::string_view(text).substr(0, sep);
  if (sep != std::string::npos) answer.body = text.substr(sep + 4);
  answer.status = parse_status_line(head);
  co_return answer;
}

runtime::Task<std::optional<std::uint16_t>> fetch_instance_status(boost::urls::url origin) {
  co_return co_await read_http_status(origin, "/api/instance");
}

}  // namespace

HealthIdentity read_health_identity(std::string_view body) {
  HealthIdentity id;
  // Cutting at the outer braces drops chunk framing around the object: a body of "13",
  // {"pid":7,"port":80} and "0" on separate lines still gives pid 7 and port 80.
  const auto first = body.find('{');
  const auto last = body.rfind('}');
  if (first == std::string_view::npos || last == std::string_view::npos || first >= last) return id;
  auto parsed = json::parse_generic(body.substr(first, last - first + 1));
  if (!parsed || !parsed->is_object()) return id;
  const nlohmann::json& j = *parsed;
  if (auto it = j.find("pid"); it != j.end()) id.pid = read_unsigned<std::uint32_t>(*it, 0xffffffffull);
  if (auto it = j.find("port"); it != j.end()) id.port = read_unsigned<std::uint16_t>(*it, 0xffffull);
  return id;
}

std::optional<std::size_t> read_content_length(std::string_view head) {
  std::size_t pos = 0;
  while (pos <= head.size()) {
    auto end = head.find('\n', pos);
    std::string_view line = head.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const auto colon = line.find(':');
    if (colon != std::string_view::npos) {
      const std::string_view name = line.substr(0, colon);
      constexpr std::string_view wanted = "content-length";
      bool same = name.size() == wanted.size();
      for (std::size_t i = 0; same && i < name.size(); ++i)
        same = std::tolower(static_cast<unsigned char>(name[i])) == wanted[i];
      if (same) {
        std::string_view value = json::trim_space(line.substr(colon + 1));
        if (!value.empty() && value.front() == '+') value.remove_prefix(1);
        if (value.empty()) return std::nullopt;
        std::size_t n = 0;
        for (char c : value) {
          // The first matching line decides: a malformed value ends the search with nothing, and
          // later lines are not tried.
          if (c < '0' || c > '9') return std::nullopt;
          const std::size_t d = static_cast<std::size_t>(c - '0');
          // Tests for overflow before multiplying. With a 64-bit size, 1844674407370955161 may
          // still take a 5 as its next digit but not a 6.
          if (n > (SIZE_MAX - d) / 10) return std::nullopt;
          n = n * 10 + d;
        }
        return n;
      }
    }
    if (end == std::string_view::npos) break;
    pos = end + 1;
  }
  return std::nullopt;
}

// The tunnel is held by reference across the waits, so the caller must keep it alive until this
// completes.
runtime::Task<std::optional<ConnectError>> wait_tunnel_ready(SshTunnel& tunnel, std::string origin,
                                                             cli::DaemonStartResult service, TunnelNames names,
                                                             ReadyTimings timings) {
  auto parsed = runtime::parse_web_address(origin);
  if (!parsed) co_return ConnectError{fmt::format("The service on {} doesn’t answer through the forwarded port.", names.label), RemoteStage::Tunnel};
  const boost::urls::url url = std::move(*parsed);
  runtime::Clock& clock = runtime::real_clock();
  const auto deadline = clock.now() + timings.budget;
  // Captures this frame by reference, so its task has to be awaited before the function ends, as
  // each use does.
  auto exit_error = [&]() -> runtime::Task<ConnectError> {
    const std::string text = co_await read_tunnel_exit(tunnel);
    co_return explain_tunnel_exit(text, names.label, names.target);
  };
  for (;;) {
    auto answer = co_await runtime::with_timeout(fetch_health(url), timings.try_limit);
    // The outer optional is empty on a timeout, the inner one when no connection was made; both
    // count as a failed try.
    bool failed = !answer || !*answer;
    if (!failed) {
      // Checked before the answer is used: with the tunnel gone, whatever replied on the port is
      // some other process.
      if (tunnel_exited(tunnel)) co_return co_await exit_error();
      const Answer& a = **answer;
      // A status outside 200 to 299 is retried until the deadline, whereas a success with the
      // wrong identity ends the wait at once.
      if (!a.status || *a.status < 200 || *a.status > 299) {
        failed = true;
      } else {
        const HealthIdentity id = read_health_identity(a.body);
        // Both numbers must be present and equal; a body with the right pid but no port is
        // refused.
        if (!(id.pid && id.port && *id.pid == service.pid && *id.port == service.port))
          co_return ConnectError{"Something else on this computer answers on the local port. Try again.", RemoteStage::Tunnel};
        break;
      }
    }
    if (failed) {
      // Comes before the deadline test so that the tunnel's own reason for ending is reported
      // instead of the general message.
      if (tunnel_exited(tunnel)) co_return co_await exit_error();
      // The deadline is looked at only after a failed try, so there is at least one, and the wait
      // can overrun: by default a try begun at 11.9 s may last until 14.9 s.
      if (clock.now() >= deadline)
        co_return ConnectError{fmt::format("The service on {} doesn’t answer through the forwarded port.", names.label), RemoteStage::Tunnel};
      co_await clock.sleep_for(timings.pause);
    }
  }
  auto instance = co_await runtime::with_timeout(fetch_instance_status(url), timings.instance_limit);
  // Only a 403 blocks here; a timeout, a failed request or another status is let through.
  if (instance && *instance && **instance == 403)
    co_return ConnectError{fmt::format("The service on {} was started by an older version of tessmerel. Restart it there, then check again.", names.label), RemoteStage::Daemon};
  // The tunnel may have ended during the instance request.
  if (tunnel_exited(tunnel)) co_return co_await exit_error();
  co_return std::nullopt;
}

}  // namespace tessmerel::connections
