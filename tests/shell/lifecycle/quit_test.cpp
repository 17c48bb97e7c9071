// The quit sequence against the stand-in tool: it runs once, records the last events, waits
// for the service stop and the usage flush within their limits, installs a downloaded
// update, and leaves no child process behind.
#include <future>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "cli/held_child.h"
#include "shell/boot/local_service.h"
#include "shell/lifecycle/quit.h"
#include "shell/usage/tracking_support.h"

namespace tessmerel::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

bool logged(const LogCapture& logs, const std::string& text) {
  for (auto& l : logs.lines())
    if (l.find(text) != std::string::npos) return true;
  return false;
}

std::vector<std::string> stdin_names(const json& call) {
  std::vector<std::string> out;
  std::istringstream in(call["stdin"].get<std::string>());
  for (std::string line; std::getline(in, line);) out.push_back(json::parse(line)["name"]);
  return out;
}

class QuitTest : public TrackingTest {
 protected:
  QuitTest() {
    env.runtime = &rt;
    // The stand-in takes about a second to start on a busy machine, far more on an overloaded
    // one; the limits only bound tests whose tool never answers.
    env.limits.service_stop = 20s;
    env.limits.flush = 20s;
    env.limits.grace = 2s;
    // No development override, shipped copy or managed tool unless a test makes one.
    env.env = [this](std::string_view name) -> std::optional<std::string> {
      if (name == "TESSMEREL_HOME") return home.string();
      if (name == "TESSMEREL_DESKTOP_RESOURCES") return (dir / "resources").string();
      if (name == "TESSMEREL_DESKTOP_CLI" && dev_override) return *dev_override;
      return std::nullopt;
    };
  }
  // A shipped copy of the stand-in in the resource folder.
  void ship_tool() {
    const auto cli = dir / "resources" / "cli";
    std::filesystem::create_directories(cli);
    std::ofstream(cli / "tessmerel") << "#!/bin/sh\nexec '" << standin_path() << "' \"$@\"\n";
    std::filesystem::permissions(cli / "tessmerel", std::filesystem::perms::owner_all);
    std::ofstream(cli / "seed.json") << R"({"version":"1.4.0"})";
  }
  std::optional<std::string> dev_override;
  void quit_settings(bool stop_service) {
    Settings s;
    s.stop_service_on_quit = stop_service;
    make_state(std::move(s));
  }
  bool quit(platform::RunEventKind kind = platform::RunEventKind::ExitRequested) {
    const bool before = state->quitting.load();
    on_run_event(state, app, platform::RunEvent{kind, 0}, env);
    return !before && state->quitting.load();
  }
  // A managed installation whose executable runs the stand-in.
  void install_managed_tool() {
    std::filesystem::create_directories(home / "current");
    const auto exe = home / "current" / "tessmerel";
    std::ofstream(exe) << "#!/bin/sh\nexec '" << standin_path() << "' \"$@\"\n";
    std::filesystem::permissions(exe, std::filesystem::perms::owner_all);
  }

  QuitEnv env;
};

TEST_F(QuitTest, RunsOnceAndRaisesTheConnectionGeneration) {
  lock_shell_state(*state)->connecting = true;
  lock_shell_state(*state)->connection_generation = 4;
  usage->with_state([](auto& in) { in.launched = true; });
  auto rx = state->generation_tx.subscribe();
  EXPECT_TRUE(quit(platform::RunEventKind::Ready) == false);  // other run events are ignored
  EXPECT_FALSE(state->quitting.load());

  EXPECT_TRUE(quit(platform::RunEventKind::ExitRequested));
  quit(platform::RunEventKind::Exit);
  {
    auto core = lock_shell_state(*state);
    EXPECT_EQ(core->connection_generation, 5u);
    EXPECT_FALSE(core->connecting);
    EXPECT_FALSE(core->remote);
  }
  EXPECT_EQ(rx.borrow(), 5u);
  // app.launched was recorded by the boot already: only app.quit, once.
  const auto records = queued_records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["name"], "app.quit");
  EXPECT_FALSE(app.exit_code());  // the hook never asks for an exit itself
}

