// The Connection submenu: This machine and every saved connection as check items, the mark on
// the one `main` is on, then "Manage Connections…". Rebuilt whenever the connections or the
// current one change; the menu work runs on the main thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/result.h"
#include "platform/services/menus.h"
#include "runtime/task.h"
#include "settings/settings.h"

namespace tessmerel {

struct ShellState;
struct MenuHandles;

struct ConnectionMenuEntry {
  std::string id;
  std::string label;
  bool checked = false;
  bool operator==(const ConnectionMenuEntry&) const = default;
};

// "local" "This machine" (checked without a current connection), then the saved connections
// in the order of the settings, each checked when its id is the current one; a saved one whose
// id is already listed ("local", or an earlier connection's) is left out.
std::vector<ConnectionMenuEntry> connection_menu_entries(const std::vector<Connection>& saved,
                                                         const std::optional<std::string>& current);
std::vector<ConnectionMenuEntry> build_connection_menu_entries(const std::shared_ptr<ShellState>& state);

// One check item "connect:{id}" per entry, a separator, "manage-connections".
std::vector<platform::MenuItem> build_connection_menu_items(const std::vector<ConnectionMenuEntry>& entries);

// Main thread: removes the remembered items, then appends the new ones, remembering each.
// The first failure stops it (logged "could not update the connection menu: {}").
void rebuild_connection_submenu(platform::Menus& menus, MenuHandles& handles,
                                const std::vector<ConnectionMenuEntry>& entries);

// From a task: hands the entries to the main thread and waits for the rebuild.
runtime::Task<void> apply_connection_menu(std::shared_ptr<ShellState> state, std::vector<ConnectionMenuEntry> entries);

// Rebuilds the submenu (once the menu exists), then tells the page in `main` its connections.
runtime::Task<void> refresh_connection_menu(std::shared_ptr<ShellState> state);

// Stores the connection generation as the newest and wakes every watcher.
void publish_connection_generation(ShellState& state, std::uint64_t generation);

}  // namespace tessmerel
