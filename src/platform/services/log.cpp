#include "platform/services/log.h"
#include "platform/services/log_on_pool.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <cstdio>
#include <ctime>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>
#include <spdlog/details/log_msg.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include "json/text.h"
#include "platform/platform.h"
#include "runtime/blocking.h"

namespace tessmerel::log {
namespace {

std::string_view level_name(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace: return "TRACE";
    case spdlog::level::debug: return "DEBUG";
    case spdlog::level::info: return "INFO";
    case spdlog::level::warn: return "WARN";
    case spdlog::level::err:
    case spdlog::level::critical: return "ERROR";
    default: return "OFF";
  }
}

// Whatever a message carries (a text from the tool, a page, the feed, a link or a file name,
// passed on by any log call), it stays one bounded line of the log: line breaks, other control
// characters, the controls of bidirectional text and bytes that are not UTF-8 are written as
// escapes, as json::excerpt writes them, and a message longer than kMaxMessageBytes is cut with
// a note of what was left out. Printable text, typographic characters included, is kept; a text
// already escaped by the call has nothing left to escape.
void append_one_line(std::string_view text, spdlog::memory_buf_t& dest) {
  const bool plain = std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c < 0x7F; });
  if (plain && text.size() <= kMaxMessageBytes) {
    dest.append(text.data(), text.data() + text.size());
    return;
  }
  std::size_t taken = 0;
  const std::string escaped = json::escaped_within(text, kMaxMessageBytes, taken);
  dest.append(escaped.data(), escaped.data() + escaped.size());
  if (taken < text.size()) fmt::format_to(std::back_inserter(dest), "…({} bytes more)", text.size() - taken);
}

class UtcFormatter final : public spdlog::formatter {
 public:
  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
    const std::time_t t = std::chrono::system_clock::to_time_t(msg.time);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char stamp[32];
    const int n = std::snprintf(stamp, sizeof stamp, "[%04d-%02d-%02d][%02d:%02d:%02d][", tm.tm_year + 1900,
                                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    dest.append(stamp, stamp + n);
    dest.append(msg.logger_name.data(), msg.logger_name.data() + msg.logger_name.size());
    dest.push_back(']');
    dest.push_back('[');
    const auto lvl = level_name(msg.level);
    dest.append(lvl.data(), lvl.data() + lvl.size());
    dest.push_back(']');
    dest.push_back(' ');
    append_one_line(std::string_view(msg.payload.data(), msg.payload.size()), dest);
    dest.push_back('\n');
  }
  std::unique_ptr<spdlog::formatter> clone() const override { return std::make_unique<UtcFormatter>(); }
};

// One file of at most `max_bytes`: emptied when it already holds the limit when opened,
// or when the next line would take it past the limit; no older copy is kept.
class CappedFileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  CappedFileSink(std::filesystem::path path, std::size_t max_bytes) : path_(std::move(path)), max_(max_bytes) {
    file_ = std::fopen(path_.c_str(), "ab");
    if (!file_) throw std::system_error(errno, std::generic_category(), "cannot open " + path_.string());
    std::fseek(file_, 0, SEEK_END);
    const long at = std::ftell(file_);
    size_ = at > 0 ? static_cast<std::size_t>(at) : 0;
    if (size_ >= max_) begin_anew();
  }
  ~CappedFileSink() override {
    if (file_) std::fclose(file_);
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t buf;
    formatter_->format(msg, buf);
    std::size_t len = buf.size();
    if (len > max_) {
      // A single line longer than the whole file: keep its start, still ending the line.
      len = max_;
      if (len > 0) buf[len - 1] = '\n';
    }
    if (size_ + len > max_) begin_anew();
    if (!file_) return;
    const std::size_t written = std::fwrite(buf.data(), 1, len, file_);
    size_ += written;
  }
  void flush_() override {
    if (file_) std::fflush(file_);
  }

 private:
  void begin_anew() {
    if (file_) std::fclose(file_);
    file_ = std::fopen(path_.c_str(), "wb");
    size_ = 0;
  }

  std::filesystem::path path_;
  std::size_t max_;
  std::FILE* file_ = nullptr;
  std::size_t size_ = 0;
};

// The log file, made by `open_file`, with a formatter of ours; nullptr (reported on stderr) when
// it cannot be opened.
std::shared_ptr<CappedFileSink> open_file(const LogConfig& config) {
  try {
    std::error_code ec;
    std::filesystem::create_directories(config.dir, ec);
    auto file = std::make_shared<CappedFileSink>(config.dir / config.file_name, config.max_bytes);
    file->set_formatter(make_formatter());
    return file;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "could not open the log file in %s: %s\n", config.dir.c_str(), e.what());
    return nullptr;
  }
}

