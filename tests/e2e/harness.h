#pragma once
// Runs the application for an end-to-end test: a private Xvfb (display picked by Xvfb
// itself), a temporary HOME and XDG folders, and the test-only control channel.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tessmerel::gtk_test {
class LoopbackHttp;
}

namespace tessmerel::e2e {

using Json = nlohmann::json;
using namespace std::chrono_literals;

class Xvfb {
 public:
  // `screen` as Xvfb takes it: width x height x depth.
  explicit Xvfb(const std::string& screen = "1600x1000x24");
  ~Xvfb();
  const std::string& display() const { return display_; }
  // Whether the server is still running (for failure messages).
  bool running() const;

 private:
  pid_t pid_ = -1;
  std::string display_;
};

// The sandbox whose logs the hang watch prints when a test outlives its limit.
void watched_sandbox(const std::filesystem::path& root);

// One temporary home for the application (removed at the end).
class Sandbox {
 public:
  Sandbox();
  ~Sandbox();
  const std::filesystem::path& root() const { return root_; }
  std::vector<std::string> env(const std::string& display) const;
  std::filesystem::path control_socket() const { return root_ / "ctl" / "sock"; }
  // Sets (or replaces) one variable of the application's environment for later starts.
  void set_env(const std::string& name, const std::string& value);
  // The program later starts run (the build's own binary unless set).
  void set_program(std::filesystem::path program) { program_ = std::move(program); }
  const std::filesystem::path& program() const { return program_; }
  // The descriptor limit (soft and hard, as `ulimit -n` sets them) of the application's later
  // starts; none keeps the test's own.
  void set_descriptor_limit(std::optional<unsigned> limit) { descriptor_limit_ = limit; }
  std::optional<unsigned> descriptor_limit() const { return descriptor_limit_; }

 private:
  std::filesystem::path root_;
  std::filesystem::path program_ = TESSMEREL_DESKTOP_BIN;
  std::vector<std::string> extra_env_;
  std::optional<unsigned> descriptor_limit_;
};

// Ships the stand-in tool (tests/standin) with the application as its resources
// (TESSMEREL_DESKTOP_RESOURCES), reporting `version`, with its home in <root>/tool-home and its
// call log in <root>/tool-calls.jsonl.
void ship_standin_tool(Sandbox& sandbox, const std::string& version);

// A private session bus for the sandbox (as a desktop session has one), so that nothing is
// auto-launched for the application's first bus call and outlives it. Services the bus
// starts stay in its process group and end with it.
class SessionBus {
 public:
  explicit SessionBus(const Sandbox& sandbox);
  ~SessionBus();
  // The value for DBUS_SESSION_BUS_ADDRESS.
  const std::string& address() const { return address_; }

 private:
  pid_t pid_ = -1;
  std::string address_;
};

// The lines of a program's output in which GTK or GDK warns ("" when there is none).
std::string toolkit_warnings(const std::string& output);

// The application, its output in a log file of the sandbox. A test whose application printed a
// warning of GTK or GDK fails (when the object goes).
class AppProcess {
 public:
  AppProcess(const Sandbox& sandbox, const std::string& display, std::vector<std::string> args = {},
             std::string log_name = "app.log");
  ~AppProcess();
  pid_t pid() const { return pid_; }
  // Exit code once the process ended within `limit`; nothing when it still runs. Helpers left
  // in its process group are killed then, unless `end_helpers` is false (to look for them).
  // The ended process stays unreaped while the object lives, so its pid (and process group)
  // is not given to another process meanwhile.
  std::optional<int> wait_exit(std::chrono::milliseconds limit, bool end_helpers = true);
  std::string log() const;

 private:
  pid_t pid_ = -1;
  std::optional<int> code_;
  std::filesystem::path log_path_;
};

// A helper program of a test (a window manager, a notification server) run with the sandbox's
// environment on the display, its output in a log file of the sandbox; ended with the object.
class HelperProcess {
 public:
  // argv[0] is the program's full path.
  HelperProcess(const Sandbox& sandbox, const std::string& display, std::vector<std::string> argv,
                const std::string& log_name);
  ~HelperProcess();
  HelperProcess(const HelperProcess&) = delete;
  HelperProcess& operator=(const HelperProcess&) = delete;
  pid_t pid() const { return pid_; }
  const std::filesystem::path& log_path() const { return log_path_; }

 private:
  pid_t pid_ = -1;
  std::filesystem::path log_path_;
};

// A process that exists and has not ended (a zombie counts as ended).
bool process_alive(pid_t pid);
// The state letter of a process ('R', 'S', 'T' stopped, 'Z' ended and not reaped, …); '?'
// once it is gone.
char process_state(pid_t pid);
// Running processes whose parent is `parent`.
std::vector<pid_t> children_of(pid_t parent);
// Running processes whose environment holds exactly `entry` ("NAME=value"); every process the
// application starts, and their own children, inherit its environment.
std::vector<pid_t> processes_with_env(const std::string& entry);
// The command line of a process, its words joined by spaces (for messages).
std::string command_line(pid_t pid);
// Children of `parent` that have ended and were not reaped (zombies).
std::vector<pid_t> zombie_children(pid_t parent);
// Running processes of this program name (as the kernel keeps it, e.g. "ssh") whose
// environment holds exactly `entry`: the application's ssh children carry its environment,
// and processes of a distant session carry the variables the session was given.
std::vector<pid_t> processes_named(const std::string& name, const std::string& entry);
// Sends `sig` to one process; refuses a pid of 0 or below, which kill() would take for the
// caller's own process group (or every process), as when a pid was read from a file in the
// middle of its rewrite. True when the signal was sent.
bool signal_process(pid_t pid, int sig);
// "pid: command line" per process, one a line (for messages).
std::string describe(const std::vector<pid_t>& pids);

// One request on the control channel; retries the connection until `limit`.
Json control(const std::filesystem::path& socket, const Json& request, std::chrono::milliseconds limit = 20s);
// Runs `script` (async function body) in a window until it answers ok; returns the answer.
Json eval(const std::filesystem::path& socket, const std::string& script, const std::string& window = "main");
// Polls `script` until it returns `want` or `limit` passes; returns the last value.
Json eval_until(const std::filesystem::path& socket, const std::string& script, const Json& want,
                std::chrono::milliseconds limit = 20s, const std::string& window = "main");

// A loopback HTTP server answering every GET with one HTML page, in a thread of its own.
class LoopbackPage {
 public:
  explicit LoopbackPage(std::string html);
  ~LoopbackPage();
  std::string url() const;

 private:
  std::string html_;
  std::unique_ptr<gtk_test::LoopbackHttp> http_;
};

}  // namespace tessmerel::e2e
