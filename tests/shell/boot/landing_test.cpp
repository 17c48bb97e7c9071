// Landing: the last connection when it is still saved, else This machine at the organisation
// last in view.
#include "shell/boot/boot_fixture.h"

namespace tessmerel::testing {
namespace {

TEST(Landing, OrganisationPathFromTheLastContext) {
  struct Case {
    std::optional<std::string> context;
    std::string path;
  };
  for (const Case& c : std::vector<Case>{{std::nullopt, "/"},
                                         {"acme", "/o/acme"},
                                         {"Acme_2-x", "/o/Acme_2-x"},
                                         {"9lives", "/o/9lives"},
                                         {std::string(128, 'a'), "/o/" + std::string(128, 'a')},
                                         {std::string(129, 'a'), "/"},
                                         {"", "/"},
                                         {"-acme", "/"},
                                         {"ac.me", "/"},
                                         {"ac me", "/"},
                                         {"acmé", "/"}})
    EXPECT_EQ(build_org_path(c.context), c.path) << c.context.value_or("(none)");
}

TEST_F(BootTest, LandingReopensASavedConnectionOnly) {
  make_state(settled());
  edit_settings(*state, [](Settings& s) {
    s.connections.push_back(Connection{"c1", "Lab", "lab.example", std::nullopt, std::nullopt});
    s.last_connection = "c1";
    s.last_context = "acme";
  });
  drive(land(state));
  EXPECT_EQ(started->take(), (std::vector<std::string>{"open connection:c1"}));
  EXPECT_EQ(app.window("main")->url, "tessmerel-app://shell/index.html");
}

TEST_F(BootTest, LandingOnAStaleConnectionOpensThisMachineAtTheOrganisation) {
  use_dev_tool();
  make_state(settled());
  *state->cli_handle.write() = cli::CliHandle{standin_path(), {}, std::nullopt, std::nullopt};
  edit_settings(*state, [](Settings& s) {
    s.last_connection = "gone";
    s.last_context = "acme";
  });
  LogCapture log(log_boot());
  drive(land(state));
  for (auto& e : started->take()) EXPECT_NE(e.rfind("open connection", 0), 0u) << e;
  EXPECT_EQ(lock_shell_state(*state)->pending_local_url, "/o/acme");
  EXPECT_EQ(lock_shell_state(*state)->main_space, MainSpace::LocalWorkbench);
  const auto lines = log.lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "info landing on the workbench (an organisation)"), lines.end());
}

}  // namespace
}  // namespace tessmerel::testing
