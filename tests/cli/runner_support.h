#pragma once
// Helpers for the tests of the tool runner, the event streams and the remote runs: a runtime
// to run tasks on, small shell children, temporary folders and a look at our own children in
// /proc.
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "cli/process.h"
#include "cli/runner.h"
#include "runtime/block_on.h"
#include "runtime/runtime.h"

namespace tessmerel::cli::testing {

namespace fs = std::filesystem;

// The application ignores SIGPIPE before any thread starts; so do the tests.
inline const bool kSigpipeIgnored = (ignore_sigpipe(), true);

// Runs a task to its end on `rt` (with a generous guard against hangs, not a speed check).
template <class T>
T run_task(runtime::Runtime& rt, runtime::Task<T> task, std::chrono::seconds guard = std::chrono::seconds(30)) {
  auto wrapped = [](runtime::Task<T> t) -> runtime::Task<std::optional<T>> { co_return co_await std::move(t); };
  auto r = runtime::block_on(rt, wrapped(std::move(task)), std::chrono::steady_clock::now() + guard);
  if (!r) throw std::runtime_error("the task did not end");
  return std::move(**r);
}

// A handle that runs `sh -c <script>`: the words are appended after the script as $0, $1, ...
inline CliHandle sh_handle(const std::string& script) {
  return CliHandle{"/bin/sh", {"-c", script}, std::nullopt, std::nullopt};
}

inline CliRun sh_run(const std::string& script, std::chrono::nanoseconds timeout = std::chrono::seconds(20)) {
  CliRun run;
  run.timeout = timeout;
  run.cli = sh_handle(script);
  run.words = {"desktop", "hello", "--json"};
  return run;
}

// A fresh folder under the system's temporary folder, removed at the end of the test.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "tm-runner-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }
  fs::path operator/(const std::string& name) const { return path_ / name; }

 private:
  fs::path path_;
};

inline void write_file(const fs::path& p, const std::string& text, bool executable = false) {
  {
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f << text;
  }
  if (executable) fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

inline std::string read_file(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// The process ids whose parent is this test process (zombies included).
inline std::set<pid_t> own_children() {
  std::set<pid_t> out;
  const pid_t self = ::getpid();
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream status(entry.path() / "status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("PPid:", 0) == 0) {
        if (std::stoi(line.substr(5)) == self) out.insert(std::stoi(name));
        break;
      }
    }
  }
  return out;
}

// Kills every process whose environment holds exactly `entry` ("NAME=value"): what a fake
// remote side left running once its fake ssh was killed (a real sshd would end the session).
inline void kill_processes_with_env(const std::string& entry) {
  for (const auto& proc : fs::directory_iterator("/proc")) {
    const std::string name = proc.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(proc.path() / "environ", std::ios::binary);
    for (std::string var; std::getline(in, var, '\0');)
      if (var == entry) {
        const pid_t pid = std::stoi(name);
        if (pid > 0 && pid != ::getpid()) ::kill(pid, SIGKILL);
        break;
      }
  }
}

// True while a process with this id exists (a zombie counts).
inline bool process_exists(pid_t pid) { return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM); }

// Waits (polling) until the process is gone; false if it is still there after `guard`.
inline bool wait_gone(pid_t pid, std::chrono::seconds guard = std::chrono::seconds(10)) {
  auto until = std::chrono::steady_clock::now() + guard;
  while (process_exists(pid)) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Waits (polling) until this process has no child left, zombies included: a child that was
// killed is reaped on the runtime, a moment after its handle went. False after `guard`.
inline bool no_children_left(std::chrono::seconds guard = std::chrono::seconds(10)) {
  auto until = std::chrono::steady_clock::now() + guard;
  while (!own_children().empty()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Waits until a file exists and is not empty, and gives its text.
inline std::string wait_for_file(const fs::path& p, std::chrono::seconds guard = std::chrono::seconds(30)) {
  auto until = std::chrono::steady_clock::now() + guard;
  for (;;) {
    std::error_code ec;
    if (fs::exists(p, ec) && fs::file_size(p, ec) > 0) {
      std::string text = read_file(p);
      if (!text.empty() && text.back() == '\n') return text;
    }
    if (std::chrono::steady_clock::now() > until) throw std::runtime_error("no file " + p.string());
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

inline pid_t read_pid(const fs::path& p) { return static_cast<pid_t>(std::stol(wait_for_file(p))); }

// The pipes this test process holds open (either end).
inline std::size_t open_pipes() {
  std::size_t n = 0;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (fs::read_symlink(e.path(), ec).string().rfind("pipe:", 0) == 0) ++n;
  }
  return n;
}

// A figure of this test process's /proc/self/status, in KiB ("VmRSS", "VmHWM").
inline long status_kib(const std::string& field) {
  std::istringstream status(read_file("/proc/self/status"));
  for (std::string line; std::getline(status, line);)
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  return -1;
}

// Resident memory of this test process, in KiB.
inline long resident_kib() { return status_kib("VmRSS"); }

// Sets the peak of the resident memory (VmHWM) back to what is resident now; false where the
// kernel does not let this process do so.
inline bool reset_peak_resident() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  clear.flush();
  return clear.good() && status_kib("VmHWM") <= status_kib("VmRSS") + 1024;
}

// Gone, or a zombie nobody has collected yet.
inline bool process_ended(pid_t pid) {
  std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  if (stat.empty()) return true;
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

}  // namespace tessmerel::cli::testing
