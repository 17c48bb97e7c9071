#pragma once
// What the application's log lines and the log file's writer (writer.h) both write: the head of
// a line, and the line that stands in the file where lines are missing. Plain C++ and the C
// library only, so that the writer's program links nothing else.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tessmerel::log {

// Room for the stamp of a line, "[YYYY-MM-DD][HH:MM:SS]", written in place.
using Stamp = std::array<char, 32>;
// The stamp of a line logged at `when`, in UTC, written into `room`.
std::string_view write_stamp(std::chrono::system_clock::time_point when, Stamp& room);
// The stamp a line begins with; the stamp of now (written into `room`) for a line that begins
// with none.
std::string_view stamp_of(std::string_view line, Stamp& room);

// Appends the head of a line, "[YYYY-MM-DD][HH:MM:SS][target][LEVEL] ", to `out` (a
// std::string, or fmt's memory buffer as the application's formatter writes lines into).
template <class Buffer>
void append_line_head(Buffer& out, std::string_view stamp, std::string_view target, std::string_view level) {
  using namespace std::string_view_literals;
  for (const std::string_view part : {stamp, "["sv, target, "]["sv, level, "] "sv})
    out.append(part.data(), part.data() + part.size());
}

// The target of the log's own lines.
inline constexpr std::string_view kLogTarget = "tessmerel_desktop_lib::log";

// Why lines never reached the file.
enum class LeftOut : std::uint8_t {
  late,          // the file took none while they came (a drive that stopped answering), and
                 // newer lines took their place
  writer_ended,  // the writer ended (killed, out of memory) before it wrote them
  not_written,   // the file refused them (a full disk)
  not_opened,    // the file could not be opened (its folder gone and not made again)
};

// The line, at WARN of kLogTarget, that stands where `count` lines are missing:
// "[…][tessmerel_desktop_lib::log][WARN] 12 lines left out here: the log file did not take them
// in time", `error` (a system error's text) named for the reasons that have one. Its `stamp` is
// that of the line written after it, so that the file's times never go back.
std::string left_out_line(std::string_view stamp, std::uint64_t count, LeftOut why, std::string_view error = {});

}  // namespace tessmerel::log
