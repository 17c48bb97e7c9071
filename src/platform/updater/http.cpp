/*
 * Runs one blocking GET through libcurl and decides which addresses may be fetched. http_get
 * checks the address, sets up the handle and calls easy_perform, during which libcurl calls
 * on_header, on_body and on_progress. These share one Transfer on http_get's stack: a callback can
 * only tell libcurl to stop, so it first records the reason there. After the transfer http_get
 * reads those records before libcurl's own result code, which would only show that a callback
 * stopped it.
 */
#include "platform/updater/http.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <exception>
#include <fstream>
#include <iterator>
#include <memory>

#include "json/text.h"
#include "platform/updater/curl_api.h"

namespace tessmerel::platform::updater {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

std::optional<AddressParts> split_url(std::string_view url) {
  auto parts = parse_address(url);
  if (!parts) return std::nullopt;
  return *parts;
}

// Stands in when the server sent no reason, as with HTTP/2, which has none. Any other status gives
// an empty text, and status_text then shows the bare number.
std::string usual_reason(long status) {
  switch (status) {
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 410: return "Gone";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return {};
  }
}

// What one transfer knows while it runs.
struct Transfer {
  const CurlApi* curl_api = nullptr;
  const HttpRequest* request = nullptr;
  const Sink* sink = nullptr;
  CURL* curl = nullptr;
  long status = 0;
  std::string reason;
  // Still true after the transfer when no body arrived; http_get then has to ask for the status
  // itself.
  bool first_piece = true;
  bool bad_status = false;
  bool too_large = false;
  bool sink_refused = false;
  std::exception_ptr sink_threw;
  bool stalled = false;
  bool aborted = false;
  std::uint64_t received = 0;
  // Empty while the length is unknown, for example when the server announces none.
  std::optional<std::uint64_t> total;
  curl_off_t last_now = 0;
  // Starts with the transfer, so the time spent connecting and waiting for the first byte counts
  // towards the stall limit.
  std::chrono::steady_clock::time_point last_data = std::chrono::steady_clock::now();
};

// For "HTTP/1.1 404 Not Found" the text after the second space, "Not Found", is kept. The data has
// no terminating zero, so its length comes from the two sizes. Returning any other number than
// that length would end the transfer.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    // "HTTP/1.1 404 Not Found\r\n": a new answer (after a redirect) starts.
    auto sp = line.find(' ');
    auto rest = sp == std::string_view::npos ? std::string_view{} : line.substr(sp + 1);
    auto sp2 = rest.find(' ');
    t->reason.clear();
    if (sp2 != std::string_view::npos) {
      std::string_view reason = rest.substr(sp2 + 1);
      while (!reason.empty() && (reason.back() == '\r' || reason.back() == '\n')) reason.remove_suffix(1);
      // The server's own words reach the notice, the settings page and the log: one short
      // line of text, whatever bytes were sent.
      t->reason = json::excerpt(reason);
    }
  }
  return size * count;
}

// Returning fewer bytes than were offered makes libcurl stop with a write error. Each early return
// therefore sets its own field first, so that http_get can tell the cases apart.
size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  if (t->first_piece) {
    t->first_piece = false;
    t->curl_api->easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &t->status);
    // Stops before the sink sees anything, so the text of an error page never ends up in the
    // download.
    if (t->status < 200 || t->status > 299) {
      t->bad_status = true;
      return 0;
    }
    curl_off_t length = -1;
    t->curl_api->easy_getinfo(t->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    if (length >= 0) t->total = static_cast<std::uint64_t>(length);
    // Refuses by the announced length before anything is stored: with a limit of 1000, 1000 passes
    // and 1001 does not. The running count below covers answers that announce no length.
    if (t->total && *t->total > t->request->max_bytes) {
      t->too_large = true;
      return 0;
    }
  }
  // Counted before the sink is called, so the sink is never handed more than max_bytes in total.
  t->received += n;
  if (t->received > t->request->max_bytes) {
    t->too_large = true;
    return 0;
  }
  t->last_data = std::chrono::steady_clock::now();
  // Called by the HTTP library's C code, which cannot unwind: a throw ends the transfer here and
  // is thrown again once the library has returned.
  bool taken = false;
  try {
    taken = (*t->sink)(data, n, t->total);
  } catch (...) {
    t->sink_threw = std::current_exception();
    return 0;
  }
  if (!taken) {
    t->sink_refused = true;
    return 0;
  }
  return n;
}

