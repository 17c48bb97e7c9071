#include "shell/lifecycle/setup.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <optional>

#include "config/assets.h"
#include "config/context.h"
#include "platform/headless/headless_app.h"
#include "platform/services/deep_links.h"
#include "shell/core/inert_services.h"

#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

namespace tessmerel {
namespace {

namespace fs = std::filesystem;

struct SetupFixture : ::testing::Test {
  fs::path dir = fs::temp_directory_path() /
                 ("setup-test-" + std::to_string(::getpid()) + "-" +
                  ::testing::UnitTest::GetInstance()->current_test_info()->name());
  std::unique_ptr<platform::headless::HeadlessApp> app;
  std::vector<std::string> started;

  void SetUp() override {
    fs::create_directories(dir);
    static auto context = std::make_shared<const config::AppContext>(
        config::generated_context(config::embedded_asset_table()));
    app = std::make_unique<platform::headless::HeadlessApp>(context);
  }
  void TearDown() override {
    // The running version is saved in the background: its write may still be under way in the
    // folder about to go.
    if (auto state = managed_state()) {
      EXPECT_TRUE(state->current_settings.wait_for_queued_saves(std::chrono::seconds(30)));
    }
    reset_managed_state_for_tests();
    fs::remove_all(dir);
  }

  void write_settings(std::string_view text) { std::ofstream(dir / "settings.json") << text; }

  // Setup over operations that do nothing, but for the start-up tasks (noted in `started`) and
  // what `more` installs.
  std::shared_ptr<ShellState> run_setup(std::vector<std::string> args = {},
                                        std::function<void(ShellServices&)> more = {}) {
    app->services().deep_links = platform::make_deep_links({"tessmerel"}, args);
    SetupOptions options;
    options.config_dir = dir;
    options.install_services = [this, more](ShellServices& s) {
      s = testing::inert_services();
      if (more) more(s);
      s.run_usage_tracking = [this](StatePtr) { started.push_back("tracking"); };
      s.run_boot_task = [this](StatePtr state) {
        started.push_back("boot with " + std::to_string(lock_shell_state(*state)->queued_links.size()) + " links");
      };
    };
    auto st = setup_app(*app, options);
    EXPECT_TRUE(st) << (st ? "" : st.error());
    return managed_state();
  }

