#pragma once
// The application's log: one spdlog logger per target (the source module path, such as
// "tessmerel_desktop_lib::settings"), all sharing the same outputs.
//
// Line: "[YYYY-MM-DD][HH:MM:SS][target][LEVEL] message" in UTC, LEVEL one of "ERROR",
// "WARN", "INFO", "DEBUG", "TRACE" (critical is written as "ERROR").
// Outputs: standard output, and after init() one file (dir/"Tessmerel.log") of at most
// max_bytes: when the file already holds max_bytes or more as it is opened, or when a line
// would take it past max_bytes, it is emptied and begun anew before the line is written;
// no older file is kept. A single line longer than max_bytes is cut to fit.
//
// The file is written by a process of its own (log_file.h): no log call waits on the file's
// drive, and no descriptor of the file is ever open in the application (nor, therefore, in a
// child it starts). Lines reach the file a moment after they are logged, in their order; while
// the file takes none (an opening or a write that hangs on a drive that stopped answering, a
// writer that ended, a folder that is gone), the newest of about max_bytes wait for it and the
// older ones are left out, with a line saying how many; a writer that ended is started again and
// a file that could not be opened tried again, at most once every retry_period.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include <spdlog/common.h>
#include <spdlog/formatter.h>
#include <spdlog/logger.h>

#include "runtime/clock.h"

namespace tessmerel::log {

// The file, and the program that writes it (log_file.h).
struct FileOptions {
  std::filesystem::path dir;  // config::log_dir(); empty = no file
  std::string file_name = "Tessmerel.log";
  std::size_t max_bytes = 40000;
  // The program that writes the file (tessmerel-log); empty: the one installed with the
  // running program (detail::installed_writer).
  std::filesystem::path writer;
  std::chrono::milliseconds retry_period = std::chrono::seconds(15);
  const runtime::Clock* clock = nullptr;  // of the retries; the real clock when null
};

struct LogConfig {
  FileOptions file;
  spdlog::level::level_enum level = spdlog::level::info;
  // Levels of particular targets; a target also matches every target below it
  // ("a::b" covers "a::b::c"); the longest match wins.
  std::map<std::string, spdlog::level::level_enum, std::less<>> target_levels;
  bool to_stdout = true;
};

// The configuration the application runs with: info, warn for the window and web-view
// layers, standard output and config::log_dir()/"Tessmerel.log" of 40000 bytes.
LogConfig default_config(std::filesystem::path dir);

// Sets the outputs and levels; loggers made before keep working and take the new settings.
// Also makes target("tessmerel_desktop_lib") spdlog's default logger. Safe to call again
// (tests). Never waits for the file: the lines logged before it is open are written first,
// in their order, once it is; a file that cannot be opened is reported on stderr ("could not
// open the log file in <dir>: …") as soon as that is known, and stdout has every line until it
// opens.
void init(const LogConfig& config);

// Waits at most `limit` until every line logged before the call is in the file of the last
// init(), or told there as left out; true then, or when there is no file or it could not be
// opened.
bool flush_file(std::chrono::milliseconds limit);
// Waits at most `limit` until every line logged before the call has been taken by the file's
// writer, which writes it also after the application has ended (the exit); true then, or when
// there is nothing to hand over.
bool hand_over_file_lines(std::chrono::milliseconds limit);

// The logger of a target, created on first use (thread-safe). Before init() it writes to
// standard output at level info.
spdlog::logger& target(std::string_view name);

// The message of a line is at most this many bytes as written (escapes counted); a longer one
// is cut on a character boundary and ends with "…(N bytes more)", N counting the message's
// own bytes left out.
inline constexpr std::size_t kMaxMessageBytes = 4096;

// The line formatter (UTC), usable on its own.
std::unique_ptr<spdlog::formatter> make_formatter();

}  // namespace tessmerel::log
