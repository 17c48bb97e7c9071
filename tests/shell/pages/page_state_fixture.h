// A ShellState over the in-memory window layer, with every operation of ShellServices replaced
// by one that only notes what was started, a recording opener, a usage recorder and a settings
// file in a fresh temporary folder. Shared by the page-state, page-push and command tests.
#pragma once

#include <glib.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <spdlog/sinks/ringbuffer_sink.h>

#include "config/context.h"
#include "config/semver.h"
#include "platform/headless/headless_app.h"
#include "platform/services/opener.h"
#include "runtime/runtime.h"
#include "shell/core/log_targets.h"
#include "shell/core/state.h"

namespace tessmerel::testing {

inline std::shared_ptr<const config::AppContext> page_test_context(std::string_view version = "0.4.2") {
  auto ctx = std::make_shared<config::AppContext>();
  ctx->runtime_authority = config::build_runtime_authority();
  ctx->package_info.version = *config::SemVer::parse(version);
  return ctx;
}

// The compact form of a page fixture of the pages project (same key order, no white space).
inline std::string page_fixture(std::string_view name) {
  std::ifstream in(std::string(TESSMEREL_SOURCE_DIR) + "/pages/tests/fixtures/" + std::string(name) + ".json");
  std::stringstream text;
  text << in.rdbuf();
  return nlohmann::ordered_json::parse(text.str()).dump();
}

// What the operations of ShellServices were asked to start, as "name" or "name:argument".
class StartedLog {
 public:
  void add(std::string entry) {
    std::lock_guard l(mutex_);
    entries_.push_back(std::move(entry));
  }
  std::vector<std::string> take() {
    std::lock_guard l(mutex_);
    return std::exchange(entries_, {});
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> entries_;
};

inline runtime::Task<void> logged_task() { co_return; }
inline runtime::Task<AppUpdateStatus> up_to_date() { co_return AppUpdateStatus{}; }

// Commands that start a task of their own start it on the process's runtime.
inline const bool kCommandRuntimeStarted = (runtime::init(2), true);

inline ShellServices recording_services(std::shared_ptr<StartedLog> log) {
  ShellServices s;
  auto plain = [log](const char* name) { return [log, name](StatePtr) { log->add(name); }; };
  auto with_text = [log](const char* name) {
    return [log, name](StatePtr, std::string arg) { log->add(std::string(name) + ":" + arg); };
  };
  s.retry_boot = plain("retry_boot");
  s.welcome_continue = [log](StatePtr, bool add) { log->add(add ? "welcome_continue:true" : "welcome_continue:false"); };
  s.update_app = plain("update_app");
  s.repair = plain("repair");
  s.restart_service = plain("restart_service");
  s.open_folder = plain("open_folder");
  s.init_folder = plain("init_folder");
  s.skip_open_folder = plain("skip_open_folder");
  s.sign_in = plain("sign_in");
  s.cancel_sign_in = plain("cancel_sign_in");
  s.set_telemetry = [log](StatePtr, bool enabled, std::function<void(std::optional<std::string>)> done) {
    log->add(enabled ? "set_telemetry:true" : "set_telemetry:false");
    done(std::nullopt);
  };
  s.open_logs_folder = [log](StatePtr) -> Result<bool, std::string> {
    log->add("open_logs_folder");
    return true;
  };
  s.open_connection = [log](StatePtr, std::string id) {
    log->add("open_connection:" + id);
    return logged_task();
  };
  s.reconnect_current = plain("reconnect_current");
  s.check_updates = [log](StatePtr, UpdateCheckMode mode) {
    log->add(mode == UpdateCheckMode::UserCheck           ? "check_updates:user"
             : mode == UpdateCheckMode::DownloadRequested ? "check_updates:download"
                                                          : "check_updates:background");
  };
  s.run_update_check = [log](StatePtr, UpdateCheckMode mode) {
    log->add(mode == UpdateCheckMode::DownloadRequested ? "run_update_check:download" : "run_update_check:other");
    return up_to_date();
  };
  s.spawn_restart_to_update = plain("spawn_restart_to_update");
  s.hand_ui_preference_to_cli = with_text("hand_ui_preference_to_cli");
  s.auto_download_task = plain("auto_download_task");
  s.notice_download_task = plain("notice_download_task");
  s.notice_update_task = plain("notice_update_task");
  s.clear_notice = plain("clear_notice");
  s.show_pending_updated_notice = plain("show_pending_updated_notice");
  s.dismiss_current_notice = plain("dismiss_current_notice");
  s.fit_notice_height = [log](StatePtr, double h) { log->add("fit_notice_height:" + std::to_string(static_cast<int>(h))); };
  s.open_agents_window = plain("open_agents_window");
  s.close_agents_window = plain("close_agents_window");
  s.stop_one_agent = with_text("stop_one_agent");
  s.stop_all_agents = plain("stop_all_agents");
  s.show_agent_in_dock = with_text("show_agent_in_dock");
  return s;
}

// Lines logged to one target while it lives.
class LogCapture {
 public:
  explicit LogCapture(spdlog::logger& logger)
      : logger_(logger), sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(256)) {
    sink_->set_pattern("%l %v");
    previous_level_ = logger_.level();
    logger_.set_level(spdlog::level::trace);
    logger_.sinks().push_back(sink_);
  }
  ~LogCapture() {
    auto& sinks = logger_.sinks();
    sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
    logger_.set_level(previous_level_);
  }
  std::vector<std::string> lines() const {
    auto lines = sink_->last_formatted();
    for (auto& l : lines)
      while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
    return lines;
  }

