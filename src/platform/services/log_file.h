#pragma once
// The log file, written by a small process of its own, so that a drive that stops answering
// holds that process and nothing of the application's.
//
// A write to a file on such a drive (a network drive whose server went away) waits in the
// kernel, often beyond any signal, and so does every close of a descriptor of that file, the
// implicit ones of a child's start included. Written by a thread of the application, the file
// would hold that thread and, through the log's lock, every thread that logs; held open by the
// application, it would hold every child started from it. A thread of its own, with a table of
// descriptors of its own, would hold the application's end: the kernel ends a process (and lets
// a restart's exec go on) only once each of its threads has ended, and a thread waiting on a
// FUSE drive for an answer to a request its server has read, or for the flush of its file as
// it ends, waits even when killed. Here the application holds none of them:
// it hands each line, already formatted, to the writer through a socket it never waits on,
// and the writer alone opens the file (making its folder), writes it and begins it anew by the
// rules of log.h.
//
// Lines the writer has not taken yet wait in the application, as many as make up about the
// file's size: when more come, the oldest of them are left out, and the file gets one line in
// their place saying how many. So an opening or a write that hangs holds a bounded memory,
// lines stay in their order, and once the drive answers again the file goes on, the newest lines
// last. The writer ends once it has written what it was given and the application has closed
// its end (at its exit, whatever way it ends); a writer held by the drive ends when the drive
// lets it.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include <spdlog/sinks/base_sink.h>

namespace tessmerel::log::detail {

class FileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  // Starts the writer of dir/file_name; it makes the folder and opens the file on its own.
  // Never waits on the drive. A writer that cannot be started, or a file it cannot open, is
  // reported on stderr ("could not open the log file in <dir>: …") once that is known; every
  // line is then dropped (standard output has them).
  FileSink(std::filesystem::path dir, const std::string& file_name, std::size_t max_bytes);
  ~FileSink() override;
  FileSink(const FileSink&) = delete;
  FileSink& operator=(const FileSink&) = delete;

  // Waits at most `limit` until every line given before the call is in the file (`written`),
  // or has been taken by the writer (otherwise). True then, or when the file is known to have
  // failed; false at the limit or when the writer is gone.
  bool flush_within(std::chrono::milliseconds limit, bool written);

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override;

 private:
  enum class State { opening, open, failed, gone };
  // Under the sink's mutex: hands the waiting lines to the writer as far as it takes them now,
  // and reads what it answered.
  void pump();
  void read_answers();
  // Sends one message of `kind`; false when the writer takes nothing more now (or is gone).
  bool send(char kind, const char* data, std::size_t size);
  void writer_gone(const char* why);
  std::string left_out_line() const;

  const std::filesystem::path dir_;
  const std::filesystem::path path_;
  const std::size_t max_bytes_;
  const std::size_t line_cap_;
  int socket_ = -1;
  State state_ = State::opening;
  std::deque<std::string> waiting_;
  std::size_t waiting_bytes_ = 0;
  std::size_t left_out_ = 0;
  std::uint64_t syncs_sent_ = 0;
  std::uint64_t syncs_done_ = 0;
};

}  // namespace tessmerel::log::detail
