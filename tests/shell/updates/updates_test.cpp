// The application's updates over the headless window layer and a real HTTPS feed: checks that
// download, verify and hold a build, refused builds, the gates of a build that cannot update
// itself, the schedule's due test, the stall watchdog on a manual clock, and the install that
// replaces the AppImage file and asks for a restart into it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <sstream>

#include "platform/services/process.h"
#include "platform/updater/feed_fixture.h"
#include "platform/updater/signer.h"
#include "shell/core/log_targets.h"
#include "shell/notices/hold_notice.h"
#include "shell/notices/notice.h"
#include "shell/pages/page_state.h"
#include "shell/updates/off_thread.h"
#include "shell/updates/updates.h"
#include "shell/usage/tracking_support.h"

namespace tessmerel::testing {
namespace {

using namespace std::chrono_literals;
using S = AppUpdateStatus;

// The test clock, with a gate for readings taken off the runtime's workers (a transfer thread
// on its way to a progress step): they wait there until the test opens the gate, so a piece of
// data can be held between its arrival and its status write.
class GatedClock final : public runtime::Clock {
 public:
  GatedClock(runtime::ManualClock& inner, runtime::Runtime& rt) : inner_(inner), rt_(rt) {}
  ~GatedClock() override { open(); }

  SteadyTime now() const override {
    if (!rt_.running_in_this_thread()) {
      std::unique_lock lock(mutex_);
      held_ = true;
      changed_.notify_all();
      // Bounded, so that a failed test still ends its transfer.
      changed_.wait_for(lock, std::chrono::seconds(30), [&] { return open_; });
    }
    return inner_.now();
  }
  SystemTime system_now() const override { return inner_.system_now(); }
  runtime::Task<void> sleep_until(SteadyTime when) override { return inner_.sleep_until(when); }

  bool wait_until_held(std::chrono::seconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return held_; });
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  runtime::ManualClock& inner_;
  runtime::Runtime& rt_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  mutable bool held_ = false;
  bool open_ = false;
};


class UpdatesTest : public TrackingTest {
 protected:
  UpdatesTest() {
    appimage = dir / "apps" / "Tessmerel.AppImage";
    std::filesystem::create_directories(appimage.parent_path());
    std::ofstream(appimage, std::ios::binary) << "the running build";
    ::chmod(appimage.c_str(), 0755);
    // The running program as /proc/self/exe shows it: the file that was started, which an
    // install replaces by another at the same path.
    running = dir / "running";
    std::filesystem::create_hard_link(appimage, running);
    config = std::make_shared<updates::UpdatesConfig>();
    config->self_exe = running;
    config->clock = &clock;
    config->spawn = [this](runtime::Task<void> t) { rt.spawn(std::move(t)); };
    config->env = [this](std::string_view name) -> std::optional<std::string> {
      auto it = environment.find(std::string(name));
      return it == environment.end() ? std::nullopt : std::optional<std::string>(it->second);
    };
    config->pubkey = [this](ShellState&) { return pubkey; };
    config->updater.tls.extra_ca_file = FeedServer::ca_file();
    config->updater.cache_dir = dir / "cache" / "updates";
    config->updater.arch = "x86_64";
    environment = {{"APPIMAGE", appimage.string()}, {"TESSMEREL_RELEASES_URL", server.base() + "/feed/"}};
    state->services.show_notice = [this](StatePtr, Notice n) {
      std::lock_guard lock(notices_mutex);
      // Showing the notice already held changes nothing.
      if (notices.empty() || notices.back() != n.title) notices.push_back(n.title);
      lock_shell_state(*state)->current_notice = n;
    };
    state->services.clear_notice = [this](StatePtr) { lock_shell_state(*state)->current_notice.reset(); };
    app.services().process = platform::make_process([](int) {}, {"tessmerel-desktop"});
  }
  // The workers stop first; then the transfer threads the tasks leave behind end, while the
  // clock, the feed and the captures of `config` are all still here, and while the runtime's
  // context still exists: a thread that has just woken its task is still inside its post to
  // that context when the task may already have ended the test.
  ~UpdatesTest() override {
    runtime_->shutdown();
    EXPECT_TRUE(updates::end_transfers(std::chrono::seconds(20)));
    runtime_.reset();
  }

