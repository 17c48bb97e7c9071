// A ShellState over the in-memory window layer for the boot, landing and local-service tests:
// the stand-in tool with its own home, scenario and call log; a resource folder that may hold a
// shipped copy; services of other subsystems replaced by ones that note what was started; a
// runtime for the tasks while the test's thread plays the main thread (it runs the queued
// window work until the task under test ends).
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <glib.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cli/process.h"
#include "runtime/clock.h"
#include "runtime/runtime.h"
#include "shell/boot/boot.h"
#include "shell/boot/local_service.h"
#include "shell/pages/page_push.h"
#include "shell/core/inert_services.h"
#include "shell/core/state.h"
#include "shell/pages/page_state_fixture.h"
#include "shell/standin_files.h"

namespace tessmerel::testing {


// An executable script that runs the stand-in with a fixed reported version.
inline void write_tool_script(const std::filesystem::path& path, const std::string& version) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path) << "#!/bin/sh\nTESSMEREL_STANDIN_VERSION='" << version << "' exec '" << standin_path()
                      << "' \"$@\"\n";
  ::chmod(path.c_str(), 0755);
}

class BootTest : public ::testing::Test {
 protected:
  BootTest() {
    std::filesystem::create_directories(home);
    ::setenv("TESSMEREL_HOME", home.c_str(), 1);
    ::setenv("TESSMEREL_STANDIN_LOG", (dir / "calls.jsonl").c_str(), 1);
    ::setenv("TESSMEREL_STANDIN_SCENARIO", (dir / "scenario.json").c_str(), 1);
    ::setenv("TESSMEREL_DESKTOP_RESOURCES", (dir / "resources").c_str(), 1);
    // As the AppImage runtime starts us: the image's path, and the folder it was mounted at
    // holding the running program.
    ::setenv("APPIMAGE", "/opt/Tessmerel Desktop.AppImage", 1);
    ::setenv("APPDIR", std::filesystem::canonical("/proc/self/exe").parent_path().c_str(), 1);
    ::unsetenv("TESSMEREL_DESKTOP_CLI");
    ::unsetenv("TESSMEREL_STANDIN_VERSION");
    scenario(nlohmann::json::object());
    platform::WindowOptions o;
    o.label = "main";
    o.url = "tessmerel-app://shell/index.html";
    EXPECT_TRUE(app.create_window(o));
  }
  ~BootTest() override {
    // The stand-in's service runs detached: stop it before its home goes.
    std::system(("'" + standin_path() + "' daemon stop >/dev/null 2>&1").c_str());
    runtime_->shutdown();
    app.run_pending();
    for (const char* v : {"TESSMEREL_STANDIN_SCENARIO", "TESSMEREL_STANDIN_LOG", "TESSMEREL_DESKTOP_RESOURCES",
                          "APPIMAGE", "APPDIR", "TESSMEREL_DESKTOP_CLI", "TESSMEREL_STANDIN_VERSION"})
      ::unsetenv(v);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  void use_dev_tool() { ::setenv("TESSMEREL_DESKTOP_CLI", standin_path().c_str(), 1); }

  // A settled profile: past the welcome page and the first run.
  static Settings settled() {
    Settings s;
    s.first_run_done = true;
    s.path_setup_choice = PathSetupChoice::Skip;
    return s;
  }

  void make_state(Settings settings) {
    usage = std::make_shared<UsageRecorder>(!settings.first_run_done, [] {});
    ShellStateInit init;
    init.settings = std::move(settings);
    init.settings_path = dir / "settings.json";
    init.usage = usage;
    init.services = noting_services();
    state = std::make_shared<ShellState>(app, std::move(init));
  }

  ShellServices noting_services() {
    ShellServices s = inert_services();
    auto note = [this](const char* name) { return [this, name](StatePtr) { started->add(name); }; };
    s.run_service_watchdog = note("watchdog");
    s.run_update_schedule = note("update schedule");
    s.run_inbox_alerts = note("inbox alerts");
    s.spawn_command_menu_task = note("command menu");
    s.refresh_connection_menu = note("connection menu");
    s.announce_app_updated = note("announce updated");
    s.failed_launch_update_task = note("failed launch update");
    s.switch_to_this_machine = note("switch to this machine");
    s.boot_agents_check_task = [this](StatePtr, std::string a, std::string b) { started->add("agents check:" + a + "<" + b); };
    s.update_account_menu = [this](StatePtr, std::vector<KnownSignIn> v) {
      started->add("account menu:" + std::to_string(v.size()));
    };
    s.open_connection = [this](StatePtr, std::string id) {
      started->add("open connection:" + id);
      return done_now();
    };
    s.dispatch_deep_link = [this](StatePtr st, DeepLink link, LinkSource source) {
      const auto* open = std::get_if<OpenLink>(&link);
      const std::string path = open ? open->path : "?";
      started->add("link:" + path + ":" + std::to_string(static_cast<int>(source)));
      return on_link ? on_link(st, path) : done_now();
    };
    s.health_ok = [this](StatePtr, std::string origin, std::chrono::milliseconds) {
      started->add("health:" + origin);
      return healthy_answer(healthy);
    };
    return s;
  }
  static runtime::Task<bool> healthy_answer(bool v) { co_return v; }
  static runtime::Task<void> done_now() { co_return; }

  void scenario(const nlohmann::json& verbs) { write_scenario(dir / "scenario.json", verbs); }

  // The stand-in's own hello answer with another protocol part.
  nlohmann::json hello_with_protocol(unsigned current, std::vector<unsigned> supports) {
    FILE* p = ::popen(("TESSMEREL_STANDIN_SCENARIO= TESSMEREL_STANDIN_LOG= '" + standin_path() + "' desktop hello --json").c_str(), "r");
    std::string out;
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    ::pclose(p);
    auto j = nlohmann::json::parse(out);
    j["protocol"] = {{"current", current}, {"supports", supports}};
    return j;
  }

  // The shipped copy in the resource folder.
  void ship(const std::string& version, const std::string& manifest_version) {
    const auto cli = dir / "resources" / "cli";
    write_tool_script(cli / "tessmerel", version);
    std::ofstream(cli / "seed.json") << nlohmann::json{{"version", manifest_version}, {"channel", "stable"}}.dump();
  }
  // A managed tool already installed at <home>/versions/<v>, linked as <home>/current.
  void install_managed(const std::string& version) {
    write_tool_script(home / "versions" / version / "tessmerel", version);
    std::filesystem::create_directory_symlink(std::filesystem::path("versions") / version, home / "current");
  }

  // Runs the task on the runtime while this thread serves the window layer's queued work.
  template <class T>
  void drive(runtime::Task<T> task, std::chrono::seconds guard = std::chrono::seconds(40)) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    auto error = std::make_shared<std::exception_ptr>();
    boost::asio::co_spawn(rt.executor(), std::move(task), [done, error](std::exception_ptr e, auto&&...) {
      *error = e;
      done->store(true);
    });
    const auto until = std::chrono::steady_clock::now() + guard;
    while (!done->load()) {
      app.run_pending();
      // Dialogs hop through GLib's default context, which this thread stands in for too.
      while (g_main_context_iteration(nullptr, FALSE)) {
      }
      ASSERT_LT(std::chrono::steady_clock::now(), until) << "the task did not end";
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    app.run_pending();
    if (*error) std::rethrow_exception(*error);
  }
  void drive_boot() { drive(boot(state)); }

  std::vector<nlohmann::json> calls() const { return read_call_log(dir / "calls.jsonl"); }
  std::vector<std::string> call_lines() const {
    std::vector<std::string> out;
    for (auto& c : calls()) {
      std::string line;
      for (auto& w : c["argv"]) line += (line.empty() ? "" : " ") + w.get<std::string>();
      out.push_back(line);
    }
    return out;
  }
  bool wait_for_call(const std::string& prefix, std::chrono::seconds guard = std::chrono::seconds(20)) const {
    const auto until = std::chrono::steady_clock::now() + guard;
    while (std::chrono::steady_clock::now() < until) {
      for (auto& l : call_lines())
        if (l.rfind(prefix, 0) == 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  // Usage events as "name {properties}".
  std::vector<std::string> usage_lines() {
    return usage->with_state([](UsageRecorder::Inner& in) {
      std::vector<std::string> out;
      for (auto& r : in.queue) {
        nlohmann::json p = r.properties;
        p.erase("duration_ms");
        p.erase("cold_start_ms");
        out.push_back(r.name + (p.empty() ? "" : " " + p.dump()));
      }
      return out;
    });
  }
  std::vector<std::string> first_run_steps() {
    std::vector<std::string> out;
    for (auto& l : usage_lines())
      if (l.rfind("app.first_run_step", 0) == 0) out.push_back(l.substr(19));
    return out;
  }

  PageView main_page() { return lock_shell_state(*state)->main_page; }
  ShellPhase phase() { return lock_shell_state(*state)->phase; }

  std::filesystem::path dir = fresh_temp_dir();
  std::filesystem::path home = dir / "home";
  std::unique_ptr<runtime::Runtime> runtime_ = std::make_unique<runtime::Runtime>(2);
  runtime::Runtime& rt = *runtime_;
  platform::headless::HeadlessApp app{page_test_context("0.4.2")};
  std::shared_ptr<StartedLog> started = std::make_shared<StartedLog>();
  std::shared_ptr<UsageRecorder> usage;
  StatePtr state;
  bool healthy = false;
  // What a followed link does; the boot waits for it.
  std::function<runtime::Task<void>(StatePtr, std::string)> on_link;
};

}  // namespace tessmerel::testing
