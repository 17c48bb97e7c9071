// The application menu: one bar of five submenus built once by the setup hook, and the
// handles of what changes later (the account items, the Connection submenu, the tool-command
// item and "Restart to Update").
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"
#include "platform/services/menus.h"

namespace tessmerel {

struct ShellState;
struct MenuHandles;

// Ids of the submenus that change later (private ids: they never reach the menu hook as
// actions).
inline constexpr std::string_view kAppSubmenuId = "#menu-app";
inline constexpr std::string_view kConnectionSubmenuId = "#menu-connection";
inline constexpr std::string_view kRestartToUpdateId = "restart-to-update";

// The source-hosting page of the project (Report an Issue… when no workbench takes it).
inline constexpr std::string_view kSourceHostingPage = "https://github.com/tessmerel";

// The whole bar as first shown: no sign-ins, This machine current, the command item disabled.
// `about` is what the About item shows.
std::vector<platform::MenuItem> app_menu_bar(platform::AboutInfo about);

// "Restart to Update", made with the menu but placed only once a downloaded update is ready
// (right after "Check for Updates…").
platform::MenuItem restart_to_update_menu_item();

// The handles of the bar of app_menu_bar.
std::shared_ptr<MenuHandles> app_menu_handles();

// Sets the bar in the window layer and keeps the handles in the state. An error fails the
// setup.
platform::Status build_app_menu(const std::shared_ptr<ShellState>& state);

}  // namespace tessmerel