  void publish(const std::string& version, const std::string& bytes, const std::string& signed_version,
               const std::string& channel = "stable") {
    server.set("/b", {.body = bytes});
    server.set("/feed/desktop/" + channel + "/latest.json",
               {.body = manifest_json(version, "linux-x86_64-appimage", server.url("/b"),
                                      signer.sign(bytes, {true, "timestamp:1\tversion:" + signed_version, "t"}))});
  }
  AppUpdateStatus check(UpdateCheckMode mode) { return run(updates::check_updates(state, config, mode), 60s); }
  std::vector<std::string> notice_titles() {
    std::lock_guard lock(notices_mutex);
    return notices;
  }
  std::size_t feed_requests() {
    std::size_t n = 0;
    for (auto& r : server.requests()) n += r.starts_with("/feed/");
    return n;
  }

  FeedServer server;
  TestSigner signer;
  std::optional<std::string> pubkey = signer.public_key_config();
  std::map<std::string, std::string> environment;
  std::filesystem::path appimage;
  std::filesystem::path running;
  std::shared_ptr<updates::UpdatesConfig> config;
  std::mutex notices_mutex;
  std::vector<std::string> notices;
};

TEST_F(UpdatesTest, AUserCheckDownloadsVerifiesAndTheRestartInstallsIt) {
  const std::string build = "the new build " + std::string(200000, 'n');
  publish("0.5.0", build, "0.5.0");
  EXPECT_EQ(check(UpdateCheckMode::UserCheck), (S{S::Ready{"0.5.0"}}));
  EXPECT_EQ(notice_titles(), (std::vector<std::string>{"Checking for updates…", "Downloading update", "Restart to update"}));
  std::filesystem::path held;
  {
    auto core = lock_shell_state(*state);
    ASSERT_TRUE(core->downloaded_update);
    held = core->downloaded_update->file;
    EXPECT_FALSE(core->update_check_running);
    EXPECT_FALSE(core->update_check_permit_taken);
  }
  EXPECT_EQ(read_whole(held), build);
  EXPECT_EQ(read_whole(appimage), "the running build");

  EXPECT_TRUE(updates::install_update_and_restart(state, *config));
  EXPECT_EQ(read_whole(appimage), build);
  struct stat st {};
  ::stat(appimage.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_EQ(app.process().restart_target(), appimage.string());
  EXPECT_FALSE(std::filesystem::exists(held));
  EXPECT_EQ(files_in(appimage.parent_path()).size(), 1u);
  // Nothing is held any more: a second request does nothing.
  EXPECT_FALSE(updates::install_update_and_restart(state, *config));
}

TEST_F(UpdatesTest, RefusedBuildsFailTheDownloadAndLeaveTheFileAlone) {
  const std::string build = "signed bytes";
  struct Case {
    const char* name;
    std::string served;
    std::string signed_version;
    cli::ErrorCategory code;
  };
  const std::vector<Case> cases = {
      {"changed byte", "signed bytez", "0.5.0", cli::ErrorCategory::Rejected},
      {"signed for another version", build, "0.9.9", cli::ErrorCategory::Rejected},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.set("/b", {.body = c.served});
    server.set("/feed/desktop/stable/latest.json",
               {.body = manifest_json("0.5.0", "linux-x86_64-appimage", server.url("/b"),
                                      signer.sign(build, {true, "version:" + c.signed_version, "t"}))});
    const auto before = queued();
    auto status = check(UpdateCheckMode::UserCheck);
    auto* failed = std::get_if<S::DownloadFailed>(&status.value);
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->version, "0.5.0");
    EXPECT_EQ(read_whole(appimage), "the running build");
    EXPECT_TRUE(files_in(config->updater.cache_dir).empty());
    EXPECT_EQ(queued(), before + 1);
    EXPECT_EQ(queued_records().back()["properties"]["error_code"], cli::error_category_name(c.code));
    auto core = lock_shell_state(*state);
    EXPECT_FALSE(core->downloaded_update);
    ASSERT_TRUE(core->found_update);
    ASSERT_TRUE(core->current_notice);
    EXPECT_EQ(core->current_notice->title, "Update failed");
    EXPECT_EQ(core->current_notice->body, "Tessmerel 0.5.0 couldn’t be downloaded: " + failed->message);
  }
}

TEST_F(UpdatesTest, BuildsThatCannotUpdateThemselvesSaySoWithoutAsking) {
  struct Case {
    const char* name;
    std::optional<std::string> key;
    bool appimage_set;
  };
  for (const auto& c : std::vector<Case>{{"placeholder key", "TODO: release key", true},
                                         {"no key", std::nullopt, true},
                                         {"not an AppImage", signer.public_key_config(), false}}) {
    SCOPED_TRACE(c.name);
    pubkey = c.key;
    if (!c.appimage_set) environment.erase("APPIMAGE");
    notices.clear();
    EXPECT_EQ(check(UpdateCheckMode::UserCheck), (S{S::NotConfigured{}}));
    EXPECT_EQ(notice_titles().back(), "Updates unavailable");
    EXPECT_EQ(feed_requests(), 0u);
  }
  // A short key passes the gate: the feed is asked.
  pubkey = "abc";
  environment["APPIMAGE"] = appimage.string();
  EXPECT_FALSE(std::holds_alternative<S::NotConfigured>(check(UpdateCheckMode::UserCheck).value));
  EXPECT_EQ(feed_requests(), 1u);
}

// An AppImage passes APPIMAGE (and APPDIR) on to every program it starts: started from a
// terminal or launcher packaged as one, we see its file there. That file is never ours to
// replace, whether found by a check or held for the quit.
TEST_F(UpdatesTest, AnotherProgramsAppImageIsNeverReplaced) {
  const auto other = dir / "other" / "Terminal.AppImage";
  std::filesystem::create_directories(other.parent_path() / "mount");
  std::ofstream(other, std::ios::binary) << "another program";
  ::chmod(other.c_str(), 0755);
  publish("0.5.0", "new build", "0.5.0");
  for (const auto& appdir : std::vector<std::optional<std::string>>{std::nullopt, (other.parent_path() / "mount").string()}) {
    SCOPED_TRACE(appdir.value_or("no APPDIR"));
    environment["APPIMAGE"] = other.string();
    if (appdir) environment["APPDIR"] = *appdir;
    notices.clear();
    EXPECT_EQ(check(UpdateCheckMode::UserCheck), (S{S::NotConfigured{}}));
    EXPECT_EQ(notice_titles().back(), "Updates unavailable");
    EXPECT_EQ(feed_requests(), 0u);
  }

  // A build downloaded while APPIMAGE was ours is not installed over another program's file.
  environment = {{"APPIMAGE", appimage.string()}, {"TESSMEREL_RELEASES_URL", server.base() + "/feed/"}};
  ASSERT_EQ(check(UpdateCheckMode::UserCheck), (S{S::Ready{"0.5.0"}}));
  environment["APPIMAGE"] = other.string();
  EXPECT_FALSE(updates::install_update_and_restart(state, *config));
  EXPECT_FALSE(app.process().restart_requested());
  EXPECT_EQ(read_whole(other), "another program");
  EXPECT_EQ(read_whole(appimage), "the running build");
  EXPECT_TRUE(std::holds_alternative<S::DownloadFailed>(updates::app_update_status(*state).value));
}

TEST_F(UpdatesTest, BackgroundChecksWaitForTheirTurn) {
  publish("0.4.2", "same", "0.4.2");
  EXPECT_EQ(check(UpdateCheckMode::Background), (S{S::UpToDate{}}));
  EXPECT_EQ(feed_requests(), 1u);
  const auto stamp = lock_shell_state(*state)->last_update_check;
  clock.advance(899s);
  check(UpdateCheckMode::Background);
  EXPECT_EQ(feed_requests(), 1u);
  EXPECT_EQ(lock_shell_state(*state)->last_update_check, stamp);
  clock.advance(1s);
  check(UpdateCheckMode::Background);
  EXPECT_EQ(feed_requests(), 2u);
  // Nobody asked: nothing was told.
  EXPECT_TRUE(notice_titles().empty());
  // A user asking always gets an answer.
  check(UpdateCheckMode::UserCheck);
  EXPECT_EQ(notice_titles().back(), "No updates available");
}

TEST_F(UpdatesTest, AFoundReleaseWaitsUntilTheUserAsksForIt) {
  Settings s;
  s.auto_download_updates = false;
  make_state(s);
  state->services.show_notice = [this](StatePtr, Notice n) { lock_shell_state(*state)->current_notice = n; };
  publish("0.5.0", "new", "0.5.0");
  EXPECT_EQ(check(UpdateCheckMode::Background), (S{S::Available{"0.5.0"}}));
  // The requested download uses the release found before, without asking the feed again.
  const auto asked = feed_requests();
  EXPECT_EQ(run(updates::run_download_round(state, config, true), 60s), (S{S::Ready{"0.5.0"}}));
  EXPECT_EQ(feed_requests(), asked);
}

TEST_F(UpdatesTest, ADownloadThatStopsReceivingDataFails) {
  config->stall_limit = 120s;
  const std::string build(100000, 's');
  server.set("/b", {.body = build, .pause_after = 100, .pause_seconds = 20});
  server.set("/feed/desktop/stable/latest.json",
             {.body = manifest_json("0.5.0", "linux-x86_64-appimage", server.url("/b"),
                                    signer.sign(build, {true, "version:0.5.0", "t"}))});
  // The task owns what it writes to: it may outlive a failed wait below.
  auto done = std::make_shared<std::optional<AppUpdateStatus>>();
  auto m = std::make_shared<std::mutex>();
  rt.spawn([](StatePtr st, std::shared_ptr<updates::UpdatesConfig> cfg, std::shared_ptr<std::optional<AppUpdateStatus>> out,
              std::shared_ptr<std::mutex> mu) -> runtime::Task<void> {
    auto s = co_await updates::check_updates(st, cfg, UpdateCheckMode::UserCheck);
    std::lock_guard lock(*mu);
    *out = s;
  }(state, config, done, m));
  // The feed timer and the download watchdog both sleep on the manual clock.
  ASSERT_TRUE(clock.wait_for_sleepers(1, 20s));
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!std::holds_alternative<S::Downloading>(updates::app_update_status(*state).value) &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  // The watchdog may start sleeping a little after the status reads Downloading: keep moving
  // the clock past the stall limit until the check answers.
  while (std::chrono::steady_clock::now() < deadline) {
    clock.advance(121s);
    {
      std::lock_guard lock(*m);
      if (*done) break;
    }
    std::this_thread::sleep_for(10ms);
  }
  std::lock_guard lock(*m);
  ASSERT_TRUE(*done);
  EXPECT_EQ(**done, (S{S::DownloadFailed{"0.5.0", "`The download stopped receiving data. Try again.`"}}));
}

// A piece of data that arrives just as the watchdog gives up: its progress step runs after
// the download was marked failed. The failure stands; a late percent does not bring back
// "Downloading", which would answer every later check until a restart.
TEST_F(UpdatesTest, DataArrivingAsTheWatchdogFailsTheDownloadLeavesItFailed) {
  config->stall_limit = 120s;
  const std::string build = "a small build";
  server.set("/b", {.body = build});
  auto gate = std::make_shared<GatedClock>(clock, rt);
  struct OpenAtEnd {
    GatedClock& gate;
    ~OpenAtEnd() { gate.open(); }
  } open_at_end{*gate};
  config->clock = gate.get();
  const ReleaseUpdate release{"0.5.0", server.url("/b"), signer.sign(build, {true, "version:0.5.0", "t"}), std::nullopt,
                              false};
  auto done = std::make_shared<std::atomic<bool>>(false);
  rt.spawn([](StatePtr st, std::shared_ptr<updates::UpdatesConfig> cfg, ReleaseUpdate r,
              std::shared_ptr<GatedClock> keep, std::shared_ptr<std::atomic<bool>> out) -> runtime::Task<void> {
    co_await updates::fetch_app_update(st, cfg, std::move(r), false);
    *out = true;
  }(state, config, release, gate, done));

  // The first piece has arrived and waits before its progress step; the watchdog sleeps.
  ASSERT_TRUE(gate->wait_until_held(20s));
  ASSERT_TRUE(clock.wait_for_sleepers(1, 20s));
  clock.advance(121s);
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!*done && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(*done);
  const S failed{S::DownloadFailed{"0.5.0", "`The download stopped receiving data. Try again.`"}};
  ASSERT_EQ(updates::app_update_status(*state), failed) << debug_text(updates::app_update_status(*state));

  // Now the held piece takes its progress step, and the transfer ends.
  gate->open();
  ASSERT_TRUE(updates::end_transfers(20s));
  EXPECT_EQ(updates::app_update_status(*state), failed) << debug_text(updates::app_update_status(*state));
  auto core = lock_shell_state(*state);
  ASSERT_TRUE(core->current_notice);
  EXPECT_EQ(core->current_notice->title, "Update failed");
  EXPECT_FALSE(core->current_notice->progress);
}

// The test clock, failing when it is read off the runtime's workers: the download's progress
// step on its transfer thread throws there.
class ThrowingClock final : public runtime::Clock {
 public:
  ThrowingClock(runtime::ManualClock& inner, runtime::Runtime& rt) : inner_(inner), rt_(rt) {}
  SteadyTime now() const override {
    if (!rt_.running_in_this_thread()) throw std::runtime_error("the clock failed\noff the workers");
    return inner_.now();
  }
  SystemTime system_now() const override { return inner_.system_now(); }
  runtime::Task<void> sleep_until(SteadyTime when) override { return inner_.sleep_until(when); }