TEST_F(QuitTest, LaunchNeverRecordedIsRecordedWithTheDeepLinkTrigger) {
  usage = std::make_shared<UsageRecorder>(true, std::function<void()>{}, clock.now());
  make_state();
  lock_shell_state(*state)->queued_links.push_back(QueuedLink{LocalLink{}, LinkSource::Replayed});
  usage->focus_changed("main", false, clock.now() + 125s);
  clock.advance(3700s);
  env.clock = &clock;
  ASSERT_TRUE(quit());
  const auto records = queued_records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0]["name"], "app.launched");
  EXPECT_EQ(records[0]["properties"], json({{"first_run", true}, {"trigger", "deep_link"}}));
  EXPECT_EQ(records[1]["name"], "app.quit");
  EXPECT_EQ(records[1]["properties"], json({{"focused_minutes", 2}, {"minutes", 61}, {"stop_service", false}}));
}

TEST_F(QuitTest, WaitingSenderFlushesWithTheManagedTool) {
  install_managed_tool();
  record_n(3);
  ASSERT_TRUE(quit());
  const auto tracks = calls_of("desktop");
  ASSERT_EQ(tracks.size(), 1u);
  const auto names = stdin_names(tracks[0]);
  ASSERT_EQ(names.size(), 5u);  // three queued, app.launched, app.quit
  EXPECT_EQ(names[3], "app.launched");
  EXPECT_EQ(names[4], "app.quit");
  EXPECT_EQ(queued(), 0u);
}

TEST_F(QuitTest, WaitingSenderLooksForTheOverrideThenTheShippedCopyThenTheManagedTool) {
  make_state(Settings{});
  EXPECT_FALSE(find_quit_cli(*state, env.env));
  install_managed_tool();
  EXPECT_EQ(find_quit_cli(*state, env.env)->program, home / "current" / "tessmerel");
  ship_tool();
  EXPECT_EQ(find_quit_cli(*state, env.env)->program, dir / "resources" / "cli" / "tessmerel");
  dev_override = standin_path();
  EXPECT_EQ(find_quit_cli(*state, env.env)->program, standin_path());
}

TEST_F(QuitTest, FirstRunQuitBeforeTheInstallHandsEventsToTheShippedCopy) {
  ship_tool();
  record_n(2);
  ASSERT_TRUE(quit());
  const auto tracks = calls_of("desktop");
  ASSERT_EQ(tracks.size(), 1u);
  EXPECT_EQ(stdin_names(tracks[0]).size(), 4u);  // two queued, app.launched, app.quit
  EXPECT_EQ(queued(), 0u);
}

TEST_F(QuitTest, StopServiceWithoutToolHandleRunsNoStop) {
  quit_settings(true);
  LogCapture logs(log_shell());
  usage->with_state([](auto& in) { in.launched = true; });
  ASSERT_TRUE(quit());
  const auto records = queued_records();  // no tool at all: nothing was handed over
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["properties"]["stop_service"], true);
  EXPECT_FALSE(logged(logs, "stopping the local service"));
  EXPECT_TRUE(calls().empty());
}

