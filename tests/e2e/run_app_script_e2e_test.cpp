// scripts/run-app.sh as a newcomer runs it on a machine without a display, against this build
// (TESSMEREL_RUN_PREBUILT=1): its own Xvfb, the stand-in tool, a screenshot once `main` shows its
// page, Ctrl+C (or a plain kill) ending the application and the display with nothing left
// behind, and a launch that goes to a copy already running for the user said as such, without a
// virtual display started for it.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <sys/file.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/workbench_fixture.h"

namespace tessmerel::e2e {
namespace {

// The texts the application and the script print for a launch that went to a running copy: the
// application's says what happened, the script's adds what it means for the run.
constexpr const char* kAppHandedOver = "Tessmerel is already running for this user: this launch was handed over to it";
constexpr const char* kScriptHandedOver = "No virtual display and no screenshot: that copy’s window came forward";

class RunAppScriptE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::system("command -v tessmerel >/dev/null 2>&1") == 0)
      GTEST_SKIP() << "a tessmerel tool is installed: the script would run against it, not the stand-in";
    if (std::system("command -v import >/dev/null 2>&1 && command -v convert >/dev/null 2>&1") != 0)
      GTEST_SKIP() << "needs ImageMagick for the screenshot";
    sandbox = std::make_unique<Sandbox>();
  }

  void TearDown() override {
    if (!sandbox) return;  // skipped
    if (script > 0 && !code) {
      ::kill(-script, SIGKILL);
      ::waitpid(script, nullptr, 0);
    }
    for (pid_t pid : processes_with_env(token())) ::kill(pid, SIGKILL);
    first.reset();
    xvfb.reset();
    sandbox.reset();
  }

  // Every process the script starts, and their own children, carry this entry.
  std::string token() const { return "TESSMEREL_RUN_APP_TEST=" + sandbox->root().string(); }
  fs::path shots() const { return sandbox->root() / "shots"; }
  fs::path output_file() const { return sandbox->root() / "run-app.out"; }
  std::string output() const { return read_file(output_file()); }
  // The stand-in's home: the script leaves TESSMEREL_HOME as the user has it (unset here).
  fs::path tool_home() const { return sandbox->root() / "home" / ".tessmerel"; }

  // The sandbox's environment as a terminal without a display has it: no DISPLAY, no session
  // bus, no test control channel.
  // Xvfb is found first in <sandbox>/bin, where each start of it is written down before the real
  // one runs.
  std::vector<std::string> script_env() const {
    std::vector<std::string> env = sandbox->env("");
    std::erase_if(env, [](const std::string& v) {
      return v.starts_with("DISPLAY=") || v.starts_with("DBUS_SESSION_BUS_ADDRESS=") ||
             v.starts_with("TESSMEREL_DESKTOP_TEST_CONTROL=") || v.starts_with("PATH=");
    });
    const char* path = std::getenv("PATH");
    env.push_back("PATH=" + (sandbox->root() / "bin").string() + ":" + (path ? path : "/usr/bin:/bin"));
    env.push_back("TESSMEREL_RUN_PREBUILT=1");
    env.push_back(std::string("TESSMEREL_BUILD_DIR=") + TESSMEREL_BINARY_DIR);
    env.push_back("TESSMEREL_SCREENSHOT_DIR=" + shots().string());
    env.push_back(token());
    return env;
  }

  fs::path xvfb_starts() const { return sandbox->root() / "xvfb-starts"; }
  fs::path trace_file() const { return sandbox->root() / "trace"; }

  void write_xvfb_wrapper() const {
    const fs::path bin = sandbox->root() / "bin";
    fs::create_directories(bin);
    std::ofstream(bin / "Xvfb") << "#!/bin/sh\necho started >> '" << xvfb_starts().string() << "'\nexec '"
                                << XVFB_PROGRAM << "' \"$@\"\n";
    fs::permissions(bin / "Xvfb", fs::perms::owner_all);
  }

  // The application's starts the script made, as its trace has them.
  int app_starts() const {
    std::istringstream lines(read_file(trace_file()));
    int starts = 0;
    for (std::string line; std::getline(lines, line);)
      if (line.ends_with(" start")) ++starts;
    return starts;
  }

  // Runs the script in a session of its own, as a terminal runs its foreground command: the
  // signals a terminal sends are not ignored in it, and its process group is the terminal's.
  void start_script() {
    write_xvfb_wrapper();
    const std::vector<std::string> env = script_env();
    const std::string script_path = std::string(TESSMEREL_SOURCE_DIR) + "/scripts/run-app.sh";
    const int out = ::open(output_file().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(out, 0);
    script = ::fork();
    ASSERT_GE(script, 0);
    if (script == 0) {
      ::setsid();
      for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) ::signal(sig, SIG_DFL);
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      ::dup2(out, 1);
      ::dup2(out, 2);
      const int devnull = ::open("/dev/null", O_RDONLY);
      if (devnull >= 0) ::dup2(devnull, 0);
      for (int fd = 3; fd < 1024; ++fd) ::close(fd);
      std::vector<char*> argv{const_cast<char*>("/bin/bash"), const_cast<char*>(script_path.c_str()), nullptr};
      std::vector<char*> envp;
      for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
      envp.push_back(nullptr);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(out);
  }

  // The script's exit code once it ended within `limit`.
  std::optional<int> wait_script(std::chrono::milliseconds limit) {
    if (code) return code;
    poll_until(
        [&] {
          int status = 0;
          if (::waitpid(script, &status, WNOHANG) != script) return false;
          code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
          return true;
        },
        limit);
    return code;
  }

  // Processes the script started that still run, once `limit` has gone by (none: at once).
  std::vector<pid_t> left_behind(std::chrono::milliseconds limit = 15s) const {
    std::vector<pid_t> left;
    poll_until([&] { return (left = processes_with_env(token())).empty(); }, limit);
    return left;
  }

  // The path the script printed for its screenshot ("" while it has printed none).
  std::string screenshot_path() const {
    std::smatch m;
    const std::string out = output();
    return std::regex_search(out, m, std::regex("Screenshot saved: (\\S+)")) ? m[1].str() : std::string();
  }

  // How many colours the page area of `main` (at the top left of the screen, no window manager;
  // below its menu bar) has in the screenshot `path`: one while the page has not drawn.
  static int page_colours(const std::string& path) {
    std::string out;
    const std::string command = "convert '" + path + "' -crop 1200x600+20+100 -format %k info: 2>/dev/null";
    if (FILE* p = ::popen(command.c_str(), "r")) {
      char buf[64];
      for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
      ::pclose(p);
    }
    return std::atoi(out.c_str());
  }

  std::unique_ptr<Sandbox> sandbox;
  std::unique_ptr<Xvfb> xvfb;
  std::unique_ptr<AppProcess> first;
  pid_t script = -1;
  std::optional<int> code;
};