  std::vector<std::string> queued_names(ShellState& s) {
    std::vector<std::string> names;
    s.usage->with_state([&](auto& in) {
      for (auto& r : in.queue) names.push_back(r.name);
    });
    return names;
  }
};

TEST_F(SetupFixture, FirstStartRecordsTheInstallWritesTheVersionAndOpensMain) {
  auto state = run_setup();
  ASSERT_TRUE(state);
  EXPECT_EQ(queued_names(*state), std::vector<std::string>{"app.installed"});
  // The save is handed over and counted, so the exit waits for it.
  ASSERT_TRUE(state->current_settings.wait_for_queued_saves(std::chrono::seconds(10)));
  EXPECT_EQ(load_settings(dir / "settings.json").settings.last_app_version, "1.2.4");
  EXPECT_FALSE(lock_shell_state(*state)->previous_app_version);
  EXPECT_TRUE(state->usage->with_state([](auto& in) { return in.first_run; }));

  const auto* main = app->window("main");
  ASSERT_TRUE(main);
  EXPECT_EQ(main->options.url, "tessmerel-app://shell/index.html");
  EXPECT_EQ(main->options.inner_size, (platform::LogicalSize{1280, 800}));
  EXPECT_EQ(main->options.min_inner_size, (platform::LogicalSize{960, 640}));
  ASSERT_TRUE(main->options.user_agent);
  EXPECT_TRUE(main->options.user_agent->ends_with(
      " TessmerelUpdates/1 TessmerelConnections/1 TessmerelDesktop/1.2.4 (protocol 1)"));
  EXPECT_EQ(started, (std::vector<std::string>{"tracking", "boot with 0 links"}));
}

TEST_F(SetupFixture, VersionChangesAcrossStarts) {
  // The previous version is kept (for the "updated" notice) only when this version is higher.
  struct Case { const char* last; bool installed_event; std::optional<std::string> previous_kept; };
  const Case cases[] = {
      {"1.2.3", true, "1.2.3"},         // update
      {"1.2.4", false, std::nullopt},   // the same version again: nothing was updated
      {"1.3.0", false, std::nullopt},   // downgrade: rewritten, no event
      {"garbage", false, std::nullopt},
  };
  for (const auto& c : cases) {
    write_settings(std::string(R"({"lastAppVersion":")") + c.last + R"(","firstRunDone":true})");
    auto state = run_setup();
    auto names = queued_names(*state);
    EXPECT_EQ(!names.empty() && names[0] == "update.installed", c.installed_event) << c.last;
    if (c.installed_event) {
      state->usage->with_state([&](auto& in) {
        EXPECT_EQ(in.queue.front().properties, (nlohmann::json{{"component", "app"}, {"from", c.last}, {"to", "1.2.4"}})) << c.last;
      });
    }
    EXPECT_EQ(lock_shell_state(*state)->previous_app_version, c.previous_kept) << c.last;
    ASSERT_TRUE(state->current_settings.wait_for_queued_saves(std::chrono::seconds(10))) << c.last;
    EXPECT_EQ(load_settings(dir / "settings.json").settings.last_app_version, "1.2.4") << c.last;
    reset_managed_state_for_tests();
    for (auto& label : app->window_labels()) (void)app->close(label);
  }
}

// `main`'s web view asks the services' hooks, with its label: the navigation policy's answer is
// the window's, new-window requests and page loads reach theirs.
TEST_F(SetupFixture, MainsWebViewHooksGoToTheServices) {
  std::vector<std::string> seen;
  bool allow = false;
  auto state = run_setup({}, [&](ShellServices& s) {
    s.on_navigation = [&](StatePtr st, std::string_view label, const platform::NavigationRequest& request) {
      EXPECT_EQ(st, managed_state());
      seen.push_back(std::string(label) + " navigates to " + request.url + (request.main_frame ? "" : " (frame)"));
      return allow;
    };
    s.on_new_window = [&](StatePtr, std::string_view label, const platform::NewWindowRequest& request) {
      seen.push_back(std::string(label) + " asks for a window at " + request.url);
    };
    s.on_page_load = [&](StatePtr, std::string_view label, platform::PageLoadEvent event, const std::string& url) {
      if (event == platform::PageLoadEvent::Committed) seen.push_back(std::string(label) + " committed " + url);
    };
  });
  ASSERT_TRUE(state);
  const auto* main = app->window("main");
  ASSERT_TRUE(main);
  const auto& hooks = main->options;
  ASSERT_TRUE(hooks.on_navigation && hooks.on_new_window && hooks.on_page_load);

  EXPECT_FALSE(hooks.on_navigation(*app, "main", {"https://elsewhere.test/page", true, true}));
  allow = true;
  EXPECT_TRUE(hooks.on_navigation(*app, "main", {"https://elsewhere.test/frame", false, false}));
  hooks.on_new_window(*app, "main", {"https://elsewhere.test/new", true});
  hooks.on_page_load(*app, "main", platform::PageLoadEvent::Committed, "tessmerel-app://shell/index.html#/welcome");
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "main committed tessmerel-app://shell/index.html",  // the window's first page
                      "main navigates to https://elsewhere.test/page",
                      "main navigates to https://elsewhere.test/frame (frame)",
                      "main asks for a window at https://elsewhere.test/new",
                      "main committed tessmerel-app://shell/index.html#/welcome",
                  }));
}

TEST_F(SetupFixture, SameVersionSavesNothing) {
  write_settings(R"({"lastAppVersion":"1.2.4","firstRunDone":true,"stopServiceOnQuit":true})");
  const auto before = fs::last_write_time(dir / "settings.json");
  auto state = run_setup();
  EXPECT_EQ(fs::last_write_time(dir / "settings.json"), before);
  EXPECT_TRUE(queued_names(*state).empty());
  EXPECT_TRUE(snapshot_settings(*state).stop_service_on_quit);
}

