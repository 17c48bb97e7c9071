#pragma once
// The log file, written by a small program of its own (tessmerel-log, platform/log_writer/), so
// that a drive that stops answering holds that process and nothing of the application's.
//
// A write to a file on such a drive (a network drive whose server went away) waits in the
// kernel, often beyond any signal, and so does every close of a descriptor of that file, the
// implicit ones of a child's start included. Written by a thread of the application, the file
// would hold that thread and, through the log's lock, every thread that logs; held open by the
// application, it would hold every child started from it. A thread of its own, with a table of
// descriptors of its own, would hold the application's end: the kernel ends a process (and lets
// a restart's exec go on) only once each of its threads has ended, and a thread waiting on a
// FUSE drive for an answer to a request its server has read, or for the flush of its file as
// it ends, waits even when killed. Here the application holds none of them: it hands each line,
// already formatted, to the writer through a socket it never waits on, and the writer alone
// opens the file (making its folder), writes it and begins it anew by the rules of log.h and
// writer.h.
//
// The writer is started (posix_spawn, on the blocking pool's lane of starts) from the program
// installed with the application, opened once and kept, so that an update installed meanwhile
// never mixes two versions. Lines the file does not take now (an opening or a write that hangs,
// a writer that ended, a file that cannot be opened) wait here, as many as make up about the
// file's size: when more come, the oldest of them are left out, and the file gets one line in
// their place saying how many. A writer that ends (killed, out of memory) is started again, and
// a file that could not be opened is tried again, at most once a retry period (15 s: a few
// tries a minute); the lines it had not written are told as left out. The writer ends once it
// has written what it was given and the application has closed its end (at its exit, whatever
// way it ends); a writer held by the drive ends when the drive lets it. Writers that ended are
// reaped here, those of the image before a restart's exec too.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include <spdlog/sinks/base_sink.h>

#include "platform/log_writer/writer.h"
#include "platform/services/log.h"
#include "runtime/clock.h"

namespace tessmerel::log::detail {

struct WriterProgram;
struct WriterChild;

class FileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  using Options = FileOptions;

  // Starts the writer of dir/file_name; it makes the folder and opens the file on its own.
  // Never waits on the drive. A writer that cannot be started, or a file it cannot open, is
  // reported on stderr ("could not open the log file in <dir>: …") once that is known, once
  // until the file is open again; standard output has every line meanwhile.
  explicit FileSink(Options options);
  ~FileSink() override;
  FileSink(const FileSink&) = delete;
  FileSink& operator=(const FileSink&) = delete;

  // Waits at most `limit` until the file is open and every line given before the call is in it
  // or told by a line of lines left out (`written`), or until every line given before the call
  // has been taken by the writer (otherwise). True then,
  // or when the file is known not to open; false at the limit, or at once when no writer runs
  // and none may be started before the limit.
  bool flush_within(std::chrono::milliseconds limit, bool written);

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override;

 private:
  // What the running writer said of the file. waiting: it was started or asked to open the
  // file again and has not said how that went (lines are sent: it writes them once the file is
  // open); open; no_file: it cannot open the file (lines wait here). While none runs (no
  // socket), lines wait here too.
  enum class State { waiting, open, no_file };
  bool writer_runs() const { return socket_ >= 0; }
  // Whether lines go to the writer now, rather than wait here.
  bool sending() const { return writer_runs() && state_ != State::no_file; }
  // Under the sink's mutex: reads what the writer said, starts it again or has it open the file
  // again when that is due (and `may_start`), and hands it the waiting lines as far as it takes
  // them now.
  void pump(bool may_start = true);
  void read_answers();
  bool send(char kind, const char* data, std::size_t size);
  void start_writer();
  void try_again();
  void writer_ended(const char* why);
  void wait_here(std::string line);
  void leave_out(std::uint64_t count, LeftOut why);
  void report(const std::string& what);

  const Options options_;
  const std::size_t line_cap_;
  const runtime::Clock& clock_;
  std::shared_ptr<WriterProgram> program_;
  std::shared_ptr<WriterChild> child_;
  int socket_ = -1;
  State state_ = State::waiting;  // of the running writer
  runtime::Clock::SteadyTime next_try_{};
  bool reported_ = false;  // a failure was told on stderr since the file was last open
  std::deque<std::string> waiting_;
  std::size_t waiting_bytes_ = 0;
  writer::Gap gap_;  // lines left out before the waiting ones, to be told first
  // Lines given to the sink; lines the writers that ended accounted for (log_writer/writer.h:
  // written, or told as left out); lines (gaps counted in) sent to the running writer, and
  // those of them it accounted for.
  std::uint64_t given_ = 0;
  std::uint64_t accounted_before_ = 0;
  std::uint64_t sent_ = 0;
  std::uint64_t accounted_ = 0;
};

// The writer installed with the running program: <bin>/../libexec/tessmerel-desktop/tessmerel-log
// where the program is installed, or tessmerel-log beside it (a build folder).
std::filesystem::path installed_writer();

}  // namespace tessmerel::log::detail
