#pragma once
// The writer of the log file: the small program tessmerel-log (main.cpp beside this), which the
// application starts with one end of a socket on descriptor kSocket and hands every line to
// (platform/services/log_file.h). It alone opens the file and writes it, so that a file on a
// drive that stops answering holds this process and nothing of the application's; it ends once
// the application has closed its end (at its exit, whatever way it ends) and it has written
// what it was given.
//
// The file's rules (log.h): at most max_bytes, begun anew (emptied) when it already holds that
// much as it is opened or when a line would take it past that; and here:
// - a record cut short (a full disk) is followed by a line break before anything else is
//   written, so that it never runs into the next record;
// - lines that did not reach the file (refused by a full disk, or given while the file could
//   not be opened, or counted by the application: left out while the file took none, or lost
//   with a writer that ended) are told by one line in their place, "N lines left out here: …",
//   once the file takes lines again; that line is written again as the first line of the file
//   when the lines behind it make the file begin anew, so that they do not erase it;
// - a file removed or moved away (its folder deleted, say) is opened again, its folder made
//   again, before the next line is written. The file and its folder are watched (inotify) for
//   that, so that a line costs no look at the path: the path is looked at when the watch tells
//   of a change, after a write that failed, and once a second at most besides, for what the
//   watch cannot see (a folder above moved, a change made by another machine on a network
//   drive). Without a watch (none to be had) it is looked at before each line.
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/log_writer/line.h"

namespace tessmerel::log::writer {

// The writer's socket (SOCK_SEQPACKET): one message a packet, its first byte saying what it is.
inline constexpr int kSocket = 3;
// To the writer.
inline constexpr char kLine = 'L';    // + a line, as the file gets it
inline constexpr char kGap = 'G';     // + a Gap (encode_gap): lines the application left out
inline constexpr char kReopen = 'R';  // open the file, after kFailed
// From the writer (kNotStarted from the application's start of it, when that fails).
inline constexpr char kOpened = 'O';      // the file is open
inline constexpr char kFailed = 'F';      // + an int (errno): the file cannot be opened; lines
                                          // given until a kReopen opens it are left out (told)
inline constexpr char kAccounted = 'A';   // + a uint64: how many lines the file holds or tells of,
                                          // said once the writer has taken what came
inline constexpr char kNotStarted = 'S';  // + an int (errno): the program could not be started

// The longest line handed over: a line longer than the file is cut to the file's size anyway,
// and no message of the log comes near this.
inline constexpr std::size_t kLineCap = 60 * 1024;

struct Gap {
  std::uint64_t count = 0;
  LeftOut why = LeftOut::late;
};
inline constexpr std::size_t kGapBytes = 9;
void encode_gap(const Gap& gap, char (&out)[kGapBytes]);
Gap decode_gap(std::string_view bytes);

class LogFile {
 public:
  // How the file is written: ::write, or a test's stand-in that fails as a full disk does.
  using WriteCall = ssize_t (*)(int fd, const void* data, std::size_t size);

  LogFile(std::filesystem::path dir, const std::string& file_name, std::size_t max_bytes, WriteCall write = nullptr);
  ~LogFile();
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;

  // Makes the folder and opens the file, when it is not open; 0, or the errno of the failure.
  int open();
  bool is_open() const { return fd_ >= 0; }
  // Writes a line (ending with its line break) by the file's rules. 0, or the errno of a
  // failure that lost the file on the way (it was gone and could not be opened again, or could
  // not be begun anew): the file is closed then, until open() opens it.
  int take(std::string_view line);
  // Lines the application left out, told (with the writer's own) before the next line.
  void add_gap(const Gap& gap);
  // How many lines the file holds or tells of: each line written whole, and each line told
  // by a line of lines left out.
  std::uint64_t accounted() const { return accounted_; }

 private:
  enum class Put { written, not_written, file_lost };
  int open_file(bool anew);
  bool still_at_path() const;
  bool path_may_have_changed();
  void watch_open_file();
  bool ends_inside_a_record() const;
  Put put(std::string_view piece);
  bool start_over(std::size_t next);
  bool write_all(std::string_view data);
  void leave_out(LeftOut why, int error);

  const std::filesystem::path dir_;
  const std::filesystem::path path_;
  const std::size_t max_bytes_;
  const WriteCall write_;
  int fd_ = -1;
  int watch_ = -1;  // inotify: the open file removed, moved or touched, or its folder moved
  std::chrono::steady_clock::time_point next_look_{};  // at the path, whatever the watch says
  bool look_ = false;  // a write failed: the path is looked at before the next line
  std::size_t size_ = 0;
  bool cut_ = false;      // the file ends inside a record
  int open_error_ = 0;    // why the file is not open
  int write_error_ = 0;   // why the last write stopped
  Gap gap_;               // lines left out since the file last took one
  int gap_error_ = 0;     // the system's error for the first of them, when it has one
  std::string told_;      // the line of lines left out written since the file last began anew
  std::uint64_t accounted_ = 0;
};

// The writer's loop: says whether the file opened, then takes each message of `socket` until
// the application closes its end. Returns the program's exit code.
int run(int socket, LogFile& file);

}  // namespace tessmerel::log::writer
