// The headless web data: an in-memory cookie jar.
#include <algorithm>

#include <fmt/format.h>

#include "platform/headless/headless_app.h"

namespace tessmerel::platform::headless {

namespace {
// Host and path of an http(s) address, for the in-memory cookie jar.
std::optional<std::pair<std::string, std::string>> host_and_path(std::string_view url) {
  // Splits by hand without checking the scheme. After the separator, user@host:8080/a/b?x=1 loses
  // its user part and port and gives "host" and "/a/b"; a query straight after the host gives the
  // path "/".
  auto p = url.find("://");
  if (p == std::string_view::npos) return std::nullopt;
  auto rest = url.substr(p + 3);
  auto slash = rest.find_first_of("/?#");
  std::string host(rest.substr(0, slash));
  if (auto at = host.rfind('@'); at != std::string::npos) host = host.substr(at + 1);
  // A host with a closing bracket is left whole, since the colons inside an IPv6 literal do not
  // mark a port.
  if (auto colon = host.rfind(':'); colon != std::string::npos && host.find(']') == std::string::npos)
    host = host.substr(0, colon);
  std::string path = slash == std::string_view::npos || rest[slash] != '/' ? "/" : std::string(rest.substr(slash));
  if (auto q = path.find_first_of("?#"); q != std::string::npos) path.resize(q);
  return std::make_pair(host, path);
}
bool path_matches(std::string_view cookie_path, std::string_view path) {
  if (cookie_path.empty() || cookie_path == "/") return true;
  if (!path.starts_with(cookie_path)) return false;
  // A prefix counts only at a segment boundary: /app matches /app and /app/x but not /apple.
  return path.size() == cookie_path.size() || cookie_path.back() == '/' || path[cookie_path.size()] == '/';
}
}  // namespace

void HeadlessApp::cookies_for_url(std::string_view url, CookiesCallback done) {
  auto hp = host_and_path(url);
  Result<std::vector<Cookie>> result = std::vector<Cookie>{};
  if (!hp) {
    result = fail(fmt::format("not an address with a host: {}", url));
  } else {
    for (const auto& c : cookies_) {
      std::string domain = c.domain;
      // A leading dot opens the cookie to subdomains: .example.org matches example.org and
      // a.example.org, but not notexample.org, because the dot is put back for the suffix test.
      // Without it the host must be equal.
      bool domain_cookie = !domain.empty() && domain.front() == '.';
      if (domain_cookie) domain.erase(0, 1);
      bool host_ok = hp->first == domain ||
                     (domain_cookie && hp->first.size() > domain.size() &&
                      hp->first.ends_with("." + domain));
      if (host_ok && path_matches(c.path, hp->second)) result->push_back(c);
    }
  }
  // The matches are fixed now but delivered by run_pending(), so later changes to the jar do not
  // show in them.
  run_on_main([done = std::move(done), result = std::move(result)]() mutable { done(std::move(result)); });
}

void HeadlessApp::all_cookies(CookiesCallback done) {
  run_on_main([done = std::move(done), all = cookies_]() mutable { done(std::move(all)); });
}

void HeadlessApp::delete_cookie(const Cookie& cookie, StatusCallback done) {
  // Name, domain and path together identify a cookie. Finding none is still reported as ok.
  std::erase_if(cookies_, [&](const Cookie& c) {
    return c.name == cookie.name && c.domain == cookie.domain && c.path == cookie.path;
  });
  if (done) run_on_main([done = std::move(done)] { done(ok()); });
}

void HeadlessApp::add_cookie(Cookie cookie) {
  // A cookie with the same identity is replaced, and the new one goes to the end of the jar.
  std::erase_if(cookies_, [&](const Cookie& c) {
    return c.name == cookie.name && c.domain == cookie.domain && c.path == cookie.path;
  });
  cookies_.push_back(std::move(cookie));
}

}  // namespace tessmerel::platform::headless