 private:
  runtime::ManualClock& inner_;
  runtime::Runtime& rt_;
};

// An exception on a transfer thread ends neither the process nor the waiting check: the
// download fails with a text of its own, the failure is logged on one line, and the thread
// leaves the book.
TEST_F(UpdatesTest, AnExceptionOnATransferThreadFailsTheDownload) {
  auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(50);
  sink->set_pattern("%v");
  auto& logger = log::target("tessmerel_desktop_lib::shell::updates");
  logger.sinks().push_back(sink);
  ThrowingClock throwing(clock, rt);
  config->clock = &throwing;
  publish("0.5.0", std::string(100000, 'b'), "0.5.0");
  const auto status = check(UpdateCheckMode::UserCheck);
  logger.sinks().pop_back();
  EXPECT_EQ(status, (S{S::DownloadFailed{"0.5.0", "The update download failed unexpectedly."}})) << debug_text(status);
  EXPECT_TRUE(updates::end_transfers(20s));
  EXPECT_TRUE(files_in(config->updater.cache_dir).empty());
  const auto lines = sink->last_formatted();
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       "the update download failed on its thread: the clock failed\\noff the workers\n"),
            1)
      << ::testing::PrintToString(lines);
}

// "Restart now" while agents run in the local service holds the restart: nothing is installed,
// and a restart hold for the downloaded version begins; with no agent running it installs.
TEST_F(UpdatesTest, TheRestartIsHeldWhileAgentsRun) {
  const std::string build = "the new build";
  publish("0.5.0", build, "0.5.0");
  ASSERT_EQ(check(UpdateCheckMode::UserCheck), (S{S::Ready{"0.5.0"}}));
  LogCapture log(log::target("tessmerel_desktop_lib::shell::updates"));
  cli::DesktopAgents running;
  running.running.resize(2);
  std::vector<AgentsHold> begun;
  state->services.query_running_agents = [&](StatePtr) -> runtime::Task<std::optional<cli::DesktopAgents>> {
    co_return running;
  };
  state->services.begin_hold = [&](StatePtr, AgentsHold hold, cli::DesktopAgents) { begun.push_back(hold); };
  run(updates::restart_to_update_task(state, config));
  EXPECT_EQ(begun, (std::vector<AgentsHold>{AgentsHold{AgentsHoldRestart{"0.5.0"}}}));
  EXPECT_EQ(read_whole(appimage), "the running build");
  EXPECT_EQ(app.process().restart_target(), std::nullopt);
  EXPECT_TRUE(lock_shell_state(*state)->downloaded_update.has_value());
  const auto lines = log.lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "info restart into Tessmerel 0.5.0 held: 2 agents run in the local service"),
            lines.end())
      << ::testing::PrintToString(lines);

  // The agents have gone: the same request installs and restarts.
  running.running.clear();
  run(updates::restart_to_update_task(state, config));
  EXPECT_EQ(begun.size(), 1u);
  EXPECT_EQ(read_whole(appimage), build);
  EXPECT_EQ(app.process().restart_target(), appimage.string());
}