// A settings file that cannot be written (here its temporary file's name is taken by a
// folder): the start's save of the running version only warns and the program runs on with the
// settings read, while a change the user makes afterwards that cannot be saved is an error.
TEST_F(SetupFixture, AFailedVersionSaveWarnsAndALaterFailedChangeIsAnError) {
  auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(16);
  const char* target = "tessmerel_desktop_lib::shell";
  auto previous = spdlog::get(target);
  spdlog::drop(target);
  auto logger = std::make_shared<spdlog::logger>(target, sink);
  logger->set_pattern("%l|%v");
  spdlog::register_logger(logger);
  struct Restore {
    const char* target;
    std::shared_ptr<spdlog::logger> previous;
    ~Restore() {
      spdlog::drop(target);
      if (previous) spdlog::register_logger(previous);
    }
  } restore{target, previous};

  write_settings(R"({"lastAppVersion":"1.2.3","stopServiceOnQuit":true})");
  fs::create_directories(dir / "settings.json.tmp");
  auto state = run_setup();
  ASSERT_TRUE(state);
  ASSERT_TRUE(state->current_settings.wait_for_queued_saves(std::chrono::seconds(30)));
  const std::string saving = "could not save " + (dir / "settings.json").string() + ": ";
  auto lines = sink->last_formatted();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("warning|" + saving, 0), 0u) << lines[0];
  EXPECT_EQ(snapshot_settings(*state).last_app_version, "1.2.4");
  EXPECT_TRUE(snapshot_settings(*state).stop_service_on_quit);

  EXPECT_TRUE(edit_settings(*state, [](Settings& s) { s.os_notifications = false; }));
  lines = sink->last_formatted();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1].rfind("error|" + saving, 0), 0u) << lines[1];
  EXPECT_FALSE(snapshot_settings(*state).os_notifications);
}

// The version's save flushes to disk, which can hang (a network home folder that stopped
// answering): the setup, and with it the first window, does not wait for it. Here the
// temporary file is a pipe nobody reads, so its opening for writing blocks until the test
// opens the other end.
TEST_F(SetupFixture, TheVersionsSaveDoesNotHoldTheSetup) {
  const fs::path temp = dir / "settings.json.tmp";
  ASSERT_EQ(::mkfifo(temp.c_str(), 0600), 0);
  auto setup = std::async(std::launch::async, [this] { return run_setup(); });
  const bool returned = setup.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  // Release the writer either way, reading what it wrote.
  const int reader = ::open(temp.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  EXPECT_TRUE(returned) << "the setup waited for the settings file's write";
  auto state = setup.get();
  ASSERT_TRUE(state);
  EXPECT_EQ(snapshot_settings(*state).last_app_version, "1.2.4");
  EXPECT_TRUE(app->window("main"));
  // A pipe cannot be flushed to disk: that save fails, is logged, and leaves no settings file.
  char buffer[4096];
  for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
       !state->current_settings.wait_for_queued_saves(std::chrono::milliseconds(10)) &&
       std::chrono::steady_clock::now() < deadline;)
    while (::read(reader, buffer, sizeof buffer) > 0) {
    }
  ::close(reader);
  EXPECT_TRUE(state->current_settings.wait_for_queued_saves(std::chrono::seconds(0)));
  EXPECT_FALSE(fs::exists(dir / "settings.json"));
}

TEST_F(SetupFixture, LaunchLinksWaitForTheBoot) {
  auto state = run_setup({"--flag", "tessmerel://local", "https://example.test/"});
  auto core = lock_shell_state(*state);
  ASSERT_EQ(core->queued_links.size(), 1u);
  EXPECT_EQ(core->queued_links[0].link, DeepLink{LocalLink{}});
  EXPECT_EQ(core->queued_links[0].source, LinkSource::Replayed);
  EXPECT_EQ(started.back(), "boot with 1 links");
}

}  // namespace
}  // namespace tessmerel
