// Start-up tracing for measuring the boot from outside: with TESSMEREL_DESKTOP_TRACE=<file> set
// (and not empty), each mark appends one line "<monotonic ns> <name> <detail>" to that file
// (trace::mark, platform/services/trace_mark.h, shared with the window layer); below, the
// shell's helpers that keep addresses out of the file.
//
//   trace::mark("navigate", url);   // only the URL's origin is written, never its path or query
#pragma once

#include <string>
#include <string_view>

#include "platform/platform.h"
#include "platform/services/trace_mark.h"  // enabled(), mark()

namespace tessmerel::trace {

// "scheme://host[:port]" of `url` (addresses may carry one-time tokens in their path or
// query; the trace keeps only where they lead). "-" for an empty text or one without a scheme;
// "about:" addresses stay as they are, other addresses without an authority keep their scheme
// alone ("data:").
std::string origin_only(std::string_view url);

// A page-load hook that marks "load <window> started|committed|finished <origin>" and then
// calls `inner` (when set).
platform::PageLoadHook tracing_page_load(platform::PageLoadHook inner);

// A navigation hook that marks when the engine asks about a navigation of `<window>`:
// "nav_asked <window> <origin>" for the request (every frame), "nav_response <window> <origin>"
// for the main frame's answer, "nav_clicked <window> <origin>" for a user's click the link guard
// stopped; then answers what `inner` answers (true when unset).
platform::NavigationHook tracing_navigation(platform::NavigationHook inner);

}  // namespace tessmerel::trace