// The update notice follows the held status: a dismissed notice stays away for its version and
// stage, a restart hold for the ready version is left in charge, a hold for another version
// ends, a progress notice that outlived its download goes, and the "updated" notice waits
// behind an update notice.
TEST_F(UpdatesTest, TheUpdateNoticeFollowsTheStatusTheDismissalAndTheHold) {
  auto set = [&](S status, std::function<void(ShellCore&)> more = {}) {
    auto core = lock_shell_state(*state);
    core->update_status = std::move(status);
    if (more) more(*core);
  };
  auto held_title = [&]() -> std::string {
    auto core = lock_shell_state(*state);
    return core->current_notice ? core->current_notice->title : std::string("(none)");
  };
  started->take();

  // Dismissed "Update available" for 2.4.0: not shown again for 2.4.0, shown for 2.4.1.
  set(S{S::Available{"2.4.0"}}, [](ShellCore& c) {
    c.current_notice.reset();
    c.dismissed_update_notice = std::make_pair(std::optional<std::string>("2.4.0"), NoticeStage::Available);
  });
  updates::show_update_notice(state);
  EXPECT_EQ(held_title(), "(none)");
  set(S{S::Available{"2.4.1"}});
  updates::show_update_notice(state);
  EXPECT_EQ(held_title(), "Update available");

  // A restart hold waiting to restart into the ready 2.4.0 is in charge: nothing changes.
  Notice waiting = new_notice("Update waiting for 2 agents");
  waiting.stage = NoticeStage::AgentsRunning;
  const AgentsHold hold{AgentsHoldRestart{"2.4.0"}};
  set(S{S::Ready{"2.4.0"}}, [&](ShellCore& c) {
    c.dismissed_update_notice.reset();
    c.current_notice = waiting;
    c.agents_hold = hold;
    c.agents_window_hold = hold;
  });
  updates::show_update_notice(state);
  EXPECT_EQ(held_title(), "Update waiting for 2 agents");
  EXPECT_EQ(lock_shell_state(*state)->agents_hold, hold);
  EXPECT_TRUE(started->take().empty());

  // Ready for 2.4.1 instead: the hold ends, its agents window closes, the ready notice shows.
  set(S{S::Ready{"2.4.1"}});
  updates::show_update_notice(state);
  EXPECT_EQ(held_title(), "Restart to update");
  EXPECT_FALSE(lock_shell_state(*state)->agents_hold.has_value());
  EXPECT_EQ(started->take(), std::vector<std::string>{"close_agents_window"});
  lock_shell_state(*state)->agents_window_hold.reset();  // as the window's close does

  // An "updated" notice asked for while the ready notice is held waits behind it.
  updates::show_updated_notice(state, *config, "1.9.0");
  EXPECT_EQ(held_title(), "Restart to update");
  EXPECT_EQ(lock_shell_state(*state)->pending_updated_version, "1.9.0");

  // The download's progress notice outlived its download: it goes, and the waiting notice is
  // called up; a plain note stays.
  Notice progress = new_notice("Downloading update");
  progress.progress = 40;
  set(S{S::UpToDate{}}, [&](ShellCore& c) { c.current_notice = progress; });
  updates::show_update_notice(state);
  EXPECT_EQ(held_title(), "(none)");
  EXPECT_EQ(started->take(), (std::vector<std::string>{"show_pending_updated_notice"}));
  set(S{S::UpToDate{}}, [&](ShellCore& c) { c.current_notice = new_notice("Checking for updates…"); });
  updates::show_update_notice(state);
  EXPECT_EQ(held_title(), "Checking for updates…");
  EXPECT_TRUE(started->take().empty());
}