// The log file opened on the blocking pool: the lines that come before it is open are kept
// (with their own time) and written first, in their order, once it is; if it cannot be opened
// they are dropped, as every later line is (standard output has them all). An opening that
// hangs (a home folder on a disk that stopped answering) does not grow the kept lines without
// end: as the file itself, they hold the newest of about `max_bytes`, the oldest going first.
class FileOpenedLater final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit FileOpenedLater(std::size_t max_bytes) : max_bytes_(max_bytes) {}

  static std::shared_ptr<FileOpenedLater> open(const LogConfig& config) {
    auto sink = std::make_shared<FileOpenedLater>(config.max_bytes);
    runtime::blocking_pool().submit([sink, config] { sink->settle(open_file(config)); });
    return sink;
  }

  // True once the file is open or known to fail, within `limit`.
  bool wait_settled(std::chrono::milliseconds limit) {
    std::unique_lock lock(settled_mutex_);
    return settled_changed_.wait_for(lock, limit, [this] { return settled_; });
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    if (!opening_) {
      if (file_) file_->log(msg);
      return;
    }
    early_.emplace_back(msg);
    early_bytes_ += line_bytes(early_.back());
    while (early_bytes_ > max_bytes_ && !early_.empty()) {
      early_bytes_ -= line_bytes(early_.front());
      early_.pop_front();
    }
  }
  void flush_() override {
    if (file_) file_->flush();
  }

 private:
  void settle(std::shared_ptr<CappedFileSink> file) {
    {
      std::lock_guard lock(mutex_);
      file_ = std::move(file);
      if (file_) {
        for (const auto& line : early_) file_->log(line);
        file_->flush();
      }
      early_.clear();
      early_.shrink_to_fit();
      early_bytes_ = 0;
      opening_ = false;
    }
    std::lock_guard lock(settled_mutex_);
    settled_ = true;
    settled_changed_.notify_all();
  }

  // About the room a line takes in the file: its text, its target and the date, time and level
  // around them.
  static std::size_t line_bytes(const spdlog::details::log_msg_buffer& line) {
    return line.payload.size() + line.logger_name.size() + 34;
  }

  const std::size_t max_bytes_;
  // Under the sink's own mutex.
  bool opening_ = true;
  std::deque<spdlog::details::log_msg_buffer> early_;
  std::size_t early_bytes_ = 0;
  std::shared_ptr<CappedFileSink> file_;

  std::mutex settled_mutex_;
  std::condition_variable settled_changed_;
  bool settled_ = false;
};

struct Registry {
  std::mutex mutex;
  std::unordered_map<std::string, std::shared_ptr<spdlog::logger>> loggers;
  std::shared_ptr<spdlog::sinks::dist_sink_mt> outputs = std::make_shared<spdlog::sinks::dist_sink_mt>();
  LogConfig config;
  // The file of the last init() that opens it on the pool.
  std::shared_ptr<FileOpenedLater> file_opened_later;

  Registry() {
    auto out = std::make_shared<spdlog::sinks::stdout_sink_mt>();
    out->set_formatter(make_formatter());
    outputs->add_sink(out);
  }

  spdlog::level::level_enum level_of(std::string_view name) const {
    spdlog::level::level_enum level = config.level;
    std::size_t best = 0;
    bool found = false;
    for (const auto& [prefix, lvl] : config.target_levels) {
      const bool match = name == prefix ||
                         (name.size() > prefix.size() + 1 && name.substr(0, prefix.size()) == prefix &&
                          name.substr(prefix.size(), 2) == "::");
      if (match && (!found || prefix.size() > best)) {
        best = prefix.size();
        level = lvl;
        found = true;
      }
    }
    return level;
  }
};

// Never destroyed: loggers stay usable from other static destructors at exit.
Registry& registry() {
  static Registry* r = new Registry();
  return *r;
}

std::shared_ptr<spdlog::logger> target_ptr(std::string_view name) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  auto it = r.loggers.find(std::string(name));
  if (it != r.loggers.end()) return it->second;
  auto logger = std::make_shared<spdlog::logger>(std::string(name), r.outputs);
  logger->set_level(r.level_of(name));
  logger->flush_on(spdlog::level::trace);
  r.loggers.emplace(std::string(name), logger);
  return logger;
}

}  // namespace

std::unique_ptr<spdlog::formatter> make_formatter() { return std::make_unique<UtcFormatter>(); }

LogConfig default_config(std::filesystem::path dir) {
  LogConfig c;
  c.dir = std::move(dir);
  c.target_levels.emplace(std::string(platform::kWindowLogTarget), spdlog::level::warn);
  c.target_levels.emplace(std::string(platform::kWebViewLogTarget), spdlog::level::warn);
  return c;
}

namespace {

void init_with(const LogConfig& config, bool open_on_pool) {
  Registry& r = registry();
  std::vector<spdlog::sink_ptr> sinks;
  if (config.to_stdout) {
    auto out = std::make_shared<spdlog::sinks::stdout_sink_mt>();
    out->set_formatter(make_formatter());
    sinks.push_back(out);
  }
  std::shared_ptr<FileOpenedLater> later;
  if (!config.dir.empty() && open_on_pool) {
    later = FileOpenedLater::open(config);
    sinks.push_back(later);
  } else if (!config.dir.empty()) {
    if (auto file = open_file(config)) sinks.push_back(std::move(file));
  }
  {
    std::lock_guard lock(r.mutex);
    r.config = config;
    r.file_opened_later = std::move(later);
    r.outputs->set_sinks(std::move(sinks));
    for (auto& [name, logger] : r.loggers) logger->set_level(r.level_of(name));
  }
  spdlog::set_default_logger(target_ptr("tessmerel_desktop_lib"));
}

}  // namespace

void init(const LogConfig& config) { init_with(config, false); }

void init_opening_file_on_pool(const LogConfig& config) { init_with(config, true); }

bool wait_for_file(std::chrono::milliseconds limit) {
  std::shared_ptr<FileOpenedLater> later;
  {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    later = r.file_opened_later;
  }
  return !later || later->wait_settled(limit);
}

spdlog::logger& target(std::string_view name) { return *target_ptr(name); }

}  // namespace tessmerel::log
