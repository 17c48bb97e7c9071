// The tool-command item: its text and state from the tool's status, and installing or
// uninstalling the command from the menu.
#include "shell/menus/menu_tasks.h"

#include "menus_fixture.h"
#include "shell/core/log_targets.h"

namespace tessmerel::testing {
namespace {

using nlohmann::json;
using Strings = std::vector<std::string>;

// Builds a whole status answer in which only the path entries vary, one for each flag: {false,
// true} gives an unmanaged /bin/0/tessmerel and a managed /bin/1/tessmerel.
json status_with(std::vector<bool> managed) {
  // Made an array explicitly because a default json value is null, and no flags at all must still
  // give an empty list.
  json on_path = json::array();
  for (std::size_t i = 0; i < managed.size(); ++i)
    on_path.push_back({{"path", "/bin/" + std::to_string(i) + "/tessmerel"}, {"managed", managed[i]}});
  return {{"installed", true}, {"installMethod", "native"}, {"version", "1.4.0"}, {"releaseChannel", "stable"},
          {"home", "/h"},      {"versions", json::array()},  {"onPath", on_path},   {"shadowed", false}};
}

class MenuTasksTest : public MenusTest {
 protected:
  // The environment belongs to the whole process, so a variable set in one test would reach the
  // next ones. Clearing it here also covers a test that failed.
  void TearDown() override { ::unsetenv("TESSMEREL_DESKTOP_CLI"); }
  platform::MenuItem command_item() { return *menus->item("cli-command"); }
  void refresh() { drive(refresh_command_menu_item(state)); }
};

TEST_F(MenuTasksTest, TheItemFollowsTheToolsStatus) {
  struct Case {
    const char* name;
    json step;
    // One managed entry in any place is enough for the uninstall text; an empty list or unmanaged
    // entries alone give the install text.
    std::string text;
    // False where no usable status came back: an answer holding nothing but "installed", or a tool
    // that exits with 1. The text then falls back to the install one.
    bool enabled;
  } cases[] = {
      {"only unmanaged entries", {{"answer", status_with({false, false})}}, kInstallCommandText, true},
      {"nothing on the path", {{"answer", status_with({})}}, kInstallCommandText, true},
      {"a managed entry", {{"answer", status_with({false, true})}}, kUninstallCommandText, true},
      {"an unreadable answer", {{"answer", {{"installed", true}}}}, kInstallCommandText, false},
      {"a failing tool", {{"exit", 1}}, kInstallCommandText, false},
  };
  // One item goes through the cases in order, so the unreadable answer must also undo the
  // uninstall text that the managed entry just before it left.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    scenario({{"self status", c.step}});
    refresh();
    EXPECT_EQ(command_item().text, c.text);
    EXPECT_EQ(command_item().enabled, c.enabled);
  }
}

TEST_F(MenuTasksTest, WithADevelopmentToolTheItemStaysDisabledAndTheToolIsNotAsked) {
  scenario({{"self status", {{"answer", status_with({true})}}}});
  refresh();
  // Starting from the uninstall text makes the change below visible; an item that was never
  // touched could not pass.
  EXPECT_EQ(command_item().text, kUninstallCommandText);
  ::setenv("TESSMEREL_DESKTOP_CLI", standin_path().c_str(), 1);
  // The first refresh did ask the tool, so its recorded call has to go before the check that no
  // call was made.
  std::filesystem::remove(dir / "calls.jsonl");
  refresh();
  EXPECT_EQ(command_item().text, kInstallCommandText);
  EXPECT_FALSE(command_item().enabled);
  EXPECT_TRUE(calls().empty());
}

TEST_F(MenuTasksTest, InstallShowsTheToolsHintOrItsOwnSentence) {
  scenario({{"self status", {{"answer", status_with({})}}},
            {"self install", {{"answer", {{"version", "1.4.0"}, {"current", "/h/current"}, {"installedBy", "desktop"},
                                          {"pathSetup", "auto"}, {"hint", nullptr}}}}}});
  dialogs->auto_close_messages(true);
  // With nothing managed on the path the toggle chooses to install.
  drive(toggle_cli_command(state));
  EXPECT_EQ(calls_of("self install"), (Strings{"self install --path-setup auto --installed-by desktop --json"}));
  ASSERT_EQ(dialogs->shown().size(), 1u);
  EXPECT_EQ(dialogs->shown()[0].title, "The tessmerel command is installed");
  // The answer's hint is null, so the dialog falls back to the app's own sentence.
  EXPECT_EQ(dialogs->shown()[0].text, "Open a new terminal to use tessmerel.");
  // The item is refreshed afterwards.
  pump_until([&] { return calls_of("self status").size() == 2; });

  // A status that fails does not stop the toggle: it still tries to install, and the message in
  // the tool's error has to reach the dialog.
  scenario({{"self status", {{"exit", 1}}}, {"self install", {{"error", {{"code", "EACCES"}, {"message", "No way."}}}}}});
  drive(toggle_cli_command(state));
  ASSERT_EQ(dialogs->shown().size(), 2u);
  EXPECT_EQ(dialogs->shown()[1].title, "Couldn’t install the command");
  EXPECT_NE(dialogs->shown()[1].text.find("No way."), std::string::npos) << dialogs->shown()[1].text;
}

TEST_F(MenuTasksTest, UninstallAsksFirstAndQuitsOnlyWhenTheToolConfirmsIt) {
  // The uninstall steps are an array, used up one for each call: first an answer without "purged",
  // then a complete one. The status stays managed, so every toggle here takes the uninstall way.
  scenario({{"self status", {{"answer", status_with({true})}}},
            {"self uninstall", json::array({json{{"answer", {{"removed", json::array()}}}},
                                            json{{"answer", {{"removed", {"/h/current"}}, {"purged", false}}}}})}});
  dialogs->auto_close_messages(true);
  dialogs->auto_confirm(false);
  drive(toggle_cli_command(state));
  // Declining has to end the toggle before the tool is called, which also leaves both prepared
  // answers for the toggles below.
  EXPECT_TRUE(calls_of("self uninstall").empty());
  ASSERT_EQ(dialogs->shown().size(), 1u);
  EXPECT_EQ(dialogs->shown()[0].title, "Uninstall the tessmerel command");
  EXPECT_EQ(dialogs->shown()[0].text,
            "Remove the tessmerel command from this computer? Tessmerel quits afterwards; your projects, settings and "
            "sign-in stay here.");
  EXPECT_EQ(dialogs->shown()[0].confirm_label, "Uninstall");
  pump_until([&] { return calls_of("self status").size() == 2; });  // declined: refreshed all the same

  // An answer without "purged" is no success, whatever the exit code.
  dialogs->auto_confirm(true);
  drive(toggle_cli_command(state));
  // The list keeps growing: the declined question, the accepted one, then the failure message at
  // index 2.
  ASSERT_EQ(dialogs->shown().size(), 3u);
  EXPECT_EQ(dialogs->shown()[2].title, "Couldn’t uninstall the command");
  EXPECT_NE(dialogs->shown()[2].text.find("purged"), std::string::npos) << dialogs->shown()[2].text;
  EXPECT_FALSE(app.exit_code());

  // This answer says "purged": false and still counts as success: the field has to be there, but
  // need not be true.
  drive(toggle_cli_command(state));
  // The exit code is read only after the app's pending work has run, since the quit is part of it.
  app.run_pending();
  EXPECT_EQ(app.exit_code(), 0);
  // Two accepted toggles made one call each, and the declined one added none.
  EXPECT_EQ(calls_of("self uninstall").size(), 2u);
}

TEST_F(MenuTasksTest, WithoutAToolTheToggleEndsSilently) {
  // Empties the handle before the click; the temporary that write() returns is gone by the end of
  // this statement.
  state->cli_handle.write()->reset();
  click("cli-command");
  EXPECT_TRUE(calls().empty());
  // No error dialog either: a missing tool is not reported to the user here.
  EXPECT_TRUE(dialogs->shown().empty());
}

}  // namespace
}  // namespace tessmerel::testing