// A user's check while an agents hold's notice is up: the checking notice takes its place at
// once, without the hold's notice coming back in between (a log line, and a system notification
// while the user looks elsewhere).
TEST_F(UpdatesTest, AUserCheckTakesTheHoldNoticesPlaceWithoutBringingItBack) {
  install_notice_services(state->services);
  state->services.show_update_notice = [this](StatePtr) { started->add("show_update_notice"); };
  {
    auto core = lock_shell_state(*state);
    core->agents_hold = AgentsHold{AgentsHoldFinish{"1.4.0", "1.3.0"}};
    core->running_agents.resize(2);
  }
  ASSERT_TRUE(show_hold_notice(state));
  LogCapture log(log::target("tessmerel_desktop_lib::shell::notice"));
  publish("0.4.2", "the same build", "0.4.2");
  EXPECT_EQ(check(UpdateCheckMode::UserCheck), (S{S::UpToDate{}}));
  const auto lines = log.lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), "info notice: Checking for updates…. Looking for a newer version of Tessmerel.");
  for (const auto& line : lines) EXPECT_EQ(line.find("Finish updating"), std::string::npos) << line;
  app.run_pending();
}

TEST_F(UpdatesTest, AFailedInstallOffersTheDownloadAgain) {
  publish("0.5.0", "new build", "0.5.0");
  ASSERT_EQ(check(UpdateCheckMode::UserCheck), (S{S::Ready{"0.5.0"}}));
  std::filesystem::remove(appimage);
  std::filesystem::create_directory(appimage);
  const auto before = queued();
  EXPECT_FALSE(updates::install_update_and_restart(state, *config));
  EXPECT_FALSE(app.process().restart_requested());
  EXPECT_TRUE(std::filesystem::is_directory(appimage));
  EXPECT_EQ(queued(), before + 1);
  {
    auto core = lock_shell_state(*state);
    const auto* failed = std::get_if<S::DownloadFailed>(&core->update_status.value);
    ASSERT_TRUE(failed);
    EXPECT_FALSE(core->downloaded_update);
    ASSERT_TRUE(core->found_update);
    EXPECT_EQ(core->found_update->version, "0.5.0");
    // The user is told that the install failed, not the download, nor a check.
    ASSERT_TRUE(core->current_notice);
    EXPECT_EQ(core->current_notice->title, "Update failed");
    EXPECT_EQ(core->current_notice->body, "Tessmerel 0.5.0 couldn’t be installed: " + failed->message);
    ASSERT_TRUE(core->current_notice->link);
    EXPECT_EQ(core->current_notice->link->label, "Try again");
  }
  const auto view = build_updates_view(*state);
  const auto* shown = std::get_if<UpdateStatusView::Failed>(&view.status.value);
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->install_version, "0.5.0");
}

