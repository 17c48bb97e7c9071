// A real application under Xvfb with the stand-in tool shipped beside it (through
// TESSMEREL_DESKTOP_RESOURCES) and a private session bus: the fixture of the end-to-end tests
// that follow the road to the local workbench, with helpers to read the tool's call log and the
// service it started.
#pragma once

#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/harness.h"

namespace tessmerel::e2e {

namespace fs = std::filesystem;

// The user agent of our web views, as the workbench receives it.
inline const std::string kUserAgent =
    "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/18.0 Safari/605.1.15"
    " TessmerelUpdates/1 TessmerelConnections/1 TessmerelDesktop/" TESSMEREL_APP_VERSION " (protocol 1)";

// The version the stand-in reports; the shipped copy carries the same one, so no upgrade runs.
inline constexpr const char* kToolVersion = "1.4.0";

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// How many times `part` occurs in `text`, not overlapping.
inline std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// One JSON value per line; lines that do not parse (a write in progress) are left out.
inline std::vector<Json> json_lines(const fs::path& path) {
  std::vector<Json> out;
  std::istringstream in(read_file(path));
  for (std::string line; std::getline(in, line);) {
    Json j = Json::parse(line, nullptr, false);
    if (!j.is_discarded()) out.push_back(std::move(j));
  }
  return out;
}

template <class Pred>
bool poll_until(Pred done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(100ms);
  }
}

// The url a loopback stand-in server of tests/standin writes whole to its ready file once it
// listens; empty when it has not within `limit` (Python starts slowly on a loaded machine).
inline std::string ready_url(const fs::path& ready_file, std::chrono::milliseconds limit = 60s) {
  poll_until([&] { return fs::exists(ready_file); }, limit);
  const Json ready = Json::parse(read_file(ready_file), nullptr, false);
  return ready.is_object() ? ready.value("url", std::string()) : std::string();
}

// "<page kind>|<card title>" of our page in `main`, e.g. "welcome|Welcome to Tessmerel".
inline const std::string kShownPage =
    "const r = document.querySelector('[data-page]'); const t = document.querySelector('h1.ds-title');"
    " return (r ? r.dataset.page : '') + '|' + (t ? t.textContent : '')";

// Clicks the enabled action button with this text, as the user would; false while there is none.
inline std::string click_button(const std::string& text) {
  return "const b = Array.from(document.querySelectorAll('[data-actions] button')).find("
         " b => b.textContent.trim() === " +
         Json(text).dump() + " && !b.disabled); if (!b) return false; b.click(); return true";
}