// A quit while "daemon start" runs, with the service to stop on quit: a stop sent beside the
// start would find no service yet, and the start would then leave one running after the quit.
TEST_F(QuitTest, StopOnQuitWaitsForTheServiceStartThatRuns) {
  quit_settings(true);
  *state->cli_handle.write() = standin_handle();
  usage->with_state([](auto& in) { in.launched = true; });
  struct StopTheService {
    ~StopTheService() { std::system(("'" + standin_path() + "' daemon stop >/dev/null 2>&1").c_str()); }
  } stop_the_service;
  env.limits.service_start = 60s;  // a bound, not a measure: the start takes a few seconds
  scenario({{"daemon start", {{"delay", 2}, {"default", true}}}});
  auto started = std::make_shared<std::promise<bool>>();
  auto start = [](StatePtr state, std::shared_ptr<std::promise<bool>> done) -> runtime::Task<void> {
    auto answer = co_await run_daemon_start(state, standin_handle());
    done->set_value(answer.has_value());
  };
  boost::asio::co_spawn(rt.executor(), start(state, started), boost::asio::detached);
  ASSERT_TRUE(wait_for_calls(1));  // the start runs
  LogCapture logs(log_shell());
  ASSERT_TRUE(quit());
  auto start_ended = started->get_future();
  ASSERT_EQ(start_ended.wait_for(60s), std::future_status::ready);
  EXPECT_TRUE(start_ended.get());
  EXPECT_TRUE(logged(logs, "info the local service is starting: it is stopped once the start has ended"));
  EXPECT_FALSE(logged(logs, "stopping it all the same"));
  std::vector<json> argv;
  for (const auto& c : calls()) argv.push_back(c["argv"]);
  EXPECT_EQ(argv, (std::vector<json>{json({"daemon", "start", "--json", "--prefer-newest"}), json({"daemon", "stop"})}));
  // The stop came once the start had ended: no service is left running.
  EXPECT_FALSE(std::filesystem::exists(home / "daemon.json"));
}

