#include "platform/services/log.h"
#include "platform/services/log_file.h"

#include <algorithm>
#include <chrono>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>
#include <spdlog/details/log_msg.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include "json/text.h"
#include "platform/log_writer/line.h"
#include "platform/platform.h"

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
// characters, the controls of bidirectional text, the line and paragraph separators, the byte
// order mark and bytes that are not UTF-8 are written as escapes, as json::excerpt writes them,
// and a message longer than kMaxMessageBytes is cut with a note of what was left out. Printable
// text, typographic characters included, is kept; a text already escaped by the call has nothing
// left to escape.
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
    Stamp stamp;
    append_line_head(dest, write_stamp(msg.time, stamp),
                     std::string_view(msg.logger_name.data(), msg.logger_name.size()), level_name(msg.level));
    append_one_line(std::string_view(msg.payload.data(), msg.payload.size()), dest);
    dest.push_back('\n');
  }
  std::unique_ptr<spdlog::formatter> clone() const override { return std::make_unique<UtcFormatter>(); }
};

struct Registry {
  std::mutex mutex;
  std::unordered_map<std::string, std::shared_ptr<spdlog::logger>> loggers;
  std::shared_ptr<spdlog::sinks::dist_sink_mt> outputs = std::make_shared<spdlog::sinks::dist_sink_mt>();
  LogConfig config;
  // The file of the last init(), if it has one.
  std::shared_ptr<detail::FileSink> file;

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
  c.file.dir = std::move(dir);
  c.target_levels.emplace(std::string(platform::kWindowLogTarget), spdlog::level::warn);
  c.target_levels.emplace(std::string(platform::kWebViewLogTarget), spdlog::level::warn);
  return c;
}

void init(const LogConfig& config) {
  Registry& r = registry();
  std::vector<spdlog::sink_ptr> sinks;
  if (config.to_stdout) {
    auto out = std::make_shared<spdlog::sinks::stdout_sink_mt>();
    out->set_formatter(make_formatter());
    sinks.push_back(out);
  }
  std::shared_ptr<detail::FileSink> file;
  if (!config.file.dir.empty()) {
    file = std::make_shared<detail::FileSink>(config.file);
    file->set_formatter(make_formatter());
    sinks.push_back(file);
  }
  {
    std::lock_guard lock(r.mutex);
    r.config = config;
    r.file = std::move(file);
    r.outputs->set_sinks(std::move(sinks));
    for (auto& [name, logger] : r.loggers) logger->set_level(r.level_of(name));
  }
  spdlog::set_default_logger(target_ptr("tessmerel_desktop_lib"));
}

namespace {

std::shared_ptr<detail::FileSink> current_file() {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  return r.file;
}

}  // namespace

bool flush_file(std::chrono::milliseconds limit) {
  auto file = current_file();
  return !file || file->flush_within(limit, true);
}

bool hand_over_file_lines(std::chrono::milliseconds limit) {
  auto file = current_file();
  return !file || file->flush_within(limit, false);
}

spdlog::logger& target(std::string_view name) { return *target_ptr(name); }

}  // namespace tessmerel::log