// The tool's half of a check writes its outcome to the log whatever the texts hold: here the
// tool cannot be started from a folder whose name is not UTF-8 (a home folder named in another
// encoding), and the error names that path. The check must still end and give its turn back.
TEST_F(UpdatesTest, TheToolsHalfEndsTheCheckWhateverItsErrorSays) {
  publish("0.4.2", "same", "0.4.2");
  *state->cli_handle.write() = cli::CliHandle{dir / "jos\xe9" / "tessmerel", {}, std::nullopt, std::nullopt};
  LogCapture log(log::target("tessmerel_desktop_lib::shell::updates"));
  AppUpdateStatus status;
  ASSERT_NO_THROW(status = run(updates::check_updates(state, config, UpdateCheckMode::Background), 20s))
      << "the check never ended";
  EXPECT_EQ(status, (S{S::UpToDate{}}));
  EXPECT_FALSE(lock_shell_state(*state)->update_check_permit_taken);
  const auto lines = log.lines();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
    return l.starts_with("info CLI update check: Failed(\"Could not run " + (dir / "jos\xef\xbf\xbd").string());
  })) << ::testing::PrintToString(lines);
}

TEST(UpdatesHelpers, FeedAddressesAndTheirWarnings) {
  updates::UpdatesConfig config;
  std::optional<std::string> value;
  config.env = [&](std::string_view) { return value; };
  struct Case {
    std::optional<std::string> env;
    bool canary;
    std::string address;
  };
  for (const auto& c : std::vector<Case>{
           {std::nullopt, false, "https://releases.tessmerel.dev/desktop/stable/latest.json"},
           {"   ", false, "https://releases.tessmerel.dev/desktop/stable/latest.json"},
           {"https://mirror.example/a/b//", true, "https://mirror.example/a/b/desktop/canary/latest.json"},
           {"http://LOCALHOST:8080", false, "http://LOCALHOST:8080/desktop/stable/latest.json"},
           {"http://[::1]:9/", false, "http://[::1]:9/desktop/stable/latest.json"},
           {"http://mirror.example", false, "https://releases.tessmerel.dev/desktop/stable/latest.json"},
           {"ftp://127.0.0.1", false, "https://releases.tessmerel.dev/desktop/stable/latest.json"},
           {"not a url", false, "https://releases.tessmerel.dev/desktop/stable/latest.json"}}) {
    value = c.env;
    EXPECT_EQ(updates::feed_address(config, c.canary), c.address) << c.env.value_or("unset");
  }
}

