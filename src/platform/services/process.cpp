/*
 * Ends the program, or replaces its process image with the same program or a new build. A restart
 * has two halves: restart() or restart_into() records the wish and asks the event loop to end, and
 * finish(), called after the loop, reads the record and does the exec. The helpers below prepare
 * what the next image receives: its argument list, its environment and its open descriptors. An
 * exec that works does not return, so code after one runs only on failure. Two separate queries
 * tell where the running program lies and whether it comes from a given AppImage.
 */
#include "platform/services/process.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

#include <linux/close_range.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <mutex>

#include <cstdio>

#include "platform/services/log.h"

namespace tessmerel::platform {
namespace {

constexpr std::string_view kLogTarget = "tessmerel_desktop::process";

// Splits the kernel's NUL-terminated list, so empty arguments and arguments with spaces survive.
// An unreadable file gives an empty list.
std::vector<std::string> own_command_line() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> out;
  std::string cur;
  for (char c : all) {
    if (c == '\0') {
      out.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  if (!cur.empty()) out.push_back(cur);
  return out;
}

class ProcessService final : public Process {
 public:
  ProcessService(std::function<void(int)> request_exit, std::vector<std::string> argv)
      : request_exit_(std::move(request_exit)), argv_(std::move(argv)) {}

  void exit(int code) override {
    if (request_exit_) request_exit_(code);
  }
  void restart() override {
    // Set before the exit request: the loop may end at once, and finish() must already see the
    // flag.
    restart_.store(true);
    if (request_exit_) request_exit_(0);
  }
  bool restart_requested() const override { return restart_.load(); }
  void restart_into(std::string path) override {
    {
      // The lock covers the assignment alone, so the exit callback runs without it and may itself
      // ask for restart_target(). The target is stored before restart() raises the flag that
      // finish() checks first.
      std::lock_guard lock(target_mutex_);
      target_ = std::move(path);
    }
    restart();
  }
  std::optional<std::string> restart_target() const override {
    std::lock_guard lock(target_mutex_);
    return target_;
  }

  // Without a restart the loop's code passes through. The lines after either exec are reached only
  // when it failed, and the program then ends with that same code.
  int finish(int code) override {
    if (!restart_.load()) return code;
    if (auto target = restart_target()) {
      log::target(kLogTarget).info("restarting into {}", *target);
      auto st = exec_new_build(*target, argv_);
      log::target(kLogTarget).error("could not restart into {}: {}", *target, st ? std::string("unknown") : st.error());
      return code;
    }
    log::target(kLogTarget).info("restarting");
    auto st = reexec_self(argv_);
    log::target(kLogTarget).error("could not restart: {}", st ? std::string("unknown") : st.error());
    return code;
  }

 private:
  std::function<void(int)> request_exit_;
  std::vector<std::string> argv_;
  std::atomic<bool> restart_{false};
  mutable std::mutex target_mutex_;
  std::optional<std::string> target_;
};

// Our scheme and ":", in any case: "tessmerel:local" is followed as "tessmerel://local" is.
bool is_link_argument(const std::string& arg) {
  // Must stay lower-case: only the argument's side is folded. "TESSMEREL:local" matches;
  // "tessmerel" without the colon is too short.
  constexpr std::string_view kScheme = "tessmerel:";
  if (arg.size() < kScheme.size()) return false;
  for (std::size_t i = 0; i < kScheme.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(arg[i])) != kScheme[i]) return false;
  return true;
}

// Drops the entries that are `root` or lie below it and keeps the order of the rest. The "/" check
// guards neighbours: with root "/tmp/a", the list "/tmp/a/bin:/tmp/ab:/usr/bin" becomes
// "/tmp/ab:/usr/bin".
std::string without_entries_under(std::string_view list, const std::string& root) {
  std::string out;
  while (true) {
    auto colon = list.find(':');
    std::string_view entry = list.substr(0, colon);
    const bool inside = entry == root || (entry.size() > root.size() && entry.starts_with(root) && entry[root.size()] == '/');
    if (!inside) {
      if (!out.empty()) out += ':';
      out += entry;
    }
    if (colon == std::string_view::npos) break;
    list.remove_prefix(colon + 1);
  }
  return out;
}

}  // namespace

Status reexec_self(const std::vector<std::string>& argv) {
  std::vector<std::string> args = argv.empty() ? own_command_line() : argv;
  if (args.empty()) args.push_back("tessmerel-desktop");
  // These pointers refer to the strings in `args`, which must not change or go away before the
  // exec. The closing null ends the list for execv.
  std::vector<char*> raw;
  raw.reserve(args.size() + 1);
  for (auto& a : args) raw.push_back(a.data());
  raw.push_back(nullptr);
  // An exec discards the stdio buffers with the old image, so pending output is written first.
  std::fflush(nullptr);
  ::execv("/proc/self/exe", raw.data());
  return fail(std::string("Could not start the program again: ") + std::strerror(errno) + ".");
}

std::vector<std::string> restart_arguments(const std::vector<std::string>& argv, const std::string& path) {
  // The path takes the place of argv[0], hence the loop from 1: {"old", "--x", "tessmerel:local"}
  // with path "/new" gives {"/new", "--x"}.
  std::vector<std::string> out{path};
  for (std::size_t i = 1; i < argv.size(); ++i)
    if (!is_link_argument(argv[i])) out.push_back(argv[i]);
  return out;
}

std::vector<std::string> restart_environment(const std::vector<std::string>& env) {
  static const std::vector<std::string_view> kDropped = {"APPDIR", "APPIMAGE", "ARGV0", "OWD"};
  static const std::vector<std::string_view> kLists = {"PATH", "LD_LIBRARY_PATH", "XDG_DATA_DIRS", "XDG_CONFIG_DIRS",
                                                       "GI_TYPELIB_PATH", "GSETTINGS_SCHEMA_DIR", "GST_PLUGIN_SYSTEM_PATH"};
  // Found in a pass of its own, since list variables may come before APPDIR in the environment.
  // Trailing slashes go because without_entries_under() expects the "/" right after the root.
  std::string appdir;
  for (const auto& e : env)
    if (e.starts_with("APPDIR=")) appdir = e.substr(7);
  while (appdir.size() > 1 && appdir.back() == '/') appdir.pop_back();
  std::vector<std::string> out;
  for (const auto& e : env) {
    const auto eq = e.find('=');
    const std::string_view name = std::string_view(e).substr(0, eq);
    if (std::find(kDropped.begin(), kDropped.end(), name) != kDropped.end()) continue;
    if (!appdir.empty() && appdir != "/" && eq != std::string::npos &&
        std::find(kLists.begin(), kLists.end(), name) != kLists.end()) {
      std::string kept = without_entries_under(std::string_view(e).substr(eq + 1), appdir);
      // A list left with no entries is dropped as a variable; PATH alone stays, even empty.
      if (kept.empty() && name != "PATH") continue;
      out.push_back(std::string(name) + "=" + kept);
      continue;
    }
    out.push_back(e);
  }
  return out;
}

std::optional<std::filesystem::path> running_program_path(const std::filesystem::path& self_exe) {
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink(self_exe, ec);
  if (ec || exe.empty()) return std::nullopt;
  constexpr std::string_view kDeleted = " (deleted)";
  const std::string text = exe.string();
  struct stat st {};
  // The lstat keeps a file whose real name ends in " (deleted)": if that name exists, it is
  // returned as it is.
  if (text.size() > kDeleted.size() && text.ends_with(kDeleted) && ::lstat(exe.c_str(), &st) != 0) {
    std::filesystem::path now(text.substr(0, text.size() - kDeleted.size()));
    if (::stat(now.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return now;
  }
  return exe;
}

bool runs_from_appimage(const std::filesystem::path& appimage, const std::optional<std::string>& appdir,
                        const std::filesystem::path& self_exe) {
  struct stat running {};
  if (::stat(self_exe.c_str(), &running) != 0) return false;
  // A copy run directly (or an image run as itself): the same file.
  struct stat image {};
  if (::stat(appimage.c_str(), &image) == 0 && image.st_dev == running.st_dev && image.st_ino == running.st_ino)
    return true;
  // The usual way: the runtime mounted the image at APPDIR and runs a program inside it.
  if (!appdir || appdir->empty() || appdir->front() != '/') return false;
  std::error_code ec;
  const std::filesystem::path root = std::filesystem::canonical(*appdir, ec);
  // Every program lies under "/", so such a root would prove nothing.
  if (ec || root == root.root_path()) return false;
  const std::filesystem::path program = std::filesystem::canonical(self_exe, ec);
  if (ec) return false;
  // Compares whole path components, so "/tmp/app" does not contain "/tmp/apple/run". The program
  // must also lie below the root, not equal it.
  auto [inside, rest] = std::mismatch(root.begin(), root.end(), program.begin(), program.end());
  return inside == root.end() && rest != program.end();
}

Status exec_new_build(const std::string& path, const std::vector<std::string>& argv) {
  std::vector<std::string> args = restart_arguments(argv.empty() ? own_command_line() : argv, path);
  std::vector<std::string> env_now;
  for (char** e = environ; e && *e; ++e) env_now.emplace_back(*e);
  std::vector<std::string> env = restart_environment(env_now);
  std::vector<char*> raw_args, raw_env;
  for (auto& a : args) raw_args.push_back(a.data());
  raw_args.push_back(nullptr);
  for (auto& e : env) raw_env.push_back(e.data());
  raw_env.push_back(nullptr);
  std::fflush(nullptr);
  // Every descriptor above 2 closes at the exec (and stays usable should the exec fail).
  ::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC);
  ::execve(path.c_str(), raw_args.data(), raw_env.data());
  return fail("Could not start " + path + ": " + std::strerror(errno) + ".");
}

std::unique_ptr<Process> make_process(std::function<void(int code)> request_exit, std::vector<std::string> argv) {
  return std::make_unique<ProcessService>(std::move(request_exit), std::move(argv));
}

}  // namespace tessmerel::platform
