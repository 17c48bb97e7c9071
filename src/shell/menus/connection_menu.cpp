/*
 * Turns the saved connections and the current one into check items and swaps them into a submenu
 * that is already placed. Settings become entries, entries become menu items, and the ids of the
 * placed items are kept in the shared MenuHandles, so that the next rebuild knows what to remove.
 * refresh_connection_menu gathers the entries on its own task and leaves the menu change to the
 * main thread.
 */
#include "shell/menus/connection_menu.h"

#include <algorithm>

#include "shell/boot/local_service.h"
#include "shell/core/log_targets.h"
#include "shell/core/state.h"

namespace tessmerel {

// With a and b saved and b current, the result is local unchecked, a unchecked, b checked. A
// current id that matches no saved connection leaves every entry unchecked.
std::vector<ConnectionMenuEntry> connection_menu_entries(const std::vector<Connection>& saved,
                                                         const std::optional<std::string>& current) {
  std::vector<ConnectionMenuEntry> out{{"local", "This machine", !current}};
  for (const auto& c : saved) {
    // An id already listed (a settings file edited by hand) would make the submenu refuse the
    // item and lose the rest; a click could only open the first one anyway.
    auto taken = [&](const ConnectionMenuEntry& e) { return e.id == c.id; };
    if (std::find_if(out.begin(), out.end(), taken) != out.end()) continue;
    out.push_back({c.id, c.label, current && *current == c.id});
  }
  return out;
}

std::vector<ConnectionMenuEntry> build_connection_menu_entries(const std::shared_ptr<ShellState>& state) {
  const Settings settings = snapshot_settings(*state);
  std::optional<std::string> current;
  if (state->services.current_connection_id) current = state->services.current_connection_id(state);
  return connection_menu_entries(settings.connections, current);
}

std::vector<platform::MenuItem> build_connection_menu_items(const std::vector<ConnectionMenuEntry>& entries) {
  std::vector<platform::MenuItem> out;
  for (const auto& e : entries) out.push_back(platform::MenuItem::check("connect:" + e.id, e.label, e.checked));
  platform::MenuItem separator = platform::MenuItem::separator();
  // Items are removed by id, so the separator gets one of its own for the next rebuild to take it
  // away.
  separator.id = "#connection-separator";
  out.push_back(std::move(separator));
  out.push_back(platform::MenuItem::item("manage-connections", "Manage Connections…"));
  return out;
}

void rebuild_connection_submenu(platform::Menus& menus, MenuHandles& handles,
                                const std::vector<ConnectionMenuEntry>& entries) {
  auto placed = handles.connection_items.lock();
  while (!placed->empty()) {
    if (auto st = menus.remove(placed->front()); !st) {
      log_menu().warn("could not update the connection menu: {}", st.error());
      return;
    }
    // An id leaves the list only after its item left the menu, and below it joins only after the
    // append. A rebuild that stops halfway therefore leaves a list the next one can start from.
    placed->erase(placed->begin());
  }
  for (auto& item : build_connection_menu_items(entries)) {
    std::string id = item.id;
    if (auto st = menus.append(handles.connection_submenu, std::move(item)); !st) {
      log_menu().warn("could not update the connection menu: {}", st.error());
      return;
    }
    placed->push_back(std::move(id));
  }
}

runtime::Task<void> apply_connection_menu(std::shared_ptr<ShellState> state, std::vector<ConnectionMenuEntry> entries) {
  auto handles = state->menu_handles();
  if (!handles || !state->app.services().menus) co_return;
  // The closure owns the state and the handles through shared pointers, so both last until the
  // main thread has run it.
  std::function<bool()> work = [state, handles, entries = std::move(entries)]() {
    rebuild_connection_submenu(state->app.menus(), *handles, entries);
    return true;
  };
  co_await on_app_main<bool>(state->app, std::move(work));
}

runtime::Task<void> refresh_connection_menu(std::shared_ptr<ShellState> state) {
  if (state->menu_handles()) co_await apply_connection_menu(state, build_connection_menu_entries(state));
  // Runs even when there is no menu yet, and otherwise after the rebuild was awaited.
  if (state->services.tell_page_connections) state->services.tell_page_connections(state);
}

void publish_connection_generation(ShellState& state, std::uint64_t generation) { state.generation_tx.send(generation); }

}  // namespace tessmerel
