/*
 * Checks which commands a page may call, given the command name, the window label and whether the
 * page is local. Most tests ask one shared authority through check() and compare the refusal word
 * for word. The granted set is the application's own commands plus four of the layer's, in four
 * windows, for local pages only. Other tests cover denials, the manifest behind the grants and the
 * helpers that parse and recognise command names.
 */
#include <gtest/gtest.h>

#include <set>

#include "config/permissions.h"

namespace tessmerel::config {
namespace {

// Built on the first call and shared by the tests after that. It is const, so a test that needs
// other rules builds its own authority.
const RuntimeAuthority& authority() {
  static const RuntimeAuthority a = build_runtime_authority();
  return a;
}

// Passes one label for both label arguments of check_command, so a window and a page inside it
// with different labels are not covered here.
std::optional<std::string> check(std::string_view command, std::string_view window, bool local) {
  return check_command(authority(), command, window, window, local);
}

std::string refusal(std::string_view command) { return "Command " + std::string(command) + " not allowed by ACL"; }

// The layer commands that pages are granted. Together with the 29 application commands they make
// the 33 entries counted below, so a new grant has to change both this list and that count.
const std::vector<std::string_view> kLayerCommands = {"plugin:event|listen", "plugin:event|unlisten",
                                                      "plugin:window|start_dragging",
                                                      "plugin:window|internal_toggle_maximize"};

TEST(PagePermissions, CallsAreCheckedByCommandWindowAndOrigin) {
  // `local` is true for the application's own pages and false for another origin, such as the
  // workbench shown in `main`.
  struct Case {
    std::string_view command;
    std::string_view window;
    bool local;
    bool allowed;
  };
  const Case cases[] = {
      // the settings page asks for its state
      {"page_state", "settings", true, true},
      // the local workbench (another origin) shown in main
      {"page_state", "main", false, false},
      // a fifth window loading the application's own page
      {"page_state", "devtools", true, false},
      {"update_settings", "", true, false},
      // labels match exactly
      {"page_state", "Main", true, false},
      {"page_state", "main ", true, false},
      // command names match exactly
      {"Page_State", "main", true, false},
      {"page-state", "main", true, false},
      {"", "main", true, false},
      // the layer's event service offers emit, but no page is granted it
      {"plugin:event|emit", "main", true, false},
      {"plugin:event|emit_to", "settings", true, false},
      // the layer's drag-region commands for the four windows
      {"plugin:window|start_dragging", "notice", true, true},
      {"plugin:window|internal_toggle_maximize", "agents", true, true},
      {"plugin:window|start_dragging", "main", false, false},
      {"plugin:window|close", "main", true, false},
      {"plugin:window|set_title", "main", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " in '" + std::string(c.window) + "' local=" + std::to_string(c.local));
    auto r = check(c.command, c.window, c.local);
    if (c.allowed) {
      // The message is evaluated only when the check fails, and then r holds a value, so *r can be
      // read.
      EXPECT_FALSE(r.has_value()) << *r;
    } else {
      // Must be an ASSERT: the next line reads *r, which needs a value.
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(*r, refusal(c.command));
    }
  }
}

TEST(PagePermissions, EveryGrantedCommandIsAllowedExactlyInTheFourWindowsForLocalPages) {
  std::vector<std::string_view> granted(kAppCommands.begin(), kAppCommands.end());
  granted.insert(granted.end(), kLayerCommands.begin(), kLayerCommands.end());
  for (std::string_view command : granted) {
    for (std::string_view window : {"agents", "main", "notice", "settings"}) {
      SCOPED_TRACE(std::string(command) + " in " + std::string(window));
      EXPECT_EQ(check(command, window, true), std::nullopt);
      EXPECT_EQ(check(command, window, false), refusal(command));
    }
    // Being local is not enough: a label outside the four is refused even for a granted command.
    EXPECT_EQ(check(command, "fifth", true), refusal(command));
  }
  // 29 application commands and 4 layer commands. The loop above would not notice a grant that is
  // in neither list; this count does.
  EXPECT_EQ(authority().allowed_commands.size(), 33u);
  EXPECT_TRUE(authority().denied_commands.empty());
}

TEST(PagePermissions, NoServiceCommandIsGrantedToAnyPage) {
  const std::vector<std::string> services = {
      "plugin:dialog|open",          "plugin:dialog|save",          "plugin:dialog|message",
      "plugin:dialog|ask",           "plugin:dialog|confirm",       "plugin:opener|open_url",
      "plugin:opener|open_path",     "plugin:opener|reveal_item_in_dir",
      "plugin:process|exit",         "plugin:process|restart",      "plugin:notification|notify",
      "plugin:notification|request_permission", "plugin:notification|is_permission_granted",
      "plugin:updater|check",        "plugin:updater|download",     "plugin:updater|install",
      "plugin:updater|download_and_install", "plugin:deep-link|register", "plugin:deep-link|unregister",
      "plugin:deep-link|is_registered", "plugin:deep-link|get_current", "plugin:log|log",
      "plugin:window-state|save_window_state", "plugin:window-state|restore_state",
      "plugin:window-state|filename", "plugin:event|emit", "plugin:event|emit_to"};
  for (const std::string& command : services) {
    for (std::string_view window : {"agents", "main", "notice", "settings"}) {
      // Both origins are tried, so a refusal cannot come from the origin alone. The event entries
      // share their plugin with the granted listen and unlisten, which shows that grants go by
      // command and not by plugin.
      for (bool local : {true, false}) {
        SCOPED_TRACE(command + " in " + std::string(window));
        EXPECT_EQ(check(command, window, local), refusal(command));
      }
    }
  }
}

TEST(PagePermissions, DeniedEntriesWinOverGrants) {
  RuntimeAuthority a = build_runtime_authority();
  // Copies the command's own grant into the denied list, so both entries match the same calls and
  // only their precedence decides.
  a.denied_commands["repair"].push_back(a.allowed_commands.at("repair").front());
  EXPECT_EQ(check_command(a, "repair", "main", "main", true), refusal("repair"));
  // A denial of one command leaves the grants of the others as they were.
  EXPECT_EQ(check_command(a, "retry_boot", "main", "main", true), std::nullopt);
}

TEST(PagePermissions, AppManifestHoldsAnAllowAndADenyPermissionPerCommand) {
  const PermissionManifest& m = authority().manifests.at("__app-acl__");
  EXPECT_FALSE(m.default_set.has_value());
  // Two permissions, allow and deny, for each of the 29 commands: 2 × 29 = 58.
  EXPECT_EQ(m.permissions.size(), 58u);
  // Identifiers use hyphens where the command has underscores: stop_all_agents becomes
  // allow-stop-all-agents. An allow permission leaves its deny list empty, and the other way
  // round.
  const Permission& allow = m.permissions.at("allow-stop-all-agents");
  EXPECT_EQ(allow.identifier, "allow-stop-all-agents");
  EXPECT_EQ(allow.allow, std::vector<std::string>{"stop_all_agents"});
  EXPECT_TRUE(allow.deny.empty());
  const Permission& deny = m.permissions.at("deny-cancel-sign-in");
  EXPECT_EQ(deny.deny, std::vector<std::string>{"cancel_sign_in"});
  EXPECT_TRUE(deny.allow.empty());
  for (std::string_view c : kAppCommands) {
    SCOPED_TRACE(c);
    EXPECT_TRUE(m.permissions.count(permission_name("allow-", c)));
    EXPECT_TRUE(m.permissions.count(permission_name("deny-", c)));
  }
}

TEST(PagePermissions, RefusalTextsAndKnownCommands) {
  EXPECT_EQ(plugin_not_found_message("clipboard"), "plugin clipboard not found");
  EXPECT_EQ(command_not_found_message("format_disk"), "Command format_disk not found");
  // The name is the text between "plugin:" and the bar, hyphens included. Without the bar, or with
  // a capital P, there is no plugin name at all.
  EXPECT_EQ(plugin_of_command("plugin:clipboard-manager|read_text"), "clipboard-manager");
  EXPECT_EQ(plugin_of_command("plugin:event|listen"), "event");
  EXPECT_EQ(plugin_of_command("plugin:|x"), "");
  EXPECT_FALSE(plugin_of_command("plugin:event").has_value());
  EXPECT_FALSE(plugin_of_command("page_state").has_value());
  EXPECT_FALSE(plugin_of_command("Plugin:event|listen").has_value());
  // A set drops duplicates, so a size of 29 also shows that no command is listed twice.
  EXPECT_EQ(std::set<std::string_view>(kAppCommands.begin(), kAppCommands.end()).size(), 29u);
  for (std::string_view c : kAppCommands) EXPECT_TRUE(is_known_app_command(c)) << c;
  // The lookup is exact about case and trailing spaces, and plugin commands are not application
  // commands.
  for (std::string_view c : {"", "plugin:event|listen", "Page_state", "page_state ", "emit"}) {
    EXPECT_FALSE(is_known_app_command(c)) << c;
  }
}

}  // namespace
}  // namespace tessmerel::config
