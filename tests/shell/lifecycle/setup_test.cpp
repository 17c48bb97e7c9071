#include "shell/lifecycle/setup.h"

#include <gtest/gtest.h>

#include <fstream>

#include "config/assets.h"
#include "config/context.h"
#include "platform/headless/headless_app.h"
#include "platform/services/deep_links.h"
#include "shell/pages/page_state_fixture.h"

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
    reset_managed_state_for_tests();
    fs::remove_all(dir);
  }

  void write_settings(std::string_view text) { std::ofstream(dir / "settings.json") << text; }

  std::shared_ptr<ShellState> run_setup(std::vector<std::string> args = {}) {
    app->services().deep_links = platform::make_deep_links({"tessmerel"}, args);
    SetupOptions options;
    options.config_dir = dir;
    options.install_services = [this](ShellServices& s) {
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
  struct Case { const char* last; bool installed_event; const char* previous_kept; };
  const Case cases[] = {
      {"1.2.3", true, "1.2.3"},   // update
      {"1.3.0", false, "1.3.0"},  // downgrade: rewritten, no event
      {"garbage", false, "garbage"},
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
    EXPECT_EQ(load_settings(dir / "settings.json").settings.last_app_version, "1.2.4") << c.last;
    reset_managed_state_for_tests();
    for (auto& label : app->window_labels()) (void)app->close(label);
  }
}

TEST_F(SetupFixture, MainNavigatesThroughTheShellsPolicyWhichLogsWhereItIsNotBuilt) {
  auto state = run_setup();
  state->nav_state.write()->local_origin = parse_url("http://127.0.0.1:4242/");
  testing::LogCapture logs(log_shell());
  const auto go = [&](const std::string& url, bool main_frame = true) {
    return state->services.on_navigation(state, "main", platform::NavigationRequest{url, main_frame, true});
  };
  EXPECT_TRUE(go("tessmerel-app://shell/index.html#welcome"));
  EXPECT_TRUE(go("http://127.0.0.1:4242/o/acme"));
  EXPECT_TRUE(go("about:blank"));
  EXPECT_TRUE(go("https://elsewhere.test/frame", false));
  EXPECT_TRUE(logs.lines().empty());
  EXPECT_TRUE(go("https://elsewhere.test/page?token=secret"));
  EXPECT_EQ(logs.lines(),
            std::vector<std::string>{"warning the navigation policy is not built yet; let main go to https://elsewhere.test"});
}

TEST_F(SetupFixture, SameVersionSavesNothing) {
  write_settings(R"({"lastAppVersion":"1.2.4","firstRunDone":true,"stopServiceOnQuit":true})");
  const auto before = fs::last_write_time(dir / "settings.json");
  auto state = run_setup();
  EXPECT_EQ(fs::last_write_time(dir / "settings.json"), before);
  EXPECT_TRUE(queued_names(*state).empty());
  EXPECT_TRUE(snapshot_settings(*state).stop_service_on_quit);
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