// Runs about once a second and after each piece: the only way to end a blocking transfer.
int on_progress(void* user, curl_off_t, curl_off_t now, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  if (t->request->abort && t->request->abort->load()) {
    t->aborted = true;
    return 1;
  }
  const auto clock = std::chrono::steady_clock::now();
  // Progress is measured by the byte count changing, not by this function being called, since it
  // also runs while nothing arrives.
  if (now != t->last_now) {
    t->last_now = now;
    t->last_data = clock;
  }
  // A limit of zero turns the check off. With 30 seconds, the first call at least 30 seconds after
  // the last data ends the transfer.
  if (t->request->stall_limit.count() > 0 && clock - t->last_data >= t->request->stall_limit) {
    t->stalled = true;
    return 1;
  }
  return 0;
}

// The system's authorities and the extra file, as one PEM blob.
std::optional<std::string> ca_bundle(const CurlApi& api, CURL* curl, const std::filesystem::path& extra) {
  std::string pem;
  char* system_path = nullptr;
  // The blob replaces libcurl's default authority file, so the system's certificates have to be
  // copied into it or ordinary servers would no longer verify. If they cannot be read, only the
  // extra file is used; a missing extra file is a failure.
  if (api.easy_getinfo(curl, CURLINFO_CAINFO, &system_path) == CURLE_OK && system_path) {
    std::ifstream sys(system_path, std::ios::binary);
    pem.assign(std::istreambuf_iterator<char>(sys), std::istreambuf_iterator<char>());
  }
  std::ifstream in(extra, std::ios::binary);
  if (!in) return std::nullopt;
  // Keeps the last line of the first file and the first line of the second apart when the first
  // has no final line break.
  pem += "\n";
  pem.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return pem;
}

}  // namespace

// Scheme and host come back in lower case, so callers can compare them directly.
tessmerel::Result<AddressParts, std::string> parse_address(std::string_view url) {
  std::string why;
  const CurlApi* api = curl_api(&why);
  if (!api) return Err{"the HTTP client could not start: " + why};
  std::unique_ptr<CURLU, void (*)(CURLU*)> u(api->url(), api->url_cleanup);
  if (!u) return Err{std::string("out of memory")};
  std::string text(url);
  // With no flags set, libcurl refuses an address without a scheme instead of guessing one.
  if (CURLUcode rc = api->url_set(u.get(), CURLUPART_URL, text.c_str(), 0); rc != CURLUE_OK)
    return Err{std::string(api->url_strerror(rc))};
  AddressParts parts;
  for (auto [part, out] : {std::pair{CURLUPART_SCHEME, &parts.scheme}, std::pair{CURLUPART_HOST, &parts.host}}) {
    char* v = nullptr;
    if (CURLUcode rc = api->url_get(u.get(), part, &v, 0); rc != CURLUE_OK || !v)
      return Err{std::string(api->url_strerror(rc))};
    *out = lower(v);
    // The text was allocated by libcurl and must go back through its own free function; `lower`
    // has made a copy.
    api->free(v);
  }
  return parts;
}

bool is_loopback_host(std::string_view host) {
  const std::string h = lower(host);
  return h == "localhost" || h == "127.0.0.1" || h == "[::1]";
}

std::optional<std::string> refuse_address(std::string_view url, bool allow_http_loopback) {
  auto parts = split_url(url);
  // The address may come from the feed: it is named as one short line.
  if (!parts) return fmt::format("{} is not a valid address.", json::excerpt(url));
  if (parts->scheme == "https") return std::nullopt;
  if (parts->scheme == "http" && allow_http_loopback && is_loopback_host(parts->host)) return std::nullopt;
  return fmt::format("{} does not use https.", json::excerpt(url));
}

// Status 404 without a reason gives "404 Not Found"; 418 without one gives "418".
std::string status_text(const HttpResponse& response) {
  std::string reason = response.reason.empty() ? usual_reason(response.status) : response.reason;
  return reason.empty() ? std::to_string(response.status) : fmt::format("{} {}", response.status, reason);
}

