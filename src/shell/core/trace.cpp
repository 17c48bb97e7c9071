/*
 * Wraps the window layer's page-load and navigation hooks so that each call leaves a trace mark
 * before the wrapped hook runs. Each address passes through origin_only first, which cuts it down
 * to what may be written to the trace.
 */
#include "shell/core/trace.h"

#include <utility>

#include <fmt/format.h>

namespace tessmerel::trace {
namespace {

const char* event_name(platform::PageLoadEvent e) {
  switch (e) {
    case platform::PageLoadEvent::Started: return "started";
    case platform::PageLoadEvent::Committed: return "committed";
    case platform::PageLoadEvent::Finished: return "finished";
    case platform::PageLoadEvent::CommittedEmpty: return "committed empty";
  }
  // Reached only by a value outside the four enumerators.
  return "?";
}

}  // namespace

std::string origin_only(std::string_view url) {
  if (url.empty()) return "-";
  const auto colon = url.find(':');
  if (colon == std::string_view::npos) return "-";
  // substr clamps its length, so a text that ends at the colon compares as empty here and is
  // treated as having no authority.
  if (url.substr(colon + 1, 2) != "//") {
    // No authority: "about:blank" stays; of anything else (data: addresses hold whole pages)
    // only the scheme is kept.
    if (url.substr(0, colon) == "about") return std::string(url.substr(0, url.find_first_of("?#")));
    return std::string(url.substr(0, colon + 1));
  }
  const auto start = colon + 3;
  const auto end = url.find_first_of("/?#", start);
  std::string_view authority = url.substr(start, end == std::string_view::npos ? url.size() - start : end - start);
  // A user name or password in the authority is never written.
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  return std::string(url.substr(0, start)) + std::string(authority);
}

platform::PageLoadHook tracing_page_load(platform::PageLoadHook inner) {
  return [inner = std::move(inner)](platform::App& app, std::string_view label, platform::PageLoadEvent event,
                                    const std::string& url) {
    // Marked before `inner` runs, so the time `inner` takes does not delay this mark.
    mark(fmt::format("load {} {}", label, event_name(event)), origin_only(url));
    if (inner) inner(app, label, event, url);
  };
}

platform::NavigationHook tracing_navigation(platform::NavigationHook inner) {
  return [inner = std::move(inner)](platform::App& app, std::string_view label,
                                    const platform::NavigationRequest& request) {
    // `clicked` is tested first, so a clicked request is marked "nav_clicked" even when it is for
    // the main frame.
    mark(request.clicked ? "nav_clicked" : request.main_frame ? "nav_response" : "nav_asked",
         fmt::format("{} {}", label, origin_only(request.url)));
    return inner ? inner(app, label, request) : true;
  };
}

}  // namespace tessmerel::trace