class WorkbenchE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string_view(DBUS_DAEMON_PROGRAM).empty()) GTEST_SKIP() << "no dbus-daemon for a session bus";
    xvfb = std::make_unique<Xvfb>();
    sandbox = std::make_unique<Sandbox>();
    // Our own session bus, as in a desktop session: without one the first bus call would
    // auto-launch a bus for the display that outlives the application.
    bus = std::make_unique<SessionBus>(*sandbox);
    sandbox->set_env("DBUS_SESSION_BUS_ADDRESS", bus->address());
    ship_standin_tool(*sandbox, kToolVersion);
  }

  void TearDown() override {
    if (!sandbox) return;  // skipped
    // The detached service (and anything else of ours) must not outlive the test.
    if (app && !app->wait_exit(0ms)) app.reset();
    for (pid_t pid : processes_with_env(marker())) ::kill(pid, SIGKILL);
    if (app) ::kill(-app->pid(), SIGKILL);
    app.reset();
    bus.reset();
    sandbox.reset();
    xvfb.reset();
  }

  fs::path tool_home() const { return sandbox->root() / "tool-home"; }
  fs::path call_log() const { return sandbox->root() / "tool-calls.jsonl"; }
  fs::path settings_file() const { return sandbox->root() / "config" / "io.tessmerel.workbench" / "settings.json"; }
  fs::path sock() const { return sandbox->control_socket(); }
  // Every process the application starts inherits this entry of its environment.
  std::string marker() const { return "TESSMEREL_DESKTOP_TEST_CONTROL=" + sock().string(); }

  void start(const std::string& log_name) {
    app = std::make_unique<AppProcess>(*sandbox, xvfb->display(), std::vector<std::string>{}, log_name);
  }

  std::vector<Json> calls() const { return json_lines(call_log()); }
  static bool is_call(const Json& call, std::initializer_list<const char*> words) {
    const Json& argv = call["argv"];
    std::size_t i = 0;
    for (const char* w : words)
      if (i >= argv.size() || argv[i++] != w) return false;
    return true;
  }
  std::size_t count_calls(std::initializer_list<const char*> words) const {
    const auto all = calls();
    return std::size_t(std::count_if(all.begin(), all.end(), [&](const Json& c) { return is_call(c, words); }));
  }

  // The pid of the first call with these leading words, once the call log shows it (0 when it
  // does not within `limit`).
  pid_t wait_for_call_pid(std::initializer_list<const char*> words, std::chrono::milliseconds limit = 30s) const {
    pid_t pid = 0;
    poll_until(
        [&] {
          for (const Json& c : calls())
            if (is_call(c, words) && c.value("pid", 0) > 0) {
              pid = c["pid"].get<pid_t>();
              return true;
            }
          return false;
        },
        limit);
    return pid;
  }

  // The running service as the tool keeps it in its home.
  Json service() const { return Json::parse(read_file(tool_home() / "daemon.json"), nullptr, false); }
  // The loopback origin of the running service ("http://127.0.0.1:<port>").
  std::string service_origin() const {
    const Json s = service();
    if (!s.is_object() || !s.value("url", Json()).is_string()) return {};
    std::string url = s["url"];
    while (url.ends_with('/')) url.pop_back();
    return url;
  }

  // Waits until `main` shows the local workbench; returns the origin, or nothing on timeout.
  // Every page kind of ours seen on the way is added to `seen`.
  std::string wait_for_workbench(std::set<std::string>* seen = nullptr, std::chrono::milliseconds limit = 60s) {
    std::string origin;
    poll_until(
        [&] {
          if (seen) {
            Json shown = eval(sock(), kShownPage);
            if (shown.value("ok", false)) seen->insert(shown["value"].get<std::string>());
          }
          origin = service_origin();
          if (origin.empty()) return false;
          Json url = control(sock(), Json{{"op", "url"}, {"window", "main"}});
          return url.value("ok", false) && url["value"].is_string() &&
                 url["value"].get<std::string>().starts_with(origin + "/");
        },
        limit);
    Json url = control(sock(), Json{{"op", "url"}, {"window", "main"}});
    if (origin.empty() || !url["value"].is_string() || !url["value"].get<std::string>().starts_with(origin + "/"))
      return {};
    return origin;
  }

  // The stand-in workbench page asks for the connection list as it loads, by a tessmerel:// link
  // of its own (tests/standin/README.md): a navigation started while that request is on its way
  // (a link sent as the page would send it, a load of another page) can be lost to it or overtake
  // it. True once the stand-in's page is on show, loaded, has had its answer (a push after it
  // asked), and no navigation of `main` is under way, in two looks a poll apart: the application
  // also pushes the list by itself (at the commit, when its menu is refreshed), so a push after
  // the page asked is not always the answer to its request. False when not within `limit`.
  bool workbench_page_settled(std::chrono::milliseconds limit = 30s) {
    int quiet_looks = 0;
    return poll_until(
        [&] {
          const bool answered =
              eval(sock(), "return document.readyState === 'complete' && !!window.standin && " + kStandinAnswered)
                  .value("value", Json()) == true;
          const Json state = control(sock(), Json{{"op", "window_state"}, {"window", "main"}});
          const bool loading = !state.value("ok", false) || state["value"].value("loading", true);
          quiet_looks = answered && !loading ? quiet_looks + 1 : 0;
          return quiet_looks >= 2;
        },
        limit);
  }
  // True once `main`'s page, loaded, makes this script expression true.
  bool page_is(const std::string& condition, std::chrono::milliseconds limit) {
    return eval_until(sock(), "return document.readyState === 'complete' && " + condition, true, limit) == true;
  }
  static inline const std::string kStandinAnswered = "window.standin.asked && window.standin.answers > 0";

  // Serves the HTML at the path of the workbench's origin (through the service's control file)
  // and shows it in `main`, loaded. The service answers the paths of `redirects` (path to
  // address) with a 302 to their address.
  void show_served_page(const std::string& origin, const std::string& path, const std::string& html,
                        const Json& redirects = Json::object()) {
    // Once the page on show is of this origin (not a page of ours whose place it takes) and the
    // stand-in's request, if it is the stand-in's page, is answered.
    ASSERT_TRUE(page_is("location.origin === " + Json(origin).dump() + " && (!window.standin || (" +
                            kStandinAnswered + "))",
                        60s))
        << app->log();
    fs::create_directories(tool_home());
    std::ofstream(tool_home() / "service-control.json") << Json{{"pages", {{path, html}}}, {"redirects", redirects}}.dump();
    ASSERT_TRUE(control(sock(), Json{{"op", "navigate"}, {"url", origin + path}})["ok"]);
    ASSERT_EQ(eval_until(sock(), "return document.readyState === 'complete' && location.href", origin + path, 30s),
              origin + path)
        << app->log();
  }

  // Closes `main` as the user's close button does and checks that the process ends with 0 and
  // leaves nothing of its own running but, when `service_may_stay`, the detached service.
  void close_and_check_nothing_outlives(bool service_may_stay, pid_t service_pid) {
    end_and_check_nothing_outlives(service_may_stay, service_pid,
                                   [&] { ASSERT_TRUE(control(sock(), Json{{"op", "close"}, {"window", "main"}})["ok"]); });
  }
  // The same, with the application ended by `end` (a close, a signal).
  template <class End>
  void end_and_check_nothing_outlives(bool service_may_stay, pid_t service_pid, End end) {
    const pid_t app_pid = app->pid();
    const std::vector<pid_t> children = children_of(app_pid);
    end();
    auto code = app->wait_exit(60s, /*end_helpers=*/false);
    ASSERT_TRUE(code.has_value()) << app->log();
    EXPECT_EQ(*code, 0) << app->log();

    std::vector<pid_t> tool_pids;
    for (const Json& c : calls())
      if (c.contains("pid") && c["pid"].is_number_integer()) tool_pids.push_back(c["pid"].get<pid_t>());
    auto survivors = [&] {
      std::set<pid_t> left;
      for (pid_t pid : processes_with_env(marker()))
        if (!(service_may_stay && pid == service_pid)) left.insert(pid);
      for (pid_t pid : children)
        if (process_alive(pid)) left.insert(pid);
      for (pid_t pid : tool_pids)
        if (pid != service_pid && process_alive(pid)) left.insert(pid);
      return left;
    };
    // Helpers notice the end of their parent on their own; give them time on a loaded machine.
    poll_until([&] { return survivors().empty(); }, 20s);
    std::string list;
    for (pid_t pid : survivors()) list += std::to_string(pid) + ": " + command_line(pid) + "\n";
    EXPECT_TRUE(list.empty()) << "still running after the application ended:\n" << list << app->log();
    ::kill(-app_pid, SIGKILL);  // whatever the check above found, so it does not leak
  }

  std::unique_ptr<Xvfb> xvfb;
  std::unique_ptr<Sandbox> sandbox;
  std::unique_ptr<SessionBus> bus;
  std::unique_ptr<AppProcess> app;
};

}  // namespace tessmerel::e2e
