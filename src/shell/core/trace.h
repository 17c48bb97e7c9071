// Start-up tracing for measuring the boot from outside: with TESSMEREL_DESKTOP_TRACE=<file> set
// (and not empty), each mark appends one line "<monotonic ns> <name> <detail>" to that file.
// The clock is CLOCK_MONOTONIC, the same clock other processes on the machine read, so a
// benchmark can line the marks up with its own timestamps and those of the tool's children.
//
// Off by default: without the variable a mark costs one test of a flag read once.
//
//   trace::mark("navigate", url);   // only the URL's origin is written, never its path or query
#pragma once

#include <string>
#include <string_view>

#include "platform/platform.h"

namespace tessmerel::trace {

// True when the trace file is set; read once per process.
bool enabled();

// Appends one line (one write, so lines of several threads never mix). Line breaks in
// `detail` become blanks. Nothing when tracing is off or the file cannot be opened.
void mark(std::string_view name, std::string_view detail = {});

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
// for the main frame's answer; then answers what `inner` answers (true when unset).
platform::NavigationHook tracing_navigation(platform::NavigationHook inner);

}  // namespace tessmerel::trace
