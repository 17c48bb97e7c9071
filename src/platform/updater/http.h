#pragma once
// The updater's HTTP client (libcurl, loaded on first use: curl_api.h; blocking, so run it off
// the runtime's threads).
// TLS is always verified; only https is spoken, plain http only to a loopback host when the
// caller allows it, and every redirect must stay on https.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/updater/errors.h"

namespace tessmerel::platform::updater {

// Where trust comes from: the system's certificate authorities, plus one extra file (tests).
struct TlsSettings {
  std::optional<std::filesystem::path> extra_ca_file;
};

// The scheme and host of an absolute address, lower case ("[::1]" keeps its brackets), or the
// parser's complaint.
struct AddressParts {
  std::string scheme;
  std::string host;
};
tessmerel::Result<AddressParts, std::string> parse_address(std::string_view url);

// True for "localhost", "127.0.0.1" and "[::1]" (any case).
bool is_loopback_host(std::string_view host);

// Whether `url` may be fetched: absolute https, or http to a loopback host when
// `allow_http_loopback`. The reason when not.
std::optional<std::string> refuse_address(std::string_view url, bool allow_http_loopback);

struct HttpRequest {
  std::string url;
  bool allow_http_loopback = false;
  std::vector<std::string> headers;
  std::uint64_t max_bytes = 0;                   // a larger Content-Length or body is refused
  std::chrono::milliseconds stall_limit{0};      // no data for this long ends it (0: never)
  std::chrono::milliseconds connect_timeout{30000};
  const std::atomic<bool>* abort = nullptr;      // set by the caller to end the transfer
};

struct HttpResponse {
  long status = 0;
  std::string reason;  // the status line's reason phrase, or the usual one for the code
};

// Each piece of a 2xx body with the answer's total length when it gave one; returning false
// ends the transfer (reported as an Io failure of the sink: `sink_error` tells why).
using Sink = std::function<bool(const char* data, std::size_t length, std::optional<std::uint64_t> total)>;

// Runs the GET. A status outside 200..299 is an answer, not an error (its body is dropped).
// Errors: Http (the client's text: connection, TLS, early close…), Network (stall), TooLarge,
// Other (address refused, aborted), or `sink_error` when the sink refused.
Outcome<HttpResponse> http_get(const HttpRequest& request, const TlsSettings& tls, const Sink& sink,
                               const std::function<std::optional<Error>()>& sink_error = {});

// "Download request failed with status: 404 Not Found" texts.
std::string status_text(const HttpResponse& response);

inline constexpr std::string_view kStallText = "The download stopped receiving data. Try again.";

}  // namespace tessmerel::platform::updater