TEST_F(QuitTest, ToolThatNeverAnswersDoesNotHoldTheQuit) {
  quit_settings(true);
  *state->cli_handle.write() = standin_handle();
  set_sender(UsageSenderState::Ready, standin_handle());
  scenario({{"daemon stop", {{"hang", 120}}}, {"desktop track", {{"hang", 120}}}});
  // Long enough for both stand-ins to have started; they then hang past it.
  env.limits.service_stop = 10s;
  env.limits.flush = 10s;
  LogCapture shell_logs(log_shell());
  LogCapture tracking_logs(log_tracking());
  // A guard against a hang, not a speed check: the tools would hold it for a minute.
  auto done = std::async(std::launch::async, [&] { return quit(); });
  ASSERT_EQ(done.wait_for(60s), std::future_status::ready);
  EXPECT_TRUE(done.get());
  EXPECT_TRUE(logged(shell_logs, "info stopping the local service, as set in Settings"));
  EXPECT_TRUE(logged(shell_logs, "warning could not stop the local service: "));
  EXPECT_TRUE(logged(tracking_logs, "info quit before every usage event was handed over"));
  // Both tools were started and both were ended with their runs.
  const auto all = calls();
  ASSERT_EQ(all.size(), 2u);
  for (const auto& c : all) {
    const pid_t pid = c["pid"].get<int>();
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (::kill(pid, 0) == 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
    EXPECT_NE(::kill(pid, 0), 0) << c["argv"].dump();
  }
}

TEST_F(QuitTest, FailedUpdateInstallIsRecordedAndFlushed) {
  set_sender(UsageSenderState::Ready, standin_handle());
  usage->with_state([](auto& in) { in.launched = true; });
  std::vector<std::string> installs;
  state->services.install_app_update = [&](StatePtr, DownloadedUpdate u) {
    installs.push_back(u.update.version);
    return UpdateInstallError{"the installer could not start", cli::ErrorCategory::SpawnFailed};
  };
  DownloadedUpdate update;
  update.update.version = "0.5.0";
  lock_shell_state(*state)->downloaded_update = update;
  LogCapture logs(log_shell());
  ASSERT_TRUE(quit());
  EXPECT_EQ(installs, std::vector<std::string>{"0.5.0"});
  EXPECT_FALSE(lock_shell_state(*state)->downloaded_update);
  EXPECT_TRUE(logged(logs, "info installing Tessmerel 0.5.0 on quit"));
  EXPECT_TRUE(logged(logs, "error could not install the update: the installer could not start"));
  // app.quit went with the first flush, update.failed with the second.
  const auto tracks = calls_of("desktop");
  ASSERT_EQ(tracks.size(), 2u);
  EXPECT_EQ(stdin_names(tracks[0]), std::vector<std::string>{"app.quit"});
  std::istringstream second(tracks[1]["stdin"].get<std::string>());
  std::string line;
  std::getline(second, line);
  const auto failed = json::parse(line);
  EXPECT_EQ(failed["name"], "update.failed");
  EXPECT_EQ(failed["properties"],
            json({{"component", "app"}, {"error_code", "spawn_failed"}, {"from", "0.4.2"}, {"to", "0.5.0"}}));
}

TEST_F(QuitTest, NoChildOutlivesTheRuntimeAfterQuit) {
  // A tool run of the tracking task is in flight when the application quits.
  set_sender(UsageSenderState::Ready, standin_handle());
  scenario({{"desktop track", {{"hang", 60}}}});
  record_n(1);
  rt.spawn(run_usage_tracking(state, clock));
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  usage->wake.notify();
  ASSERT_TRUE(wait_for_calls(1));
  const pid_t pid = calls()[0]["pid"].get<int>();
  EXPECT_EQ(::kill(pid, 0), 0);
  env.limits.flush = 200ms;
  ASSERT_TRUE(quit());
  // The loop ends: the runtime stops, and the run left behind by the stopped task is ended.
  quit(platform::RunEventKind::Exit);
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (::kill(pid, 0) == 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  EXPECT_NE(::kill(pid, 0), 0);
}

// A "daemon stop" whose process the kernel holds once killed (its project on a mount that
// stopped answering): the quit ends within the stop's limit and a short grace all the same,
// the runtime's stop included, and the process left behind is logged once. The stop's worker
// used to wait in waitpid for as long as the kernel held the process, and the runtime's stop
// joined that worker.
TEST_F(QuitTest, AToolTheKernelHoldsDoesNotHoldTheQuit) {
  quit_settings(true);
  *state->cli_handle.write() = standin_handle();
  usage->with_state([](auto& in) { in.sender_state = UsageSenderState::Off; });
  scenario({{"daemon stop", {{"hang", 120}}}});
  ::setenv("TESSMEREL_STANDIN_ALLOW_TRACER", "1", 1);
  env.limits.service_stop = 10s;
  env.limits.grace = 1s;
  LogCapture shell_logs(log_shell());

  const auto before = std::chrono::steady_clock::now();
  auto done = std::async(std::launch::async, [&] {
    quit();
    quit(platform::RunEventKind::Exit);
  });
  ASSERT_TRUE(wait_for_calls(1));
  const pid_t stop = calls()[0]["pid"].get<int>();
  // Let go after 60 s: code that waits for the process comes back then, far past the bound.
  cli::testing::ChildHolder holder(stop, 60s);
  ::unsetenv("TESSMEREL_STANDIN_ALLOW_TRACER");
  if (!holder.holding()) {
    done.wait();
    GTEST_SKIP() << holder.why();
  }
  ASSERT_EQ(done.wait_for(60s), std::future_status::ready);
  const auto took = std::chrono::steady_clock::now() - before;
  // The stop's limit, its start on a loaded machine, the kill's and the exit's short graces.
  EXPECT_LT(took, env.limits.service_stop + 6s);
  EXPECT_TRUE(logged(shell_logs, "warning could not stop the local service: "));
  std::size_t left_lines = 0;
  for (auto& l : shell_logs.lines())
    if (l.find("did not end when killed and were left behind at exit (pid " + std::to_string(stop) + ")") !=
        std::string::npos)
      ++left_lines;
  EXPECT_EQ(left_lines, 1u);

  holder.release();
  EXPECT_EQ(::waitpid(stop, nullptr, 0), stop);
}

}  // namespace
}  // namespace tessmerel::testing
