// Shared by the tracking, window-event and quit tests: a ShellState over the in-memory window
// layer with a usage recorder on a manual clock, the stand-in tool with its own home, scenario
// and call log, a runtime for the tasks, and log capture.
#pragma once

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cli/process.h"
#include "runtime/block_on.h"
#include "runtime/clock.h"
#include "runtime/runtime.h"
#include "shell/core/state.h"
#include "shell/usage/tracking.h"
#include "shell/pages/page_state_fixture.h"
#include "shell/standin_files.h"

namespace tessmerel::testing {


// A ShellState whose recorder runs on `clock`, with the stand-in tool's environment set for
// the children this test starts (the tool's home, scenario and call log in a fresh folder).
class TrackingTest : public ::testing::Test {
 protected:
  TrackingTest() {
    for (const char* name : {"TESSMEREL_HOME", "TESSMEREL_DESKTOP_CLI"})
      if (const char* v = ::getenv(name)) saved_env.emplace_back(name, v);
    std::filesystem::create_directories(home);
    ::setenv("TESSMEREL_HOME", home.c_str(), 1);
    ::setenv("TESSMEREL_STANDIN_LOG", (dir / "calls.jsonl").c_str(), 1);
    ::setenv("TESSMEREL_STANDIN_SCENARIO", (dir / "scenario.json").c_str(), 1);
    ::unsetenv("TESSMEREL_DESKTOP_CLI");
    scenario(nlohmann::json::object());
    usage = std::make_shared<UsageRecorder>(false, std::function<void()>{}, clock.now());
    make_state();
  }
  ~TrackingTest() override {
    if (runtime_) runtime_->shutdown();
    app.run_pending();
    ::unsetenv("TESSMEREL_STANDIN_SCENARIO");
    ::unsetenv("TESSMEREL_STANDIN_LOG");
    ::unsetenv("TESSMEREL_HOME");
    for (const auto& [name, value] : saved_env) ::setenv(name.c_str(), value.c_str(), 1);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  void make_state(Settings settings = {}) {
    ShellStateInit init;
    init.settings = std::move(settings);
    init.settings_path = dir / "settings.json";
    init.usage = usage;
    init.services = recording_services(started);
    state = std::make_shared<ShellState>(app, std::move(init));
  }

  void scenario(const nlohmann::json& verbs) { write_scenario(dir / "scenario.json", verbs); }

  // Every call of the stand-in so far, one JSON object each.
  std::vector<nlohmann::json> calls() const { return read_call_log(dir / "calls.jsonl"); }
  std::vector<nlohmann::json> calls_of(const std::string& first_word) const {
    std::vector<nlohmann::json> out;
    for (auto& c : calls())
      if (!c["argv"].empty() && c["argv"][0] == first_word) out.push_back(c);
    return out;
  }
  // Waits (polling, with a generous guard) until the stand-in logged `count` calls.
  bool wait_for_calls(std::size_t count, std::chrono::seconds guard = std::chrono::seconds(20)) const {
    const auto until = std::chrono::steady_clock::now() + guard;
    while (calls().size() < count) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }

  template <class T>
  T run(runtime::Task<T> task, std::chrono::seconds guard = std::chrono::seconds(30)) {
    auto r = runtime::block_on(rt, std::move(task), guard);
    if (!r) throw std::runtime_error("the task did not end");
    if constexpr (!std::is_void_v<T>) return std::move(*r);
  }

  std::size_t queued() {
    return usage->with_state([](UsageRecorder::Inner& in) { return in.queue.size(); });
  }
  std::vector<std::string> queued_ids() {
    return usage->with_state([](UsageRecorder::Inner& in) {
      std::vector<std::string> ids;
      for (auto& r : in.queue) ids.push_back(r.id);
      return ids;
    });
  }
  std::vector<nlohmann::json> queued_records() {
    return usage->with_state([](UsageRecorder::Inner& in) {
      std::vector<nlohmann::json> out;
      for (auto& r : in.queue) out.push_back(nlohmann::json{{"name", r.name}, {"properties", r.properties}});
      return out;
    });
  }
  UsageSenderState sender() {
    return usage->with_state([](UsageRecorder::Inner& in) { return in.sender_state; });
  }
  void set_sender(UsageSenderState s, std::optional<cli::CliHandle> h = std::nullopt) {
    usage->with_state([&](UsageRecorder::Inner& in) {
      in.sender_state = s;
      in.usage_cli = h;
    });
  }
  void record_n(std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) record_usage_event(*usage, usage::DaemonRestarted{});
  }

  std::vector<std::pair<std::string, std::string>> saved_env;  // restored at the end
  std::filesystem::path dir = fresh_temp_dir();
  std::filesystem::path home = dir / "home";
  std::unique_ptr<runtime::Runtime> runtime_ = std::make_unique<runtime::Runtime>(2);
  runtime::Runtime& rt = *runtime_;  // not used once a test has ended the runtime
  // After the runtime: it goes first, and wakes its sleepers onto a runtime still there.
  runtime::ManualClock clock;
  platform::headless::HeadlessApp app{page_test_context("0.4.2")};
  std::shared_ptr<StartedLog> started = std::make_shared<StartedLog>();
  std::shared_ptr<UsageRecorder> usage;
  StatePtr state;
};

}  // namespace tessmerel::testing
