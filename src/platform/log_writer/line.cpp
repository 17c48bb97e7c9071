#include "platform/log_writer/line.h"

#include <cstdio>
#include <ctime>

namespace tessmerel::log {

std::string line_stamp(std::chrono::system_clock::time_point when) {
  const std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char stamp[48];
  const int n = std::snprintf(stamp, sizeof stamp, "[%04d-%02d-%02d][%02d:%02d:%02d]", tm.tm_year + 1900,
                              tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return std::string(stamp, n > 0 ? static_cast<std::size_t>(n) : 0);
}

std::string line_head(std::chrono::system_clock::time_point when, std::string_view target, std::string_view level) {
  std::string head = line_stamp(when);
  head += '[';
  head.append(target);
  head += "][";
  head.append(level);
  head += "] ";
  return head;
}

std::string stamp_of(std::string_view line) {
  static constexpr std::string_view kShape = "[0000-00-00][00:00:00]";
  bool shaped = line.size() >= kShape.size();
  for (std::size_t i = 0; shaped && i < kShape.size(); ++i)
    shaped = kShape[i] == '0' ? line[i] >= '0' && line[i] <= '9' : line[i] == kShape[i];
  return shaped ? std::string(line.substr(0, kShape.size())) : line_stamp(std::chrono::system_clock::now());
}

std::string left_out_line(std::string_view stamp, std::uint64_t count, LeftOut why, std::string_view error) {
  const bool one = count == 1;
  std::string line(stamp);
  line += '[';
  line.append(kLogTarget);
  line += "][WARN] ";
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