// How many times `text` is in `out`.
std::size_t count_of(const std::string& out, const std::string& text) {
  std::size_t n = 0;
  for (auto at = out.find(text); at != std::string::npos; at = out.find(text, at + text.size())) ++n;
  return n;
}

// A copy of the application already runs for the user on another display: the script's launch
// hands over to it without a virtual display started for it, and the script says so once (the
// application's line, and the script's of what that means for the run), ends with the launch's
// code 0, saves no screenshot and leaves nothing behind.
TEST_F(RunAppScriptE2E, ALaunchThatWentToARunningCopyIsSaidOnceWithoutAVirtualDisplay) {
  xvfb = std::make_unique<Xvfb>();
  first = std::make_unique<AppProcess>(*sandbox, xvfb->display(), std::vector<std::string>{}, "first.log");
  ASSERT_EQ(eval_until(sandbox->control_socket(), "return typeof window.__TESSMEREL__", "object", 60s), "object")
      << first->log();

  ASSERT_NO_FATAL_FAILURE(start_script());
  ASSERT_TRUE(wait_script(120s)) << output();
  EXPECT_EQ(*code, 0) << output();
  EXPECT_EQ(count_of(output(), kAppHandedOver), 1u) << output();
  EXPECT_EQ(count_of(output(), kScriptHandedOver), 1u) << output();
  EXPECT_EQ(count_of(output(), "already running"), 1u) << output();
  EXPECT_FALSE(fs::exists(xvfb_starts())) << "a virtual display was started\n" << output();
  EXPECT_EQ(output().find("virtual one"), std::string::npos) << output();
  EXPECT_EQ(output().find("Starting Tessmerel"), std::string::npos) << output();
  EXPECT_EQ(screenshot_path(), "") << output();
  EXPECT_FALSE(fs::exists(shots()) && !fs::is_empty(shots())) << output();
  const auto left = left_behind();
  EXPECT_TRUE(left.empty()) << describe(left);
  EXPECT_FALSE(first->wait_exit(0ms)) << "the running copy ended\n" << first->log();
}