// An answer outside 200 to 299 is returned as a response, not as an error, so callers must look at
// the status. An exception from the sink leaves this function unchanged.
Outcome<HttpResponse> http_get(const HttpRequest& request, const TlsSettings& tls, const Sink& sink,
                               const std::function<std::optional<Error>()>& sink_error) {
  std::string why;
  const CurlApi* api = curl_api(&why);
  if (!api) return Err{Error{ErrorKind::Http, fmt::format("The HTTP client could not start: {}", why), false}};
  if (auto refused = refuse_address(request.url, request.allow_http_loopback))
    return Err{Error{ErrorKind::Other, *refused, false}};
  std::unique_ptr<CURL, void (*)(CURL*)> curl(api->easy_init(), api->easy_cleanup);
  if (!curl) return Err{Error{ErrorKind::Http, "The HTTP client could not start.", false}};
  CURL* h = curl.get();
  const auto setopt = api->easy_setopt;
  Transfer t;
  t.curl_api = api;
  t.request = &request;
  t.sink = &sink;
  t.curl = h;
  char errbuf[CURL_ERROR_SIZE] = {0};
  std::unique_ptr<curl_slist, void (*)(curl_slist*)> headers(nullptr, api->slist_free_all);
  // Appending returns the head of the list, so ownership is released first and taken back with the
  // result; otherwise reset would free the list just extended.
  for (const auto& line : request.headers) headers.reset(api->slist_append(headers.release(), line.c_str()));

  setopt(h, CURLOPT_URL, request.url.c_str());
  setopt(h, CURLOPT_PROTOCOLS_STR, request.allow_http_loopback ? "http,https" : "https");
  // Stricter than the line above: even a transfer that began with http on loopback may only be
  // redirected to https.
  setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  setopt(h, CURLOPT_MAXREDIRS, 10L);
  setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  // Keeps libcurl from using signals for its timeouts, which is unsafe in a program with several
  // threads.
  setopt(h, CURLOPT_NOSIGNAL, 1L);
  setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout.count()));
  setopt(h, CURLOPT_USERAGENT, "tessmerel-desktop-updater");
  setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  setopt(h, CURLOPT_HTTPHEADER, headers.get());
  setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
  setopt(h, CURLOPT_HEADERDATA, &t);
  setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
  setopt(h, CURLOPT_WRITEDATA, &t);
  // The progress function is off by default; without it neither the abort flag nor the stall limit
  // would be looked at.
  setopt(h, CURLOPT_NOPROGRESS, 0L);
  setopt(h, CURLOPT_XFERINFOFUNCTION, &on_progress);
  setopt(h, CURLOPT_XFERINFODATA, &t);
  curl_blob blob{};
  // Declared outside the block because libcurl reads these bytes in place (CURL_BLOB_NOCOPY), so
  // they must stay alive and unchanged during the transfer.
  std::string pem;
  if (tls.extra_ca_file) {
    auto bundle = ca_bundle(*api, h, *tls.extra_ca_file);
    if (!bundle) return Err{Error{ErrorKind::Other, "The extra certificate file cannot be read.", false}};
    pem = std::move(*bundle);
    blob.data = pem.data();
    blob.len = pem.size();
    blob.flags = CURL_BLOB_NOCOPY;
    setopt(h, CURLOPT_CAINFO_BLOB, &blob);
  }

  const CURLcode rc = api->easy_perform(h);
  if (t.sink_threw) std::rethrow_exception(t.sink_threw);
  // on_body never ran, so the status was not read there; it stays 0 if no answer came at all.
  if (t.first_piece) api->easy_getinfo(h, CURLINFO_RESPONSE_CODE, &t.status);
  HttpResponse response{t.status, t.reason};
  // Tested before `rc`, because stopping at an error page makes libcurl report a write error. The
  // second half catches a bad status that came without a body.
  if (t.bad_status || (rc == CURLE_OK && (t.status < 200 || t.status > 299))) return response;
  if (t.too_large)
    return Err{Error{ErrorKind::TooLarge,
                     fmt::format("The answer from {} is larger than the {} bytes allowed.", request.url, request.max_bytes),
                     false}};
  if (t.sink_refused) {
    // The sink's owner knows best what went wrong, such as a full disk; the general text is only
    // the fallback.
    if (sink_error)
      if (auto e = sink_error()) return Err{std::move(*e)};
    return Err{Error{ErrorKind::Io, "The download could not be stored.", false}};
  }
  if (t.stalled) return Err{Error{ErrorKind::Network, fmt::format("`{}`", kStallText), false}};
  if (t.aborted) return Err{Error{ErrorKind::Other, "The transfer was stopped.", false}};
  if (rc != CURLE_OK) {
    // The buffer holds the more detailed text but may stay empty; the general wording for the code
    // is used then.
    std::string text = errbuf[0] ? std::string(errbuf) : std::string(api->easy_strerror(rc));
    return Err{Error{ErrorKind::Http, std::move(text), false}};
  }
  return response;
}

}  // namespace tessmerel::platform::updater