TEST(UpdatesHelpers, DueTestCutMessagesAndNotesAddresses) {
  const WallTime t{std::chrono::hours(1000)};
  EXPECT_TRUE(updates::is_check_due(std::nullopt, t));
  EXPECT_TRUE(updates::is_check_due(t, t + 900s));
  EXPECT_FALSE(updates::is_check_due(t, t + 900s - std::chrono::nanoseconds(100)));
  EXPECT_TRUE(updates::is_check_due(t, t - 3600s));

  EXPECT_EQ(updates::cut_message(std::string(600, 'x')), std::string(600, 'x'));
  EXPECT_EQ(updates::cut_message("  \u00a0" + std::string(1000, 'y')), std::string(600, 'y') + "…");
  EXPECT_EQ(updates::cut_message(std::string(601, 'x')), std::string(600, 'x') + "…");
  std::string wide;
  for (int i = 0; i < 601; ++i) wide += "é";
  EXPECT_EQ(updates::cut_message(wide), wide.substr(0, 1200) + "…");

  EXPECT_EQ(updates::usable_notes_url(std::string("https://tessmerel.dev/notes")), "https://tessmerel.dev/notes");
  EXPECT_EQ(updates::usable_notes_url(std::string("http://example.com/n")), "http://example.com/n");
  for (const std::string& bad :
       std::vector<std::string>{"file:///etc/passwd", "javascript:alert(1)", "/relative", "mailto:a@b.c"})
    EXPECT_EQ(updates::usable_notes_url(bad), std::nullopt) << bad;
}

TEST(UpdatesHelpers, ARefusedNotesAddressIsLoggedOnOneLine) {
  LogCapture log(log::target("tessmerel_desktop_lib::shell::updates"));
  const std::string forged = "javascript:x\n[2026-12-13][07:54:13][tessmerel_desktop_lib::shell::updates][INFO] "
                             "installed the update\x1b[2K" + std::string(500, 'y');
  EXPECT_EQ(updates::usable_notes_url(forged), std::nullopt);
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].find_first_of("\n\r\x1b"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("javascript:x\\n[2026-12-13]"), std::string::npos) << lines[0];
  EXPECT_LT(lines[0].size(), 300u) << "the address is cut short";
}

}  // namespace
}  // namespace tessmerel::testing
