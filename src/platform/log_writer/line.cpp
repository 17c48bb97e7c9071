/*
 * Builds the text of log lines that does not depend on their message: the UTC stamp, and the line
 * standing in for missing ones. The writer passes the result of stamp_of to left_out_line, so that
 * line carries the time of the line written after it.
 */
#include "platform/log_writer/line.h"

#include <algorithm>
#include <cstdio>
#include <ctime>

namespace tessmerel::log {

std::string_view write_stamp(std::chrono::system_clock::time_point when, Stamp& room) {
  const std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  gmtime_r(&t, &tm);
  const int n = std::snprintf(room.data(), room.size(), "[%04d-%02d-%02d][%02d:%02d:%02d]", tm.tm_year + 1900,
                              tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  // snprintf returns the length it wanted, so a longer result is clamped to the 31 characters that
  // fit before the terminator; a usual stamp has 22.
  return {room.data(), n > 0 ? std::min(static_cast<std::size_t>(n), room.size() - 1) : 0};
}

std::string_view stamp_of(std::string_view line, Stamp& room) {
  static constexpr std::string_view kShape = "[0000-00-00][00:00:00]";
  bool shaped = line.size() >= kShape.size();
  // A '0' in the shape takes any digit, so "[2024-99-99][99:99:99]" passes: ranges are not
  // checked.
  for (std::size_t i = 0; shaped && i < kShape.size(); ++i)
    shaped = kShape[i] == '0' ? line[i] >= '0' && line[i] <= '9' : line[i] == kShape[i];
  // The view points into `line` or `room`, so both must outlive it.
  return shaped ? line.substr(0, kShape.size()) : write_stamp(std::chrono::system_clock::now(), room);
}

std::string left_out_line(std::string_view stamp, std::uint64_t count, LeftOut why, std::string_view error) {
  const bool one = count == 1;
  std::string line;
  append_line_head(line, stamp, kLogTarget, "WARN");
  line += std::to_string(count);
  line += one ? " line left out here: " : " lines left out here: ";
  switch (why) {
    case LeftOut::late:
      line += one ? "the log file did not take it in time" : "the log file did not take them in time";
      break;
    case LeftOut::writer_ended:
      line += one ? "the writer of the log file ended before writing it"
                  : "the writer of the log file ended before writing them";
      break;
    case LeftOut::not_written:
      line += "the log file could not be written (";
      line.append(error);
      line += ")";
      break;
    case LeftOut::not_opened:
      line += "the log file could not be opened (";
      line.append(error);
      line += ")";
      break;
  }
  line += '\n';
  return line;
}

}  // namespace tessmerel::log
