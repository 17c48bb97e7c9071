// Time marks for measuring the application from outside: with TESSMEREL_DESKTOP_TRACE=<file>
// set (and not empty), each mark appends one line "<monotonic ns> <name> <detail>" to that
// file. The clock is CLOCK_MONOTONIC, the same clock other processes on the machine read, so a
// benchmark or a test can line the marks up with its own timestamps and those of the tool's
// children. The window layer marks what only it sees (the quit request, windows shown); the
// shell adds its own marks and the helpers of shell/core/trace.h.
//
// Off by default: without the variable a mark costs one test of a flag read once.
#pragma once

#include <string_view>

namespace tessmerel::trace {

// True when the trace file is set; read once per process.
bool enabled();

// Appends one line (one write, so lines of several threads never mix). Line breaks in
// `detail` become blanks. Nothing when tracing is off or the file cannot be opened.
void mark(std::string_view name, std::string_view detail = {});

}  // namespace tessmerel::trace