 private:
  spdlog::logger& logger_;
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
  spdlog::level::level_enum previous_level_;
};

inline std::filesystem::path fresh_temp_dir() {
  static std::atomic<unsigned> counter{0};
  std::random_device rd;
  auto dir = std::filesystem::temp_directory_path() /
             ("tm-pagemodel-" + std::to_string(rd()) + "-" + std::to_string(counter++));
  std::filesystem::create_directories(dir);
  return dir;
}

class PageModelTest : public ::testing::Test {
 protected:
  PageModelTest() {
    app.services().opener = opener;
    ShellStateInit init;
    init.settings_path = dir / "settings.json";
    init.usage = usage;
    init.services = recording_services(started);
    state = std::make_shared<ShellState>(app, std::move(init));
  }
  ~PageModelTest() override {
    app.run_pending();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  // Opens a window of that label on one of our pages, listening to the page-state event.
  void open_shell_window(const std::string& label, const std::string& kind = "blank") {
    platform::WindowOptions o;
    o.label = label;
    o.url = "tessmerel-app://shell/index.html#/" + kind;
    ASSERT_TRUE(app.create_window(o));
    listen(label);
  }
  void listen(const std::string& label) {
    auto out = app.page_listen(label, "shell://page-state", 1);
    ASSERT_TRUE(out.ok) << out.error;
  }
  // The page states delivered to a window so far, each as its JSON text with sorted keys.
  std::vector<std::string> pushes(const std::string& label) {
    std::vector<std::string> out;
    for (const auto& e : app.window(label)->delivered)
      if (e.event == "shell://page-state") out.push_back(e.payload.dump());
    return out;
  }
  std::vector<std::string> usage_names() {
    return usage->with_state([](UsageRecorder::Inner& in) {
      std::vector<std::string> names;
      for (const auto& r : in.queue) names.push_back(r.name + (r.properties.empty() ? "" : " " + r.properties.dump()));
      return names;
    });
  }

  std::filesystem::path dir = fresh_temp_dir();
  platform::headless::HeadlessApp app{page_test_context()};
  std::shared_ptr<platform::RecordingOpener> opener = std::make_shared<platform::RecordingOpener>();
  std::shared_ptr<StartedLog> started = std::make_shared<StartedLog>();
  std::shared_ptr<UsageRecorder> usage = std::make_shared<UsageRecorder>(false, [] {});
  StatePtr state;
};

// Makes the test's thread own GLib's default main context while it lives, so that code which
// asks whether it runs on the main thread acts at once instead of queueing.
class AsMainThread {
 public:
  AsMainThread() { EXPECT_TRUE(g_main_context_acquire(g_main_context_default())); }
  ~AsMainThread() { g_main_context_release(g_main_context_default()); }
};

}  // namespace tessmerel::testing
