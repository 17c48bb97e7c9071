// Opening a distant workbench against a floor timed in the same run, and the idle wake-ups an
// open distant workbench costs. Run by hand against the test sshd (see README.md):
//
//   connect_bench <rig state folder> [--rounds N] [--idle-seconds S]
//
// The application's side is the shell's own open_connection over the in-memory window layer,
// timed from the request to the installed session. The floor is floor.sh: the same paired
// run, `ssh -N -L` and `/health` every 250 ms in plain sh. Rounds alternate floor and open.
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cli/remote.h"
#include "config/context.h"
#include "config/semver.h"
#include "platform/headless/headless_app.h"
#include "runtime/runtime.h"
#include "shell/boot/health_probe.h"
#include "shell/connections/connect.h"
#include "shell/connections/install.h"
#include "shell/connections/open.h"
#include "shell/core/state.h"
#include "../../tests/shell/core/inert_services.h"
#include "../common/median.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace tessmerel;

namespace {

std::string sh_quote(const std::string& s) {
  // A single quote cannot be escaped inside single quotes, so each one closes the string, adds an
  // escaped quote and opens it again: it's becomes 'it'\''s'.
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  // sin_port stays 0, which makes bind pick a free port; getsockname then reads back which one.
  // The socket is closed before returning so that another process can bind the port, and nothing
  // reserves it in the meantime.
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// Context switches (voluntary and not) of every thread of a process, so far.
long long wakeups(const std::string& pid) {
  long long total = 0;
  const fs::path tasks = "/proc/" + pid + "/task";
  // With the error code, a process that is already gone gives an empty listing, and so a total of
  // 0, instead of an exception.
  std::error_code ec;
  for (const auto& t : fs::directory_iterator(tasks, ec)) {
    std::ifstream in(t.path() / "status");
    for (std::string line; std::getline(in, line);)
      if (line.starts_with("voluntary_ctxt_switches:") || line.starts_with("nonvoluntary_ctxt_switches:"))
        total += std::stoll(line.substr(line.find(':') + 1));
  }
  return total;
}

using tessmerel::bench::median;

// Holds one shell state over a headless app, with a scratch folder for both homes. floor_once and
// open_once each time one connection; after open_once the session stays installed until leave()
// drops it, so a caller must leave before timing the next open.
class Bench {
 public:
  explicit Bench(const fs::path& rig) : rig_(rig) {
    runtime::init(4);
    // mkdtemp writes the final name into this buffer, so it has to be a writable array and not a
    // literal.
    char tmpl[] = "/tmp/tm-connect-bench-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    // mkdtemp creates the folder for its owner alone; 0755 lets other accounts pass through it to
    // the far home and the call log, which are opened to everyone below.
    fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
    fs::create_directories(dir_ / "far-home");
    fs::permissions(dir_ / "far-home", fs::perms::all);
    // Creates the log empty, since permissions can only be set on a file that exists.
    std::ofstream(dir_ / "far-calls.jsonl").flush();
    fs::permissions(dir_ / "far-calls.jsonl", fs::perms::all);
    ::setenv("TESSMEREL_DESKTOP_SSH", (rig_ / "ssh-wrapper").c_str(), 1);
    ::setenv("TESSMEREL_RIG_HOME", (dir_ / "far-home").c_str(), 1);
    ::setenv("TESSMEREL_RIG_LOG", (dir_ / "far-calls.jsonl").c_str(), 1);
    ::setenv("TESSMEREL_HOME", (dir_ / "near-home").c_str(), 1);

    auto ctx = std::make_shared<config::AppContext>();
    ctx->runtime_authority = config::build_runtime_authority();
    ctx->package_info.version = *config::SemVer::parse("0.4.2");
    app_ = std::make_unique<platform::headless::HeadlessApp>(ctx);
    platform::WindowOptions o;
    o.label = "main";
    o.url = "tessmerel-app://shell/index.html";
    (void)app_->create_window(o);

    Settings s;
    s.first_run_done = true;
    // The first field is the id open_once asks for; tessmerel-rig is the same host name that
    // floor_once hands to floor.sh, so both sides reach the same machine.
    s.connections.push_back(Connection{"rig", "Rig box", "tessmerel-rig", std::nullopt, std::nullopt});
    ShellStateInit init;
    init.settings = std::move(s);
    init.settings_path = dir_ / "settings.json";
    init.usage = std::make_shared<UsageRecorder>(false, [] {});
    ShellServices services = testing::inert_services();
    install_health_services(services);
    connections::install_connection_services(services);
    init.services = std::move(services);
    state_ = std::make_shared<ShellState>(*app_, std::move(init));
    // Sets the phase directly, as no boot sequence is run here.
    lock_shell_state(*state_)->phase = ShellPhase::Ready;
  }

  ~Bench() {
    // The session is dropped before the far daemon is killed and the folder that holds its
    // daemon.json is removed.
    leave();
    std::ifstream d(dir_ / "far-home" / "daemon.json");
    // Parsing without exceptions: a missing or broken file yields a discarded value, which fails
    // the is_object test below.
    const auto j = nlohmann::json::parse(d, nullptr, false);
    // Only a positive pid may reach kill: 0 would signal this process's own group and -1 every
    // process it may signal.
    if (j.is_object() && j.contains("pid") && j["pid"].is_number_integer() && j["pid"].get<int>() > 0)
      ::kill(j["pid"].get<int>(), SIGKILL);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Microseconds of the floor, or -1.
  double floor_once() {
    const std::string cmd = fmt::format("{} {} tessmerel-rig {} {}", sh_quote(std::string(BENCH_DIR) + "/floor.sh"),
                                        sh_quote((rig_ / "ssh-wrapper").string()), free_port(),
                                        sh_quote(cli::remote_pair_command_line()));
    FILE* p = ::popen(cmd.c_str(), "r");
    char buf[64] = {};
    const bool got = p && std::fgets(buf, sizeof buf, p);
    const int rc = p ? ::pclose(p) : -1;
    // The script must both print a line and exit with 0; the figure is read from the start of that
    // line.
    return got && rc == 0 ? std::atof(buf) : -1;
  }

  // Microseconds from the request to the installed session, or -1.
  double open_once() {
    const auto t0 = std::chrono::steady_clock::now();
    // Shared with the completion handler, which sets it on a runtime thread. The handler drops the
    // exception, so success is judged from the installed session instead.
    auto done = std::make_shared<std::atomic<bool>>(false);
    boost::asio::co_spawn(runtime::global().executor(), connections::open_connection(state_, "rig"),
                          [done](std::exception_ptr) { done->store(true); });
    std::chrono::steady_clock::time_point installed{};
    // This thread has to keep running the window layer's pending work while the coroutine proceeds
    // elsewhere. The session is looked for once per turn, so the time found is late by up to one
    // turn: the 200 us sleep plus the pending work.
    while (!done->load()) {
      if (installed == std::chrono::steady_clock::time_point{} && lock_shell_state(*state_)->remote)
        installed = std::chrono::steady_clock::now();
      app_->run_pending();
      std::this_thread::sleep_for(200us);
    }
    app_->run_pending();
    if (!lock_shell_state(*state_)->remote) return -1;
    // The session can appear between the last look and the done flag; the time is then taken here.
    if (installed == std::chrono::steady_clock::time_point{}) installed = std::chrono::steady_clock::now();
    return std::chrono::duration<double, std::micro>(installed - t0).count();
  }

  void leave() {
    if (state_) connections::switch_to_this_machine(state_);
    // Runs pending work for at least 20 * 10 ms = 200 ms, so that what the switch back has queued
    // is handled before the next measure. The app_ test covers a call from the destructor.
    for (int i = 0; i < 20 && app_; ++i) {
      app_->run_pending();
      std::this_thread::sleep_for(10ms);
    }
  }

  std::optional<std::uint32_t> tunnel_pid() {
    // The lock is held until the return value has been built, so remote and tunnel cannot change
    // between the tests and the read.
    auto core = lock_shell_state(*state_);
    return core->remote && core->remote->tunnel ? core->remote->tunnel->pid : std::nullopt;
  }

  // Wake-ups per minute of this process, and of the tunnel's ssh when one runs, while idle.
  std::pair<double, double> idle(std::chrono::seconds span) {
    // The pid is read once, so both samples count the same ssh process.
    const auto tunnel = tunnel_pid();
    const long long self0 = wakeups("self");
    const long long ssh0 = tunnel ? wakeups(std::to_string(*tunnel)) : 0;
    // Pending window work is not run during the span; this thread just sleeps, and what is counted
    // comes from the process's other threads.
    std::this_thread::sleep_for(span);
    const long long self1 = wakeups("self");
    const long long ssh1 = tunnel ? wakeups(std::to_string(*tunnel)) : 0;
    // Scales the count to a minute: 50 switches in 30 s, times 60 / 30, are 100 per minute.
    const double per_minute = 60.0 / static_cast<double>(span.count());
    return {static_cast<double>(self1 - self0) * per_minute, static_cast<double>(ssh1 - ssh0) * per_minute};
  }

 private:
  fs::path rig_;
  fs::path dir_;
  std::unique_ptr<platform::headless::HeadlessApp> app_;
  // Built from *app_ and declared after it, so this reference is released first.
  StatePtr state_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: connect_bench <rig state folder> [--rounds N] [--idle-seconds S]\n";
    return 2;
  }
  int rounds = 7;
  int idle_seconds = 60;
  // Options are read in pairs: an unknown one is skipped along with its value, and a last one
  // without a value is ignored.
  for (int i = 2; i + 1 < argc; i += 2) {
    if (std::string(argv[i]) == "--rounds") rounds = std::atoi(argv[i + 1]);
    if (std::string(argv[i]) == "--idle-seconds") idle_seconds = std::atoi(argv[i + 1]);
  }
  Bench bench(argv[1]);
  // A first round of each, not counted: it starts the far service, which later rounds attach to.
  std::cout << "warm-up: floor " << bench.floor_once() / 1000 << " ms, open " << bench.open_once() / 1000 << " ms\n";
  bench.leave();
  std::vector<double> floors, opens;
  // Floor and open alternate, so a slow drift of the machine or the network weighs on both medians
  // alike.
  for (int r = 0; r < rounds; ++r) {
    const double f = bench.floor_once();
    const double o = bench.open_once();
    bench.leave();
    std::cout << fmt::format("round {}: floor {:.1f} ms, open {:.1f} ms\n", r + 1, f / 1000, o / 1000);
    // Checked after the print, so a failed side shows as -0.0 ms (-1 / 1000). Returning, rather
    // than exiting, lets Bench's destructor clean up.
    if (f < 0 || o < 0) {
      std::cerr << "a round failed\n";
      return 1;
    }
    floors.push_back(f);
    opens.push_back(o);
  }
  // The ratio is open over floor: medians of 480 ms and 400 ms would give 1.20, just on the
  // target.
  const double mf = median(floors), mo = median(opens);
  std::cout << fmt::format("median: floor {:.1f} ms, open {:.1f} ms, ratio {:.2f} (target at most 1.20)\n", mf / 1000,
                           mo / 1000, mo / mf);

  const auto span = std::chrono::seconds(idle_seconds);
  // Measured after leave(), as the baseline that the wake-ups with an open session are compared
  // with.
  const auto [local_self, local_ssh] = bench.idle(span);
  // Opened again only to have a live tunnel for the second idle span; its time is not used.
  if (bench.open_once() < 0) return 1;
  const auto [distant_self, distant_ssh] = bench.idle(span);
  bench.leave();
  std::cout << fmt::format(
      "idle wake-ups per minute: This machine {:.0f}; distant workbench open {:.0f} (+{:.0f}), its ssh {:.0f}\n",
      local_self, distant_self, distant_self - local_self, distant_ssh);
  (void)local_ssh;
  return 0;
}
