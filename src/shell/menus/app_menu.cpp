/*
 * Describes the menu bar as plain MenuItem values, hands it to the window layer, and records the
 * ids of the parts that other code changes afterwards. build_app_menu drives this: app_menu_bar
 * makes the description, set_menu_bar takes it, and only then does the state receive what
 * app_menu_handles made. The bar and the handles are built separately and agree because both call
 * the same item builders with the same arguments, so a change to the starting accounts or
 * connections has to be made in both.
 */
#include "shell/menus/app_menu.h"

#include <boost/url/parse.hpp>

#include "config/context.h"
#include "shell/accounts/account_menu.h"
#include "shell/pages/commands.h"
#include "shell/menus/connection_menu.h"
#include "shell/core/state.h"

namespace tessmerel {
namespace {

using platform::MenuItem;
using platform::PredefinedItem;

// The account items of nobody signed in get the serial 0; later ones count up from 1.
constexpr std::uint64_t kFirstAccountSerial = 0;

std::vector<MenuItem> first_submenu(platform::AboutInfo about) {
  MenuItem about_item = MenuItem::standard(PredefinedItem::About, "About Tessmerel");
  about_item.about = std::move(about);
  std::vector<MenuItem> items{std::move(about_item), MenuItem::separator(),
                              MenuItem::item("check-updates", "Check for Updates…"), MenuItem::separator()};
  // The model and the serial must equal those in app_menu_handles, which calls the builder again
  // to learn the ids placed here.
  for (auto& account : account_menu_items(build_account_menu_model({}), kFirstAccountSerial))
    items.push_back(std::move(account));
  items.push_back(MenuItem::separator());
  items.push_back(MenuItem::item("cli-command", "Install ‘tessmerel’ Command…", {}, /*enabled=*/false));
  // app_menu_handles repeats this one entry; with a different one there,
  // rebuild_connection_submenu would ask for the removal of ids that were not placed.
  auto connections = build_connection_menu_items({ConnectionMenuEntry{"local", "This machine", true}});
  items.push_back(MenuItem::submenu(std::string(kConnectionSubmenuId), "Connection", std::move(connections)));
  items.push_back(MenuItem::item("settings", "Settings…", "CmdOrCtrl+,"));
  items.push_back(MenuItem::separator());
  items.push_back(MenuItem::standard(PredefinedItem::Quit, "Quit Tessmerel"));
  return items;
}

// An item that more keys activate as well: the ones browsers and desktop applications take for
// it (the keypad's, the shifted form), not shown beside it.
MenuItem with_more_keys(MenuItem item, std::vector<std::string> keys) {
  item.more_accelerators = std::move(keys);
  return item;
}

// Text that does not parse as an absolute URI, which by that grammar carries no fragment, comes
// back unchanged, so the caller still has something to show.
std::string host_of(std::string_view address) {
  auto url = boost::urls::parse_absolute_uri(address);
  return url ? std::string(url->host()) : std::string(address);
}

}  // namespace

// Clicks come back to on_menu_event as the item's id, compared there as literal text: an id
// changed or added here needs the same text there, or the click does nothing. The predefined Edit
// items are given no id here and have no branch there.
std::vector<MenuItem> app_menu_bar(platform::AboutInfo about) {
  return {
      MenuItem::submenu(std::string(kAppSubmenuId), "Tessmerel", first_submenu(std::move(about))),
      MenuItem::submenu({}, "File", {MenuItem::item("open-folder", "Open Folder…", "CmdOrCtrl+O")}),
      MenuItem::submenu({}, "Edit",
                        {MenuItem::standard(PredefinedItem::Undo), MenuItem::standard(PredefinedItem::Redo),
                         MenuItem::separator(), MenuItem::standard(PredefinedItem::Cut),
                         MenuItem::standard(PredefinedItem::Copy), MenuItem::standard(PredefinedItem::Paste),
                         MenuItem::standard(PredefinedItem::SelectAll)}),
      MenuItem::submenu({}, "View",
                        {MenuItem::item("space-local", "Workbench", "CmdOrCtrl+1"), MenuItem::separator(),
                         MenuItem::item("reload", "Reload", "CmdOrCtrl+R"), MenuItem::separator(),
                         with_more_keys(MenuItem::item("zoom-reset", "Actual Size", "CmdOrCtrl+0"), {"CmdOrCtrl+Num0"}),
                         with_more_keys(MenuItem::item("zoom-in", "Zoom In", "CmdOrCtrl+="),
                                        {"CmdOrCtrl+Plus", "CmdOrCtrl+NumAdd"}),
                         with_more_keys(MenuItem::item("zoom-out", "Zoom Out", "CmdOrCtrl+-"), {"CmdOrCtrl+NumSub"})}),
      MenuItem::submenu({}, "Help",
                        {MenuItem::item("docs", "Documentation"), MenuItem::item("whats-new", "What’s New"),
                         MenuItem::separator(), MenuItem::item("show-logs", "Show Logs"),
                         MenuItem::item("report-issue", "Report an Issue…")}),
  };
}

MenuItem restart_to_update_menu_item() { return MenuItem::item(std::string(kRestartToUpdateId), "Restart to Update"); }

std::shared_ptr<MenuHandles> app_menu_handles() {
  auto handles = std::make_shared<MenuHandles>();
  handles->first_submenu = std::string(kAppSubmenuId);
  handles->cli_command_item = "cli-command";
  handles->restart_to_update_item = std::string(kRestartToUpdateId);
  handles->connection_submenu = std::string(kConnectionSubmenuId);
  {
    // Each list is filled inside its own braces, so its lock is released before the next one is
    // taken and neither is held when the handles are returned.
    auto placed = handles->account_items.lock();
    for (const auto& item : account_menu_items(build_account_menu_model({}), kFirstAccountSerial))
      placed->push_back(item.id);
  }
  {
    auto placed = handles->connection_items.lock();
    for (const auto& item : build_connection_menu_items({ConnectionMenuEntry{"local", "This machine", true}}))
      placed->push_back(item.id);
  }
  return handles;
}

platform::Status build_app_menu(const std::shared_ptr<ShellState>& state) {
  if (!state->app.services().menus) return platform::fail("the menu service is not registered");
  const std::string version = state->app.context().version_text();
  platform::AboutInfo about{"Tessmerel", version, std::string(kProductSite), host_of(kProductSite)};
  // On an error the handles stay unset, and apply_connection_menu, which gives up without handles,
  // leaves the menu alone.
  if (auto st = state->app.menus().set_menu_bar(app_menu_bar(std::move(about))); !st) return st;
  state->set_menu_handles(app_menu_handles());
  return platform::ok();
}

}  // namespace tessmerel
