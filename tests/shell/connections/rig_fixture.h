// A ShellState over the in-memory window layer whose connections reach the throw-away sshd of
// tests/sshd. The far side has a tool home, scenario and call log of its own
// (TESSMEREL_RIG_HOME, TESSMEREL_RIG_SCENARIO, TESSMEREL_RIG_LOG); its service, started by the
// far "daemon start", is stopped by its process id at the end. ssh runs through a recording
// wrapper (every start is one line of the ssh log) around the rig's own.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <map>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cli/runner_support.h"
#include "platform/headless/headless_app.h"
#include "runtime/runtime.h"
#include "shell/connections/connect.h"
#include "shell/connections/install.h"
#include "shell/boot/health_probe.h"
#include "shell/pages/page_push.h"
#include "shell/core/inert_services.h"
#include "shell/core/state.h"
#include "shell/pages/page_state_fixture.h"
#include "shell/standin_files.h"

namespace tessmerel::connections::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Splits each line at its first "=", so a value may contain more of them: "A=b=c" gives A the
// value "b=c". Lines without "=" are skipped, a repeated name keeps its last value, and a file
// that can't be opened gives an empty map.
inline std::map<std::string, std::string> read_env_file(const fs::path& p) {
  std::map<std::string, std::string> out;
  std::ifstream f(p);
  std::string line;
  while (std::getline(f, line))
    if (auto eq = line.find('='); eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
  return out;
}

// Precondition: s holds no single quote, because none is escaped. Everything else reaches the
// shell literally.
inline std::string sh_quote(const std::string& s) { return "'" + s + "'"; }

// The sshd rig lives in statics and serves the whole suite, while directories, window layer and
// shell state are new for each test. SetUp leaves state_ null, so a test calls make_state before
// main_page, remote or saved, which dereference it.
class ConnectionRig : public ::testing::Test {
 protected:
  // Reuses the rig named by TESSMEREL_RIG_DIR if its rig.env exists, otherwise starts one. The
  // start result is only stored here; SetUp asserts it, so a failed start fails each test with a
  // readable message. With a reused rig it stays 0.
  static void SetUpTestSuite() {
    runtime::init(4);
    const char* given = std::getenv("TESSMEREL_RIG_DIR");
    if (given && fs::exists(fs::path(given) / "rig.env")) {
      rig_ = given;
      return;
    }
    own_ = std::make_unique<cli::testing::TempDir>();
    // This is mode 0755: other accounts can enter and read, but only the owner can write.
    fs::permissions(own_->path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                      fs::perms::others_read | fs::perms::others_exec);
    rig_ = own_->path() / "rig";
    owned_ = true;
    start_status_ = std::system((sh_quote(sshd_dir() + "/start-rig.sh") + " " + sh_quote(rig_.string()) + " " +
                                 sh_quote(std::string(TESSMEREL_SOURCE_DIR) + "/tests/standin") + " >/dev/null")
                                    .c_str());
  }
  static void TearDownTestSuite() {
    // Only a rig started by this suite is stopped; a reused one keeps running. The stop comes
    // before own_ is released because the rig directory lies inside that temporary directory.
    if (owned_) (void)std::system((sh_quote(sshd_dir() + "/stop-rig.sh") + " " + sh_quote(rig_.string())).c_str());
    own_.reset();
    owned_ = false;
  }
  static std::string sshd_dir() { return std::string(TESSMEREL_SOURCE_DIR) + "/tests/sshd"; }

  // A failed ASSERT here skips the test body, but TearDown still runs, so TearDown has to cope
  // with a null state_.
  void SetUp() override {
    ASSERT_EQ(start_status_, 0) << "the test sshd did not start (tests/sshd/start-rig.sh needs root)";
    env_ = read_env_file(rig_ / "rig.env");
    // operator[] yields an empty string for a missing name, so this also catches a rig.env that is
    // absent or incomplete.
    ASSERT_FALSE(env_["TESSMEREL_DESKTOP_SSH"].empty());
    // Mode 0777 here, on the far home and on the log lets a far side that runs under another
    // account write to them.
    fs::permissions(dir_.path(), fs::perms::all);
    fs::create_directories(far_home());
    fs::permissions(far_home(), fs::perms::all);
    // The log has to exist before its mode is set, since fs::permissions throws for a missing
    // path.
    cli::testing::write_file(far_log(), "");
    fs::permissions(far_log(), fs::perms::all);
    // Every ssh start is logged, then the rig's wrapper runs it.
    cli::testing::write_file(dir_ / "ssh",
                             "#!/bin/sh\nprintf '%s\\n' \"$*\" >> " + sh_quote((dir_ / "ssh.log").string()) + "\nexec " +
                                 sh_quote(env_["TESSMEREL_DESKTOP_SSH"]) + " \"$@\"\n",
                             true);
    ::setenv("TESSMEREL_DESKTOP_SSH", (dir_ / "ssh").c_str(), 1);
    ::setenv("TESSMEREL_RIG_HOME", far_home().c_str(), 1);
    ::setenv("TESSMEREL_RIG_LOG", far_log().c_str(), 1);
    ::unsetenv("TESSMEREL_RIG_SCENARIO");
    ::unsetenv("TESSMEREL_RIG_TAKE_PORT");
    ::unsetenv("TESSMEREL_STANDIN_SCENARIO");
    ::unsetenv("TESSMEREL_STANDIN_LOG");
    ::setenv("TESSMEREL_HOME", (dir_ / "near-home").c_str(), 1);

    // main_url looks this window up by the label "main" and dereferences the result.
    platform::WindowOptions o;
    o.label = "main";
    o.url = "tessmerel-app://shell/index.html";
    ASSERT_TRUE(app_.create_window(o));
  }

  void TearDown() override {
    if (state_) {
      // As the quit sequence: no connect, check or supervisor goes on.
      state_->quitting = true;
      std::shared_ptr<RemoteSession> remote;
      std::shared_ptr<HeldPort> held;
      {
        // The generation is raised and announced under the lock, and the session and held port are
        // moved out. They are then released after the scope ends, so their cleanup does not run
        // while this thread holds the shell state lock.
        auto core = lock_shell_state(*state_);
        core->connection_generation += 1;
        state_->generation_tx.send(core->connection_generation);
        remote = std::move(core->remote);
        held = std::move(core->held_port);
      }
      remote.reset();
      held.reset();
      // Gives work that was already queued a short time to finish on the window layer before the
      // far service and the rig go away.
      pump_for(300ms);
    }
    stop_far_service();
    // Only a rig made by own_rig is stopped here; the suite's rig is still needed by the next
    // test.
    if (!own_rig_.empty()) (void)std::system((sh_quote(sshd_dir() + "/stop-rig.sh") + " " + sh_quote(own_rig_.string())).c_str());
    for (const char* v : {"TESSMEREL_DESKTOP_SSH", "TESSMEREL_RIG_HOME", "TESSMEREL_RIG_LOG", "TESSMEREL_RIG_SCENARIO",
                          "TESSMEREL_RIG_TAKE_PORT", "TESSMEREL_HOME"})
      ::unsetenv(v);
  }

  // A test that takes sshd down gets a rig of its own, so that tests running beside it keep theirs.
  void own_rig() {
    // Set before the start is attempted, so TearDown also stops a rig that came up only partly.
    // From here on rig_dir answers this path.
    own_rig_ = dir_.path() / "own-rig";
    ASSERT_EQ(std::system((sh_quote(sshd_dir() + "/start-rig.sh") + " " + sh_quote(own_rig_.string()) + " " +
                           sh_quote(std::string(TESSMEREL_SOURCE_DIR) + "/tests/standin") + " >/dev/null")
                              .c_str()),
              0);
    env_ = read_env_file(own_rig_ / "rig.env");
    // Overwrites the wrapper at the same path, so TESSMEREL_DESKTOP_SSH needs no change and the
    // ssh log goes on growing across the switch.
    cli::testing::write_file(dir_ / "ssh",
                             "#!/bin/sh\nprintf '%s\\n' \"$*\" >> " + sh_quote((dir_ / "ssh.log").string()) + "\nexec " +
                                 sh_quote(env_["TESSMEREL_DESKTOP_SSH"]) + " \"$@\"\n",
                             true);
  }
  fs::path rig_dir() const { return own_rig_.empty() ? rig_ : own_rig_; }
  // Acts on the test's own rig if there is one, otherwise on the shared rig. The argument goes
  // into the shell command unquoted, and the result is the raw status of std::system, 0 on
  // success.
  int sshd(const char* what) {
    return std::system((sh_quote(sshd_dir() + "/restart-sshd.sh") + " " + sh_quote(rig_dir().string()) + " " + what).c_str());
  }

  fs::path far_home() const { return dir_ / "far-home"; }
  fs::path far_log() const { return dir_ / "far-calls.jsonl"; }

  // Processes started after this call inherit the variable. A second call rewrites the same file.
  void far_scenario(const nlohmann::json& verbs) {
    const auto p = dir_ / "far-scenario.json";
    tessmerel::testing::write_scenario(p, verbs);
    fs::permissions(p, fs::perms::all);
    ::setenv("TESSMEREL_RIG_SCENARIO", p.c_str(), 1);
  }

  // The far service's state file (pid, port).
  nlohmann::json far_daemon() const {
    auto text = tessmerel::testing::read_file(far_home() / "daemon.json");
    // Malformed text gives a discarded value instead of an exception, and missing text gives null.
    // Neither is an object, which is what stop_far_service checks.
    return text.empty() ? nlohmann::json() : nlohmann::json::parse(text, nullptr, false);
  }
  void stop_far_service() {
    auto d = far_daemon();
    // The pid must be above 0: kill with 0 would signal this test's own process group, and a
    // negative number a group or more.
    if (d.is_object() && d["pid"].is_number_integer() && d["pid"].get<int>() > 0) ::kill(d["pid"].get<int>(), SIGKILL);
  }

  // One entry per ssh start, in log order. The wrapper joins arguments with spaces, so the
  // boundaries between them are lost.
  std::vector<std::string> ssh_starts() const {
    std::vector<std::string> out;
    std::istringstream in(tessmerel::testing::read_file(dir_ / "ssh.log"));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  static Connection rig_connection(std::string id = "rig", std::string target = "tessmerel-rig") {
    return Connection{std::move(id), "Rig box", std::move(target), std::nullopt, std::nullopt};
  }

  // Services are layered: inert ones first, then the real health and connection services, then the
  // counting menu hook. The adjust callback runs last and can replace any of them.
  void make_state(std::vector<Connection> connections, std::function<void(ShellServices&)> adjust = {}) {
    Settings s;
    s.first_run_done = true;
    s.connections = std::move(connections);
    ShellStateInit init;
    init.settings = std::move(s);
    init.settings_path = dir_ / "settings.json";
    init.usage = std::make_shared<UsageRecorder>(false, [] {});
    ShellServices services = tessmerel::testing::inert_services();
    install_health_services(services);
    install_connection_services(services);
    // Both counters rise together here, so tell_page_connections_count_ covers only tells that
    // come through this hook, not direct calls. The hook captures the fixture, which must outlive
    // its use.
    services.refresh_connection_menu = [this](StatePtr st) {
      menu_refreshes_++;
      tell_page_connections_count_++;
      st->services.tell_page_connections(st);
    };
    if (adjust) adjust(services);
    init.services = std::move(services);
    state_ = std::make_shared<ShellState>(app_, std::move(init));
    lock_shell_state(*state_)->phase = ShellPhase::Ready;
  }

  // Runs the task on the global runtime while this thread serves the window layer.
  template <class T>
  void drive(runtime::Task<T> task, std::chrono::seconds guard = 90s) {
    // Shared ownership matters on a timeout: drive returns while the task may still be running,
    // and its completion handler must not write into a dead stack frame.
    auto done = std::make_shared<std::atomic<bool>>(false);
    auto error = std::make_shared<std::exception_ptr>();
    boost::asio::co_spawn(runtime::global().executor(), std::move(task), [done, error](std::exception_ptr e, auto&&...) {
      *error = e;
      done->store(true);
    });
    // The error is stored before the flag is set, so once the loop sees the flag it can read the
    // error without a lock.
    const auto until = std::chrono::steady_clock::now() + guard;
    while (!done->load()) {
      app_.run_pending();
      // A timeout records a failure and leaves drive only; the calling test continues unless it
      // checks for fatal failures.
      ASSERT_LT(std::chrono::steady_clock::now(), until) << "the task did not end";
      std::this_thread::sleep_for(5ms);
    }
    // Serves window work that was queued between the last pass and the end of the task. An
    // exception from the task is then rethrown on the test's thread.
    app_.run_pending();
    if (*error) std::rethrow_exception(*error);
  }
  // Serves the window layer until the condition holds (false when the guard passed first).
  bool pump_until(const std::function<bool()>& ready, std::chrono::seconds guard = 60s) {
    // The condition is tested after each pass over pending work. Running out of time is not a
    // failure by itself, so callers assert the result.
    const auto until = std::chrono::steady_clock::now() + guard;
    while (std::chrono::steady_clock::now() < until) {
      app_.run_pending();
      if (ready()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  void pump_for(std::chrono::milliseconds d) {
    const auto until = std::chrono::steady_clock::now() + d;
    while (std::chrono::steady_clock::now() < until) {
      app_.run_pending();
      std::this_thread::sleep_for(10ms);
    }
  }

  PageView main_page() { return lock_shell_state(*state_)->main_page; }
  std::string main_url() { return app_.window("main")->url; }
  // The returned pointer shares ownership: a test that keeps it also keeps the session alive.
  std::shared_ptr<RemoteSession> remote() { return lock_shell_state(*state_)->remote; }
  std::optional<Connection> saved(const std::string& id) {
    // Works on a snapshot, so the entry is copied out before the snapshot goes away.
    auto s = snapshot_settings(*state_);
    if (auto* c = find_connection(s.connections, id)) return *c;
    return std::nullopt;
  }
  // ssh processes this test process started that still exist (zombies included).
  std::set<pid_t> children() { return cli::testing::own_children(); }

  static inline fs::path rig_;
  static inline bool owned_ = false;
  static inline int start_status_ = 0;
  static inline std::unique_ptr<cli::testing::TempDir> own_;

  std::map<std::string, std::string> env_;
  cli::testing::TempDir dir_;
  fs::path own_rig_;
  platform::headless::HeadlessApp app_{tessmerel::testing::page_test_context("0.4.2")};
  // Declared after app_ and dir_, so it is released before the window layer it refers to and
  // before the directory with its settings file.
  StatePtr state_;
  int menu_refreshes_ = 0;
  int tell_page_connections_count_ = 0;
};

}  // namespace tessmerel::connections::testing