// The copy that held the claim when the script looked ends before the launch reaches it: the
// launch, tried without a display, takes the claim and ends, and the run starts as when no copy
// ran, on a virtual display, with nothing of that try shown.
TEST_F(RunAppScriptE2E, ACopyThatEndsAsTheLaunchReachesItLeavesTheRunToStartAsUsual) {
  const fs::path lock_path = sandbox->root() / "run" / "io.tessmerel.workbench.lock";
  const int lock = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(lock, 0);
  ASSERT_EQ(::flock(lock, LOCK_EX), 0);
  sandbox->set_env("TESSMEREL_DESKTOP_TRACE", trace_file().string());

  ASSERT_NO_FATAL_FAILURE(start_script());
  // The launch tried without a display has started and waits on the claim: the copy ends.
  const bool tried = poll_until([&] { return app_starts() >= 1 || wait_script(0ms); }, 60s);
  ::close(lock);
  ASSERT_TRUE(tried) << output();
  ASSERT_FALSE(code) << output();
  EXPECT_FALSE(fs::exists(xvfb_starts())) << "a virtual display was started before the launch was tried\n" << output();

  ASSERT_TRUE(poll_until([&] { return !screenshot_path().empty() || wait_script(0ms); }, 150s)) << output();
  ASSERT_FALSE(code) << output();
  EXPECT_EQ(app_starts(), 2) << read_file(trace_file());
  EXPECT_EQ(read_file(xvfb_starts()), "started\n") << output();
  EXPECT_EQ(output().find("already running"), std::string::npos) << output();
  EXPECT_EQ(output().find("building the Tessmerel app"), std::string::npos) << output();

  ASSERT_EQ(::kill(-script, SIGINT), 0);
  ASSERT_TRUE(wait_script(90s)) << output();
  EXPECT_EQ(*code, 130) << output();
  const auto left = left_behind();
  EXPECT_TRUE(left.empty()) << describe(left) << output();
}

struct StopCase {
  const char* name;
  bool first_run_done;  // a later start: the stand-in's service runs, the workbench comes
  bool whole_group;     // Ctrl+C in the terminal (SIGINT to the process group), else `kill` of the script
};

class RunAppScriptStops : public RunAppScriptE2E, public ::testing::WithParamInterface<StopCase> {};

// Once the window shows its page the script saves the screenshot; Ctrl+C, or SIGTERM to the
// script alone, then ends the application through its own quit, the stand-in's service the run
// started, and the virtual display, and nothing the script started is left.
TEST_P(RunAppScriptStops, TheApplicationItsServiceAndItsDisplayEndWithNothingLeft) {
  const StopCase c = GetParam();
  if (c.first_run_done) {
    const fs::path settings = sandbox->root() / "config" / "io.tessmerel.workbench" / "settings.json";
    fs::create_directories(settings.parent_path());
    std::ofstream(settings) << Json{{"firstRunDone", true}}.dump();
  }
  ASSERT_NO_FATAL_FAILURE(start_script());
  ASSERT_TRUE(poll_until([&] { return !screenshot_path().empty() || wait_script(0ms); }, 150s)) << output();
  ASSERT_FALSE(code) << output();
  const std::string shot = screenshot_path();
  ASSERT_TRUE(fs::exists(shot)) << output();
  EXPECT_GT(page_colours(shot), 16) << shot << " shows no page\n" << output();
  EXPECT_EQ(output().find("had not drawn its page"), std::string::npos) << output();
  pid_t service = 0;
  if (c.first_run_done) {
    ASSERT_TRUE(poll_until(
        [&] {
          const Json st = Json::parse(read_file(tool_home() / "daemon.json"), nullptr, false);
          service = st.is_object() ? st.value("pid", 0) : 0;
          return service > 0 && process_alive(service);
        },
        60s))
        << output();
  }

  ASSERT_TRUE(c.whole_group ? ::kill(-script, SIGINT) == 0 : ::kill(script, SIGTERM) == 0);
  ASSERT_TRUE(wait_script(90s)) << output();
  EXPECT_EQ(*code, 130) << output();
  EXPECT_NE(output().find("Stopping Tessmerel and the virtual display…"), std::string::npos) << output();
  // The application quit as closing `main` does, with its display still there.
  EXPECT_NE(output().find("][INFO] quitting"), std::string::npos) << output();
  EXPECT_EQ(output().find("did not end within"), std::string::npos) << output();
  if (service > 0) { EXPECT_FALSE(process_alive(service)) << "the stand-in's service was left running"; }
  const auto left = left_behind();
  EXPECT_TRUE(left.empty()) << describe(left) << output();
}

INSTANTIATE_TEST_SUITE_P(Stops, RunAppScriptStops,
                         ::testing::Values(StopCase{"CtrlCOnTheWelcomePage", false, true},
                                           StopCase{"KillOnTheWorkbench", true, false},
                                           StopCase{"CtrlCOnTheWorkbench", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tessmerel::e2e
