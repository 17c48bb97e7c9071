// The application menu: the bar against its golden table, the hook by id and phase, the
// shortcuts, zoom, the settings window, the Help items.
#include "shell/menus/app_menu.h"

#include "menus_fixture.h"
#include "shell/core/log_targets.h"
#include "shell/menus/connection_menu.h"

namespace tessmerel::testing {
namespace {

using Strings = std::vector<std::string>;
using platform::MenuItem;
using platform::MenuItemKind;

// Writes the tree depth first, one line per item and two spaces per level, with a submenu's line
// ahead of its children. Results are appended to `out`, so one list collects the whole bar.
void describe(const std::vector<MenuItem>& items, int depth, Strings& out) {
  for (const auto& i : items) {
    std::string line(static_cast<std::size_t>(depth) * 2, ' ');
    switch (i.kind) {
      case MenuItemKind::Item: line += "item"; break;
      case MenuItemKind::Check: line += "check"; break;
      case MenuItemKind::Separator: line += "separator"; break;
      case MenuItemKind::Submenu: line += "submenu"; break;
      case MenuItemKind::Predefined: line += "standard"; break;
    }
    // Items without an id show none, so in the golden table an id on a line means that the item
    // really carries it.
    if (!i.id.empty()) line += " " + i.id;
    if (i.kind != MenuItemKind::Separator) line += " \"" + i.text + "\"";
    if (!i.accelerator.empty()) line += " " + i.accelerator;
    for (const auto& more : i.more_accelerators) line += " also " + more;
    // Only the exception is written: a line without "disabled" stands for an enabled item. Check
    // items state their mark either way.
    if (!i.enabled) line += " disabled";
    if (i.kind == MenuItemKind::Check) line += i.checked ? " checked" : " unchecked";
    out.push_back(line);
    // Items without children have an empty list here, which ends the recursion.
    describe(i.items, depth + 1, out);
  }
}

// Compares the whole bar as text, so a change in order, id, label, shortcut or enabled state shows
// up as a differing line. Anyone changing the menu has to change this table with it.
TEST(AppMenuBar, MatchesItsGoldenTable) {
  Strings got;
  describe(app_menu_bar({"Tessmerel", "0.4.2", "https://tessmerel.dev", "tessmerel.dev"}), 0, got);
  const Strings golden = {
      "submenu #menu-app \"Tessmerel\"",
      "  standard \"About Tessmerel\"",
      "  separator",
      "  item check-updates \"Check for Updates…\"",
      "  separator",
      "  item #account-0-0 \"Not signed in\" disabled",
      "  item auth \"Sign In…\"",
      "  separator",
      "  item cli-command \"Install ‘tessmerel’ Command…\" disabled",
      "  submenu #menu-connection \"Connection\"",
      "    check connect:local \"This machine\" checked",
      "    separator #connection-separator",
      "    item manage-connections \"Manage Connections…\"",
      "  item settings \"Settings…\" CmdOrCtrl+,",
      "  separator",
      "  standard \"Quit Tessmerel\" Ctrl+Q",
      "submenu \"File\"",
      "  item open-folder \"Open Folder…\" CmdOrCtrl+O",
      "submenu \"Edit\"",
      "  standard \"Undo\" Ctrl+Z",
      "  standard \"Redo\" Ctrl+Shift+Z",
      "  separator",
      "  standard \"Cut\" Ctrl+X",
      "  standard \"Copy\" Ctrl+C",
      "  standard \"Paste\" Ctrl+V",
      "  standard \"Select All\" Ctrl+A",
      "submenu \"View\"",
      "  item space-local \"Workbench\" CmdOrCtrl+1",
      "  separator",
      "  item reload \"Reload\" CmdOrCtrl+R",
      "  separator",
      "  item zoom-reset \"Actual Size\" CmdOrCtrl+0 also CmdOrCtrl+Num0",
      "  item zoom-in \"Zoom In\" CmdOrCtrl+= also CmdOrCtrl+Plus also CmdOrCtrl+NumAdd",
      "  item zoom-out \"Zoom Out\" CmdOrCtrl+- also CmdOrCtrl+NumSub",
      "submenu \"Help\"",
      "  item docs \"Documentation\"",
      "  item whats-new \"What’s New\"",
      "  separator",
      "  item show-logs \"Show Logs\"",
      "  item report-issue \"Report an Issue…\"",
  };
  EXPECT_EQ(got, golden);
  // An empty info must still give a valid menu, and the labels below show that the name is
  // "Tessmerel" in that case too.
  EXPECT_TRUE(platform::validate_menu(app_menu_bar({})));
  // With their access keys, as the toolkit shows them.
  const auto bar = app_menu_bar({});
  EXPECT_EQ(platform::access_key_labels(bar), (Strings{"_Tessmerel", "_File", "_Edit", "_View", "_Help"}));
  // The underscore stands before the access key, which is unique within a menu: "Check for
  // Updates…" has taken C, so "Connection" uses O, and "Sign In…" has S, so "Settings…" uses E.
  // Separators give empty labels, and the disabled items have no access key.
  EXPECT_EQ(platform::access_key_labels(bar[0].items),
            (Strings{"_About Tessmerel", "", "_Check for Updates…", "", "Not signed in", "_Sign In…", "",
                     "Install ‘tessmerel’ Command…", "C_onnection", "S_ettings…", "", "_Quit Tessmerel"}));
  // "Zoom In" takes Z, which leaves O for "Zoom Out".
  EXPECT_EQ(platform::access_key_labels(bar[3].items),
            (Strings{"_Workbench", "", "_Reload", "", "_Actual Size", "_Zoom In", "Zoom _Out"}));
  EXPECT_EQ(platform::access_key_labels(bar[4].items),
            (Strings{"_Documentation", "_What’s New", "", "_Show Logs", "_Report an Issue…"}));
  // This item is not in the bar as first built; it is made separately and inserted once an update
  // is ready.
  const MenuItem restart = restart_to_update_menu_item();
  EXPECT_EQ(restart.id, "restart-to-update");
  EXPECT_EQ(restart.text, "Restart to Update");
  EXPECT_TRUE(restart.enabled);
}

class AppMenuTest : public MenusTest {};

TEST_F(AppMenuTest, TheBarIsSetWithItsAboutInfoAndHandles) {
  // The first item of the first submenu carries the about data. The golden table shows only its
  // label, so the version and website label are checked here.
  const auto about = menus->bar()[0].items[0].about;
  ASSERT_TRUE(about);
  EXPECT_EQ(about->name, "Tessmerel");
  EXPECT_EQ(about->version, "0.4.2");
  EXPECT_EQ(about->website_label, "tessmerel.dev");
  auto handles = state->menu_handles();
  ASSERT_TRUE(handles);
  // The handles list the ids of the account and connection rows in menu order, the same ids that
  // the golden table shows for the initial bar.
  EXPECT_EQ(*handles->account_items.lock(), (Strings{"#account-0-0", "auth"}));
  EXPECT_EQ(*handles->connection_items.lock(), (Strings{"connect:local", "#connection-separator", "manage-connections"}));
  // "Restart to Update" goes right after "Check for Updates…" once an update is ready.
  ASSERT_TRUE(menus->insert(handles->first_submenu, 3, restart_to_update_menu_item()));
  // The insert at index 3 lands here because "About", a separator and "Check for Updates…" hold 0
  // to 2.
  EXPECT_EQ(first_submenu()[3], "Restart to Update");
}

TEST_F(AppMenuTest, TheHookFollowsItsTableWithThePhaseAtTheClick) {
  // `when_booting` is also what a failed boot must give: the loop compares with `when_ready` in
  // the ready phase alone. Update and connection items work in all three phases, while sign-in,
  // sign-out, folder and workbench items do nothing until the shell is ready.
  struct Case {
    const char* id;
    Strings when_ready;
    Strings when_booting;
  } cases[] = {
      {"auth", {"run_sign_in:-:app_menu"}, {}},
      {"sign-out-all", {"run_sign_out:all:app_menu"}, {}},
      {"sign-out:org_acme", {"run_sign_out:org_acme:app_menu"}, {}},
      {"sign-out:", {"run_sign_out:current:app_menu"}, {}},
      {"open-folder", {"open_folder"}, {}},
      {"space-local", {"show_workbench:menu"}, {}},
      {"check-updates", {"check_updates:user"}, {"check_updates:user"}},
      {"restart-to-update", {"spawn_restart_to_update"}, {"spawn_restart_to_update"}},
      {"manage-connections", {"open_connections_settings"}, {"open_connections_settings"}},
      {"unknown-item", {}, {}},
      {"#account-0-0", {}, {}},
      {"sign-outx", {}, {}},
  };
  // The sign-out ids carry their scope after the colon: "sign-out:org_acme" names an organization,
  // and with nothing after the colon the current one is meant. "sign-outx" checks that a shared
  // beginning is not enough to match.
  for (const auto& c : cases) {
    for (ShellPhase p : {ShellPhase::Ready, ShellPhase::Booting, ShellPhase::BootFailed}) {
      SCOPED_TRACE(std::string(c.id) + " in phase " + std::to_string(static_cast<int>(p)));
      // The phase is set right before the click, since the hook must decide by the phase it finds
      // then and not by an earlier one.
      phase(p);
      click(c.id);
      EXPECT_EQ(actions(), p == ShellPhase::Ready ? c.when_ready : c.when_booting);
    }
  }
  // The sign-in from the menu is recorded as a click of its call to action.
  EXPECT_NE(std::find(usage_lines().begin(), usage_lines().end(), R"(cta.clicked {"cta":"sign_in","placement":"app_menu"})"),
            usage_lines().end());
}

TEST_F(AppMenuTest, ZoomStepsStayWithinHalfAndTwiceAndResetIsExactlyOne) {
  std::vector<double> seen;
  // Steps are 0.1, so the tenth click reaches 2.0 and the last two must stay there. That is why
  // the sequence is checked as sorted and not as strictly rising.
  for (int i = 0; i < 12; ++i) {
    click("zoom-in");
    seen.push_back(app.window("main")->zoom);
  }
  EXPECT_DOUBLE_EQ(seen[0], 1.1);
  EXPECT_DOUBLE_EQ(seen.back(), 2.0);
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
  // Fifteen clicks lead from 2.0 down to 0.5; the other five test the lower bound.
  for (int i = 0; i < 20; ++i) click("zoom-out");
  EXPECT_DOUBLE_EQ(app.window("main")->zoom, 0.5);
  EXPECT_DOUBLE_EQ(lock_shell_state(*state)->zoom, 0.5);
  click("zoom-in");
  click("zoom-reset");
  // Compared exactly, unlike the others: repeated steps of 0.1 gather rounding errors, and a reset
  // has to set 1.0 and not step back to it.
  EXPECT_EQ(app.window("main")->zoom, 1.0);
  // Without `main` the factor is still kept.
  ASSERT_TRUE(app.close("main"));
  click("zoom-in");
  click("reload");
  // One step from the reset value gives 1.1 although there is no window to apply it to, and the
  // reload in between must change nothing.
  EXPECT_DOUBLE_EQ(lock_shell_state(*state)->zoom, 1.1);
}

TEST_F(AppMenuTest, ShortcutsReachTheHookLikeClicks) {
  // Sends the ids from the menu bar to the same function and environment that clicks use, so a
  // shortcut takes the real path through the hook.
  menus->set_menu_hook([this](const std::string& id) { on_menu_event(state, id, env); });
  ASSERT_TRUE(menus->attach("main"));
  // The zoom key comes twice on purpose: two steps make 1.2, which shows that each press counts
  // once.
  for (const char* key : {"CmdOrCtrl+=", "CmdOrCtrl+=", "CmdOrCtrl+R", "CmdOrCtrl+1", "CmdOrCtrl+O", "CmdOrCtrl+,"})
    ASSERT_TRUE(menus->press("main", key)) << key;
  // Whatever the presses put off must run before the recorded actions are read.
  run_tasks();
  EXPECT_DOUBLE_EQ(app.window("main")->zoom, 1.2);
  EXPECT_EQ(app.window("main")->reloads, 1);
  // The list is not in the order of the keys: "open_folder" comes first although CmdOrCtrl+1 was
  // pressed before CmdOrCtrl+O.
  EXPECT_EQ(actions(), (Strings{"open_folder", "show_workbench:menu"}));
  EXPECT_TRUE(app.has_window("settings"));
  ASSERT_TRUE(menus->press("main", "CmdOrCtrl+0"));
  EXPECT_EQ(app.window("main")->zoom, 1.0);
}

TEST_F(AppMenuTest, OneSettingsWindowFocusedTheSecondTimeAndKeptOnItsOwnPages) {
  // The place and size of `main` are fixed here because the expected position of the settings
  // window is worked out from them.
  ASSERT_TRUE(app.set_position("main", {100, 50}));
  ASSERT_TRUE(app.set_size("main", {1280, 800}));
  click("settings");
  ASSERT_TRUE(app.has_window("settings"));
  auto* w = app.window("settings");
  EXPECT_EQ(w->options.title, "Settings");
  EXPECT_EQ(w->options.inner_size, (platform::LogicalSize{480, 480}));
  // Never smaller than its page, over `main` and centred on it.
  EXPECT_EQ(w->options.min_inner_size, (platform::LogicalSize{480, 480}));
  EXPECT_EQ(w->options.owner, "main");
  // Centred on `main`: 100 + (1280 - 480) / 2 = 500 across and 50 + (800 - 480) / 2 = 210 down.
  EXPECT_EQ(w->options.position, (platform::LogicalPosition{500, 210}));
  EXPECT_EQ(w->url, "tessmerel-app://shell/index.html#/settings");
  // The focus is taken away by hand and given to `main`, so that finding it on "settings" later
  // can only be the work of the second click.
  app.window("settings")->focused = false;
  ASSERT_TRUE(app.focus("main"));
  click("settings");
  // Two labels, `main` and "settings": the second click reused the window and did not create
  // another.
  EXPECT_EQ(app.window_labels().size(), 2u);
  EXPECT_TRUE(app.window("settings")->focused);

  Strings asked;
  // Stands in for the real handler: it notes the address and answers false, and the request below
  // must then be refused. Capturing `asked` by reference is fine, as the request is made within
  // this test.
  state->services.on_settings_link = [&](StatePtr, const platform::NavigationRequest& r) {
    asked.push_back(r.url);
    return false;
  };
  EXPECT_FALSE(app.request_navigation("settings", {"https://example.com/", true, true}));
  EXPECT_EQ(asked, (Strings{"https://example.com/"}));
}

TEST_F(AppMenuTest, HelpItemsOpenOnlyWebAddressesAndRecordTheirLinks) {
  click("docs");
  click("whats-new");
  // The changelog click above ran without a release address and fell back to the general page.
  // From here the state names a page, first a web address that is used and then a file address
  // that must not be opened.
  lock_shell_state(*state)->notes_url = "https://tessmerel.dev/releases/1.3";
  click("whats-new");
  lock_shell_state(*state)->notes_url = "file:///etc/passwd";
  click("whats-new");
  click("report-issue");  // no workbench on show
  // Five clicks, four addresses: the one with the file address opened nothing, not even the
  // general changelog.
  EXPECT_EQ(opener->opened(), (Strings{"https://tessmerel.dev/docs", "https://tessmerel.dev/changelog",
                                       "https://tessmerel.dev/releases/1.3", std::string(kSourceHostingPage)}));
  // The changelog is recorded three times, since the click counts even when its address is
  // refused.
  EXPECT_EQ(usage_lines(), (Strings{R"(link.opened {"link":"docs"})", R"(link.opened {"link":"changelog"})",
                                    R"(link.opened {"link":"changelog"})", R"(link.opened {"link":"changelog"})",
                                    R"(link.opened {"link":"github"})"}));

  // With a workbench on show, the report goes to its page only.
  workbench = OriginClass::LocalWorkbench;
  click("report-issue");
  EXPECT_EQ(opener->opened().size(), 4u);
  EXPECT_EQ(app.window("main")->scripts.back(), "window.dispatchEvent(new CustomEvent('tessmerel:report-problem'))");
  EXPECT_EQ(usage_lines().size(), 5u);
}

// An opener whose system has no program for folders: what GLib answers then.
class NoFolderProgram final : public platform::Opener {
 public:
  // Web addresses still open, so this opener fails for folders alone.
  platform::Status open_url(std::string_view) override { return platform::ok(); }
  // The error holds a file address and the system's own wording, the two things the dialog must
  // keep out, so a message passed on unchanged would fail the test.
  platform::Status open_folder(const std::filesystem::path& folder) override {
    return platform::fail("The system could not open file://" + folder.string() +
                          ": Failed to find default application for content type ‘inode/directory’.");
  }
};

// "Show Logs" opens the tool's logs folder; when it cannot, its dialog (titled "Show Logs") says
// the problem as its main line and the folder, as a path, below it: never the title again, a
// file:// address or the system's own words.
TEST_F(AppMenuTest, ShowLogsOpensTheToolsLogsFolderOrSaysTheProblemAndTheFolder) {
  // Nobody is there to answer the message boxes, so they are set to close by themselves.
  dialogs->auto_close_messages(true);
  std::filesystem::create_directories(dir / "logs");
  struct Case {
    const char* name;
    std::optional<std::string> logs;  // the hello's logs path (none: no hello yet)
    bool folder_program;              // the system has a program that opens folders
    std::string problem;              // "" when the folder opens
    std::string detail;
  };
  const std::string missing = (dir / "no such folder").string();
  const std::string logs = (dir / "logs").string();
  // The order matters: a hello stays in the state once a case has set it, so the case without one
  // has to come first. The relative path "logs" is refused even though a folder of that name
  // exists in the test directory, because it is not looked up there.
  const std::vector<Case> cases = {
      {"no hello yet", std::nullopt, true, "Tessmerel doesn’t know where the logs are yet.", ""},
      {"a folder that is not there", missing, true, "Couldn’t open the logs folder: there is no such folder.", missing},
      {"a relative path", "logs", true, "Couldn’t open the logs folder: there is no such folder.", "logs"},
      {"no program for folders", logs, false,
       "Couldn’t open the logs folder: no program on this computer could open it.", logs},
      {"the folder opens", logs, true, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.logs) {
      cli::DesktopHello hello;
      hello.paths.logs = *c.logs;
      lock_shell_state(*state)->hello = hello;
    }
    // The opener is chosen anew for each case, so the failing one does not carry over into the
    // case where the folder opens.
    if (c.folder_program)
      app.services().opener = opener;
    else
      app.services().opener = std::make_shared<NoFolderProgram>();
    // Dialogs and opened addresses pile up over the cases, so each case compares with the counts
    // taken just before its click.
    const std::size_t shown = dialogs->shown().size();
    const std::size_t opened = opener->opened().size();
    click("show-logs");
    if (c.problem.empty()) {
      EXPECT_EQ(dialogs->shown().size(), shown);
      ASSERT_EQ(opener->opened().size(), opened + 1);
      // The address is built from the canonical path, with links resolved, so the test also holds
      // where the temporary directory is reached through a symbolic link.
      EXPECT_EQ(opener->opened().back(), "file://" + std::filesystem::canonical(logs).string());
      continue;
    }
    ASSERT_EQ(dialogs->shown().size(), shown + 1);
    const auto& d = dialogs->shown().back();
    EXPECT_EQ(d.title, "Show Logs");
    EXPECT_EQ(d.text, c.problem);
    EXPECT_EQ(d.detail, std::optional<std::string>(c.detail));
    EXPECT_EQ(d.parent, std::optional<std::string>("main"));
    // Nothing new reached the recording opener: a folder that is not there is noticed before
    // anything is asked to open it.
    EXPECT_EQ(opener->opened().size(), opened);
  }
  app.services().opener = opener;
}

}  // namespace
}  // namespace tessmerel::testing
