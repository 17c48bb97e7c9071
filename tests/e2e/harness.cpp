/*
 * Starts the display server, session bus, application and helper programs of an end-to-end test,
 * each in a process group of its own, and ends them through the same stop(). The two servers are
 * ready once they have written to a pipe, which their constructors wait for. A Sandbox supplies
 * the folders and the environment; both are read when a process object is constructed, so its
 * setters matter only before that, and it must outlive those objects because their logs lie in it.
 * The process queries read /proc afresh on each call, and eval_until() polls through eval() and
 * control() over the application's Unix socket.
 */
#include "e2e/harness.h"

#include <gtest/gtest.h>

#include "platform/loopback_http.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <utility>

extern char** environ;

namespace tessmerel::e2e {
namespace fs = std::filesystem;

namespace {

// Returns as soon as the fork is done, so a program that cannot be run shows only later, as exit
// code 127. argv[0] must be a path, because neither exec call here searches PATH. A null `env`
// leaves the child the test's environment, and a negative `out_fd` the test's output streams.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>* env, int out_fd, int keep_fd = -1,
            std::optional<unsigned> descriptor_limit = std::nullopt) {
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  // The child leads a new group whose id is its pid. That lets stop() reach its descendants in the
  // group with kill(-pid) without touching the test itself.
  if (pid == 0) {
    ::setpgid(0, 0);
    if (out_fd >= 0) {
      ::dup2(out_fd, 1);
      ::dup2(out_fd, 2);
    }
    // A child that reads its input gets end-of-file at once instead of waiting on the test's
    // terminal.
    int devnull = ::open("/dev/null", O_RDONLY);
    if (devnull >= 0) ::dup2(devnull, 0);
    // An inherited pipe end would hide the end-of-file its reader waits for, so descriptors 3 to
    // 1023 are closed. `keep_fd` stays open because the child was told its number on the command
    // line.
    for (int fd = 3; fd < 1024; ++fd)
      if (fd != keep_fd) ::close(fd);
    // Setting the hard limit along with the soft one keeps an unprivileged child from raising it
    // again. Code 126 tells this failure from a failed exec (127).
    if (descriptor_limit) {
      const rlimit limit{rlim_t(*descriptor_limit), rlim_t(*descriptor_limit)};
      if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(126);
    }
    // exec wants a null-terminated array of pointers. They point into the strings of `argv`, which
    // live until the exec replaces the process.
    std::vector<char*> a;
    for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    if (env) {
      std::vector<char*> e;
      for (const auto& s : *env) e.push_back(const_cast<char*>(s.c_str()));
      e.push_back(nullptr);
      ::execve(a[0], a.data(), e.data());
    } else {
      ::execv(a[0], a.data());
    }
    ::_exit(127);
  }
  return pid;
}

// Asks the group to end, gives its leader about a second (50 rounds of 20 ms), then kills the
// group and waits without a limit. The guard matters for the initial pid_ of -1: negated it would
// be 1, the init process.
void stop(pid_t pid) {
  if (pid <= 0) return;
  ::kill(-pid, SIGTERM);
  for (int i = 0; i < 50; ++i) {
    // WNOHANG gives 0 while the leader still runs. Once it is reaped its pid may be reused, so
    // nothing may be signalled by that number afterwards.
    if (::waitpid(pid, nullptr, WNOHANG) == pid) return;
    std::this_thread::sleep_for(20ms);
  }
  ::kill(-pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

}  // namespace

// ---- Xvfb -----------------------------------------------------------------------------

Xvfb::Xvfb(const std::string& screen) {
  int fds[2];
  if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
  // Its output goes nowhere: a server that inherited the test's streams would keep CTest
  // waiting for them after a test that died, and the death would read as a time-out.
  const int quiet = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  // With -displayfd the server picks a free display itself and writes its number to the pipe. Our
  // copy of the write end has to be closed right after the spawn: only then does a server that
  // dies give end-of-file below instead of a wait until the deadline.
  pid_ = spawn({XVFB_PROGRAM, "-displayfd", std::to_string(fds[1]), "-screen", "0", screen, "-nolisten",
                "tcp"},
               nullptr, quiet, fds[1]);
  ::close(fds[1]);
  if (quiet >= 0) ::close(quiet);
  std::string number;
  pollfd p{fds[0], POLLIN, 0};
  // A quiet machine has the display in well under a second; a loaded one was seen past 15 s.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  // Polling in slices of 100 ms keeps the deadline in view. The number may arrive in pieces, so
  // the newline marks it as whole; a read of 0 means that the server closed its end.
  while (std::chrono::steady_clock::now() < deadline) {
    if (::poll(&p, 1, 100) > 0) {
      char buf[32];
      ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      number.append(buf, size_t(n));
      if (number.find('\n') != std::string::npos) break;
    }
  }
  ::close(fds[0]);
  while (!number.empty() && (number.back() == '\n' || number.back() == '\r')) number.pop_back();
  // A constructor that throws gets no destructor call, so the server has to be ended here.
  if (number.empty()) {
    stop(pid_);
    throw std::runtime_error("Xvfb did not start (it ended, or named no display within 60 s)");
  }
  // An answer of "99\n" becomes the display name ":99".
  display_ = ":" + number;
}

Xvfb::~Xvfb() { stop(pid_); }

bool Xvfb::running() const { return process_alive(pid_); }

// ---- Sandbox --------------------------------------------------------------------------

Sandbox::Sandbox() {
  // mkdtemp writes the chosen name over the X's in place, so it needs a writable string, and root_
  // may be taken from it only afterwards.
  std::string tmpl = (fs::temp_directory_path() / "tm-e2e-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  root_ = tmpl;
  watched_sandbox(root_);
  // env() and control_socket() point into these folders, so they must exist before a program
  // starts. The XDG rules want the runtime folder open to its owner alone, hence the mode 0700.
  for (const char* d : {"home", "config", "data", "cache", "run", "ctl"}) {
    fs::create_directories(root_ / d);
    ::chmod((root_ / d).c_str(), 0700);
  }
}

namespace {

// The whole of a /proc file; what was read before an error (empty for a process that ended
// meanwhile). Plain reads: a file stream throws when a read fails with ESRCH, which /proc
// answers for a process that exits while it is being read, and other tests' processes do.
std::string read_all(const fs::path& path) {
  std::string out;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char block[4096];
  // Files in /proc report no useful size, so blocks are read until a read gives nothing more. A
  // read interrupted by a signal is tried again.
  for (;;) {
    const ssize_t n = ::read(fd, block, sizeof block);
    if (n > 0) {
      out.append(block, std::size_t(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  ::close(fd);
  return out;
}

}  // namespace

// Helpers the web engine starts outside our process group (the accessibility bus launcher
// and its bus, which name the sandbox in their arguments) are ended with it.
void end_strays(const fs::path& root) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    // Only the entries named by a number are processes.
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string cmdline = read_all(entry.path() / "cmdline");
    // mkdtemp made the root's name unique, so finding it in the arguments singles out this
    // sandbox's helpers among those of tests running at the same time.
    if (cmdline.find(root.string()) == std::string::npos) continue;
    const pid_t pid = std::stoi(name);
    const std::string stat = read_all(entry.path() / "stat");
    const std::string line = stat.substr(0, stat.find('\n'));
    // The name in parentheses may itself hold spaces and parentheses, so the fields are counted
    // from the last one. In "42 (a) b) S 7 ..." the text two characters after it starts with the
    // state S, followed by the parent 7.
    const auto close_paren = line.rfind(')');
    pid_t parent = 0;
    if (close_paren != std::string::npos) {
      std::istringstream rest(line.substr(close_paren + 2));
      std::string state;
      rest >> state >> parent;
    }
    ::kill(pid, SIGTERM);
    // Parent 0 means the stat file gave nothing, and 1 is init; neither may be signalled. The
    // check of the parent's own command line keeps the signal from an unrelated process that
    // merely started the helper.
    if (parent > 1) {
      const std::string pc = read_all("/proc/" + std::to_string(parent) + "/cmdline");
      if (pc.find("at-spi-bus-launcher") != std::string::npos) ::kill(parent, SIGTERM);
    }
  }
}

Sandbox::~Sandbox() {
  end_strays(root_);
  std::error_code ec;
  fs::remove_all(root_, ec);
}

std::vector<std::string> Sandbox::env(const std::string& display) const {
  // Built from nothing rather than copied, so the desktop settings of whoever runs the tests do
  // not leak in. Only PATH and the sanitizer options are passed on.
  std::vector<std::string> e = {
      "DISPLAY=" + display,
      "HOME=" + (root_ / "home").string(),
      "XDG_CONFIG_HOME=" + (root_ / "config").string(),
      "XDG_DATA_HOME=" + (root_ / "data").string(),
      "XDG_CACHE_HOME=" + (root_ / "cache").string(),
      "XDG_RUNTIME_DIR=" + (root_ / "run").string(),
      "TESSMEREL_DESKTOP_TEST_CONTROL=" + control_socket().string(),
      "WEBKIT_DISABLE_DMABUF_RENDERER=1",
      "NO_AT_BRIDGE=1",
      // No session bus unless a test starts one: with none named, GLib would autolaunch one
      // on the display, and that daemon outlives the test.
      "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (root_ / "run" / "no-session-bus").string(),
      "GDK_BACKEND=x11",
      "LANG=C.UTF-8",
  };
  if (const char* path = std::getenv("PATH")) e.push_back(std::string("PATH=") + path);
  // A sanitizer build of the application reads its options from these.
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"})
    if (const char* value = std::getenv(name)) e.push_back(std::string(name) + "=" + value);
  // A variable set by the test replaces the default of that name. The prefix includes the equals
  // sign, so "LANG=de" removes "LANG=C.UTF-8" but would leave a "LANGUAGE=..." alone.
  for (const auto& extra : extra_env_) {
    const std::string prefix = extra.substr(0, extra.find('=') + 1);
    std::erase_if(e, [&](const std::string& v) { return v.starts_with(prefix); });
    e.push_back(extra);
  }
  return e;
}

void Sandbox::set_env(const std::string& name, const std::string& value) {
  std::erase_if(extra_env_, [&](const std::string& v) { return v.starts_with(name + "="); });
  extra_env_.push_back(name + "=" + value);
}

void ship_standin_tool(Sandbox& sandbox, const std::string& version) {
  const fs::path cli = sandbox.root() / "resources" / "cli";
  fs::create_directories(cli);
  {
    // The inner block ends the stream's life, so the script is written out and closed before it is
    // made executable.
    std::ofstream launcher(cli / "tessmerel");
    // The system's interpreter straight away where there is one: a version manager's shim
    // on PATH can take seconds to start on a loaded machine, longer than the quit gives the
    // usage hand-over.
    const std::string python = fs::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
    // exec puts the interpreter in the shell's place under the same pid, so a signal to the
    // started process reaches the tool itself. "$@" hands the arguments on unchanged, blanks
    // included.
    launcher << "#!/bin/sh\nexec " << python << " '" << TESSMEREL_SOURCE_DIR << "/tests/standin/tessmerel' \"$@\"\n";
  }
  fs::permissions(cli / "tessmerel", fs::perms::owner_all);
  std::ofstream(cli / "seed.json") << Json{{"version", version}}.dump();
  sandbox.set_env("TESSMEREL_HOME", (sandbox.root() / "tool-home").string());
  sandbox.set_env("TESSMEREL_DESKTOP_RESOURCES", (sandbox.root() / "resources").string());
  sandbox.set_env("TESSMEREL_STANDIN_LOG", (sandbox.root() / "tool-calls.jsonl").string());
  // The same version goes into seed.json and into the environment, so the two agree.
  sandbox.set_env("TESSMEREL_STANDIN_VERSION", version);
}

// ---- SessionBus -----------------------------------------------------------------------

SessionBus::SessionBus(const Sandbox& sandbox) {
  int fds[2];
  if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
  const fs::path socket = sandbox.root() / "run" / "bus";
  const int log = ::open((sandbox.root() / "session-bus.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  // --nofork keeps the daemon the direct child, so pid_ names the daemon itself and stop() can
  // reap it. The address it prints on the pipe is the sign that it has started.
  pid_ = spawn({DBUS_DAEMON_PROGRAM, "--session", "--nofork", "--nopidfile", "--address=unix:path=" + socket.string(),
                "--print-address=" + std::to_string(fds[1])},
               nullptr, log, fds[1]);
  ::close(fds[1]);
  if (log >= 0) ::close(log);
  std::string printed;
  pollfd p{fds[0], POLLIN, 0};
  const auto deadline = std::chrono::steady_clock::now() + 15s;
  while (printed.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[256];
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    printed.append(buf, size_t(n));
  }
  ::close(fds[0]);
  // An address without its newline may be cut short, so it counts as a failed start. The daemon is
  // ended here because the destructor will not run.
  if (printed.find('\n') == std::string::npos) {
    stop(pid_);
    throw std::runtime_error("the session bus did not start");
  }
  address_ = printed.substr(0, printed.find('\n'));
}

SessionBus::~SessionBus() { stop(pid_); }

// ---- AppProcess -----------------------------------------------------------------------

AppProcess::AppProcess(const Sandbox& sandbox, const std::string& display, std::vector<std::string> args,
                       std::string log_name)
    : log_path_(sandbox.root() / log_name) {
  // An existing log of the same name is emptied, so two instances in one sandbox need different
  // log names.
  int fd = ::open(log_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  // The program is read from the sandbox now; a test may set another one as soon as the
  // constructor returns.
  std::vector<std::string> argv = {sandbox.program().string()};
  argv.insert(argv.end(), args.begin(), args.end());
  auto env = sandbox.env(display);
  pid_ = spawn(argv, &env, fd, -1, sandbox.descriptor_limit());
  ::close(fd);
}

// An ended process is reaped only here: until then its zombie holds its pid, so a later kill of
// its process group (by the test, or below) cannot reach a process that got the pid anew, such
// as another test's display server.
// GTK and GDK warn on the output when the program misuses them (an assertion that failed, a
// call out of place): the test that walked that road fails with them.
AppProcess::~AppProcess() {
  // A known code means wait_exit() has seen the process end without reaping it, so this waitpid
  // returns at once. Otherwise the process may still run and is stopped first.
  if (!code_)
    stop(pid_);
  else
    ::waitpid(pid_, nullptr, 0);
  // Read after the process has ended, so warnings printed during its shutdown count too.
  if (const std::string warnings = toolkit_warnings(log()); !warnings.empty())
    ADD_FAILURE() << "the application (" << log_path_.filename().string() << ") printed toolkit warnings:\n" << warnings;
}

std::string toolkit_warnings(const std::string& output) {
  std::istringstream lines(output);
  std::string found;
  for (std::string line; std::getline(lines, line);)
    for (const char* mark : {"Gtk-CRITICAL", "Gtk-WARNING", "Gdk-CRITICAL", "Gdk-WARNING"})
      if (line.find(mark) != std::string::npos) {
        // One mark is enough: leaving the inner loop keeps a line with two marks from being listed
        // twice.
        found += line + "\n";
        break;
      }
  return found;
}

std::optional<int> AppProcess::wait_exit(std::chrono::milliseconds limit, bool end_helpers) {
  // The first code seen is kept, so later calls answer at once; they no longer end helpers either,
  // whatever `end_helpers` says.
  if (code_) return code_;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // The check comes before the first look at the clock, so a limit of 0 ms still asks once whether
  // the process has ended.
  do {
    siginfo_t info{};
    // WNOWAIT leaves the ended process a zombie for the destructor to reap. waitid also returns 0
    // when nothing has ended yet, and then si_pid stays 0, hence the second test.
    if (::waitid(P_PID, id_t(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid_) {
      // A death by signal is told as a shell tells it: SIGKILL (9) gives 137.
      code_ = info.si_code == CLD_EXITED ? info.si_status : 128 + info.si_status;
      if (end_helpers) ::kill(-pid_, SIGKILL);  // helper processes of the group, if any are left
      return code_;
    }
    std::this_thread::sleep_for(20ms);
  } while (std::chrono::steady_clock::now() < deadline);
  return std::nullopt;
}

std::string AppProcess::log() const {
  std::ifstream in(log_path_);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// ---- HelperProcess --------------------------------------------------------------------

HelperProcess::HelperProcess(const Sandbox& sandbox, const std::string& display, std::vector<std::string> argv,
                             const std::string& log_name)
    : log_path_(sandbox.root() / log_name) {
  int fd = ::open(log_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  auto env = sandbox.env(display);
  // The sandbox's descriptor limit is not passed on: it applies to the application alone.
  pid_ = spawn(argv, &env, fd);
  if (fd >= 0) ::close(fd);
}

HelperProcess::~HelperProcess() { stop(pid_); }

// ---- processes -----------------------------------------------------------------------

namespace {


// State letter and parent of a process from /proc/<pid>/stat; nothing once it is gone.
std::optional<std::pair<char, pid_t>> stat_of(pid_t pid) {
  const std::string line = read_all("/proc/" + std::to_string(pid) + "/stat");
  const auto close_paren = line.rfind(')');
  // substr throws when it starts past the end, so a cut or empty line has to be turned away first.
  if (close_paren == std::string::npos || close_paren + 2 >= line.size()) return std::nullopt;
  std::istringstream rest(line.substr(close_paren + 2));
  char state = 0;
  pid_t parent = 0;
  if (!(rest >> state >> parent)) return std::nullopt;
  return std::make_pair(state, parent);
}

// A snapshot: a process may end before the caller looks at it. Reading its files then gives empty
// text, which the callers take as no match.
std::vector<pid_t> all_pids() {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    out.push_back(pid_t(std::stol(name)));
  }
  return out;
}

}  // namespace

bool process_alive(pid_t pid) {
  if (pid <= 0) return false;
  auto st = stat_of(pid);
  // A killed process that nobody has reaped is in state Z, so callers can wait for a death without
  // reaping.
  return st && st->first != 'Z' && st->first != 'X';
}

char process_state(pid_t pid) {
  const auto st = stat_of(pid);
  return st ? st->first : '?';
}

std::vector<pid_t> children_of(pid_t parent) {
  std::vector<pid_t> out;
  for (pid_t pid : all_pids()) {
    auto st = stat_of(pid);
    // Direct children only; a grandchild has another parent and is not listed.
    if (st && st->second == parent && st->first != 'Z' && st->first != 'X') out.push_back(pid);
  }
  return out;
}

std::vector<pid_t> processes_with_env(const std::string& entry) {
  std::vector<pid_t> out;
  for (pid_t pid : all_pids()) {
    // Shows the environment the process was started with. That of another user's process cannot be
    // read without privileges, so it comes back empty and matches nothing.
    const std::string vars = read_all("/proc/" + std::to_string(pid) + "/environ");
    std::size_t start = 0;
    while (start < vars.size()) {
      std::size_t end = vars.find('\0', start);
      if (end == std::string::npos) end = vars.size();
      // Whole entries are compared, so "A=1" matches neither "A=10" nor "BA=1".
      if (std::string_view(vars).substr(start, end - start) == entry) {
        // The process may have ended since its environment was read. Leaving the loop lists a pid
        // once even if the entry occurs twice.
        if (process_alive(pid)) out.push_back(pid);
        break;
      }
      start = end + 1;
    }
  }
  return out;
}

std::string command_line(pid_t pid) {
  std::string words = read_all("/proc/" + std::to_string(pid) + "/cmdline");
  while (!words.empty() && words.back() == '\0') words.pop_back();
  // The words are separated by null characters. The trailing ones are gone by now, so "sh\0-c\0"
  // gives "sh -c" without a blank at the end.
  for (char& c : words)
    if (c == '\0') c = ' ';
  return words;
}

std::vector<pid_t> zombie_children(pid_t parent) {
  std::vector<pid_t> out;
  for (pid_t pid : all_pids()) {
    auto st = stat_of(pid);
    if (st && st->second == parent && st->first == 'Z') out.push_back(pid);
  }
  return out;
}

std::vector<pid_t> processes_named(const std::string& name, const std::string& entry) {
  std::vector<pid_t> out;
  for (pid_t pid : processes_with_env(entry)) {
    // The kernel cuts this name to 15 characters, so a longer `name` never matches.
    std::string comm = read_all("/proc/" + std::to_string(pid) + "/comm");
    while (!comm.empty() && comm.back() == '\n') comm.pop_back();
    if (comm == name) out.push_back(pid);
  }
  return out;
}

bool signal_process(pid_t pid, int sig) { return pid > 0 && ::kill(pid, sig) == 0; }

std::string describe(const std::vector<pid_t>& pids) {
  std::string out;
  for (pid_t pid : pids) {
    // A zombie has no command line left; its name (the thread's it was forked from) tells more.
    const std::string stat = read_all("/proc/" + std::to_string(pid) + "/stat");
    // For a process that is gone both searches find nothing and the name stays empty. Otherwise
    // the line reads like "42 (ssh): ssh host", parentheses included.
    const auto open = stat.find('('), close = stat.rfind(')');
    const std::string name = open != std::string::npos && close > open ? stat.substr(open, close - open + 1) : "";
    out += std::to_string(pid) + " " + name + ": " + command_line(pid) + "\n";
  }
  return out;
}

// ---- control channel ------------------------------------------------------------------

Json control(const fs::path& socket, const Json& request, std::chrono::milliseconds limit) {
  // One deadline covers both connecting and waiting for the answer.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // A fresh socket for each attempt, as the state of one whose connect failed is not defined.
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket.c_str(), sizeof(addr.sun_path) - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      const std::string line = request.dump() + "\n";
      // MSG_NOSIGNAL turns a peer that has gone into a failed send, which leads to another
      // attempt; without it SIGPIPE would end the test program.
      if (::send(fd, line.data(), line.size(), MSG_NOSIGNAL) == ssize_t(line.size())) {
        std::string answer;
        char buf[4096];
        pollfd p{fd, POLLIN, 0};
        // The answer is one line and may come in several pieces, so reading goes on to the
        // newline, the peer's close or the deadline.
        while (answer.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
          if (::poll(&p, 1, 100) <= 0) continue;
          ssize_t n = ::recv(fd, buf, sizeof buf, 0);
          if (n <= 0) break;
          answer.append(buf, size_t(n));
        }
        ::close(fd);
        // Parsing without exceptions makes an empty or cut answer a discarded value. The request
        // has been sent by then and is not repeated, since its script could run twice.
        Json j = Json::parse(answer, nullptr, false);
        if (!j.is_discarded()) return j;
        return Json{{"ok", false}, {"error", "no answer"}};
      }
    }
    ::close(fd);
    if (std::chrono::steady_clock::now() >= deadline) return Json{{"ok", false}, {"error", "no control channel"}};
    std::this_thread::sleep_for(50ms);
  }
}

Json eval(const fs::path& socket, const std::string& script, const std::string& window) {
  return control(socket, Json{{"op", "eval"}, {"window", window}, {"script", script}});
}

Json eval_until(const fs::path& socket, const std::string& script, const Json& want, std::chrono::milliseconds limit,
                const std::string& window) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  Json last;
  for (;;) {
    last = eval(socket, script, window);
    if (last.value("ok", false) && last["value"] == want) return last["value"];
    // On a time-out the whole last answer is returned, not just its value, so a failed comparison
    // with `want` prints the error as well. The limit is checked between calls, and one eval() may
    // itself take up to control()'s default limit.
    if (std::chrono::steady_clock::now() >= deadline) return last;
    std::this_thread::sleep_for(100ms);
  }
}

// ---- loopback page --------------------------------------------------------------------

LoopbackPage::LoopbackPage(std::string html)
    : html_(std::move(html)),
      http_(std::make_unique<gtk_test::LoopbackHttp>([this](int fd, const gtk_test::HttpRequest&) {
        // The handler reads html_ through `this` and ignores the request, so each path gets the
        // same page. html_ is declared before http_, so it is ready before the server starts and
        // outlives it.
        gtk_test::LoopbackHttp::write_all(fd,
                                          gtk_test::LoopbackHttp::response("200 OK", "text/html; charset=utf-8", html_));
        return false;
      })) {
  if (!http_->ready()) throw std::runtime_error("cannot listen on loopback");
}

// Defined here because the header only declares LoopbackHttp, and unique_ptr needs the full type
// to delete it.
LoopbackPage::~LoopbackPage() = default;

std::string LoopbackPage::url() const { return http_->origin() + "/workspace"; }

}  // namespace tessmerel::e2e
