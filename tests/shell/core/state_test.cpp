#include "shell/core/state.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "config/assets.h"
#include "config/context.h"
#include "platform/headless/headless_app.h"

namespace tessmerel {
namespace {

std::unique_ptr<platform::headless::HeadlessApp> make_app() {
  static auto context =
      std::make_shared<const config::AppContext>(config::generated_context(config::embedded_asset_table()));
  return std::make_unique<platform::headless::HeadlessApp>(context);
}

struct StateFixture : ::testing::Test {
  std::filesystem::path dir = std::filesystem::temp_directory_path() /
                              ("state-test-" + std::to_string(::getpid()) + "-" +
                               ::testing::UnitTest::GetInstance()->current_test_info()->name());
  void TearDown() override { std::filesystem::remove_all(dir); }

  std::shared_ptr<ShellState> make(platform::App& app, std::optional<std::string> previous) {
    ShellStateInit init;
    init.settings.last_app_version = "1.2.4";
    init.previous_app_version = std::move(previous);
    init.settings_path = dir / "settings.json";
    init.usage = std::make_shared<UsageRecorder>(false, nullptr);
    return std::make_shared<ShellState>(app, std::move(init));
  }
};

TEST_F(StateFixture, StartsWithTheDocumentedInitialValues) {
  auto app = make_app();
  auto state = make(*app, "1.1.0");
  {
    auto core = lock_shell_state(*state);
    EXPECT_EQ(core->phase, ShellPhase::NotStarted);
    EXPECT_EQ(core->main_space, MainSpace::ShellPage);
    EXPECT_TRUE(std::holds_alternative<BlankView>(core->main_page));
    EXPECT_EQ(core->zoom, 1.0);
    EXPECT_EQ(core->update_status, AppUpdateStatus{});
    EXPECT_EQ(core->previous_app_version, "1.1.0");
  }
  auto cli = get_cli_handle(*state);
  ASSERT_FALSE(cli);
  EXPECT_EQ(cli.error(), "The tessmerel command-line tool is not ready yet.");
  EXPECT_EQ(get_loaded_page_kind(*state), 255);
  EXPECT_FALSE(get_path_env(*state));
  EXPECT_EQ(state->generation_tx.borrow(), 0u);
  auto nav = state->nav_state.read();
  ASSERT_EQ(nav->shell_origins.size(), 1u);
  EXPECT_EQ(nav->shell_origins[0].origin(), "tessmerel-app://shell");
}

TEST_F(StateFixture, AccessorsCopyUnderTheirLocksAndEditsSave) {
  auto app = make_app();
  auto state = make(*app, std::nullopt);
  *state->cli_handle.write() = cli::CliHandle{"/opt/tessmerel", {"--flag"}, std::nullopt, std::nullopt};
  ASSERT_TRUE(get_cli_handle(*state));
  EXPECT_EQ(get_cli_handle(*state)->program, "/opt/tessmerel");
  {
    auto nav = state->nav_state.write();
    nav->page_key = PageKeyKeyed{std::string(32, 'a')};
    nav->page_class = OriginClass::LocalWorkbench;
  }
  EXPECT_EQ(get_loaded_page_kind(*state), 1);

  EXPECT_FALSE(edit_settings(*state, [](Settings& s) { s.stop_service_on_quit = true; }));
  EXPECT_TRUE(snapshot_settings(*state).stop_service_on_quit);
  EXPECT_TRUE(load_settings(dir / "settings.json").settings.stop_service_on_quit);

  // The menu handles are set once; a second set is ignored.
  auto first = std::make_shared<MenuHandles>();
  first->first_submenu = "app";
  state->set_menu_handles(first);
  state->set_menu_handles(std::make_shared<MenuHandles>());
  EXPECT_EQ(state->menu_handles()->first_submenu, "app");
}

}  // namespace
}  // namespace tessmerel
