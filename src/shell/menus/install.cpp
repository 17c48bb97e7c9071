/*
 * Fills the shell's service table with lambdas over the menu functions. The command item and
 * connection refreshes are spawned as tasks, so their callers neither wait nor get a result; the
 * other three run within the call.
 */
#include "shell/menus/install.h"

#include "runtime/runtime.h"
#include "shell/menus/app_menu.h"
#include "shell/menus/connection_menu.h"
#include "shell/menus/menu_event.h"
#include "shell/menus/menu_tasks.h"

namespace tessmerel {

void install_menu_services(ShellServices& s) {
  s.build_app_menu = [](StatePtr state) { return build_app_menu(state); };
  s.spawn_command_menu_task = [](StatePtr state) { runtime::spawn(refresh_command_menu_item(std::move(state))); };
  s.refresh_connection_menu = [](StatePtr state) { runtime::spawn(refresh_connection_menu(std::move(state))); };
  s.open_logs_folder = [](StatePtr state) { return open_logs_folder(state); };
  s.prepare_small_windows = [](StatePtr state) { prepare_small_windows(state); };
}

}  // namespace tessmerel
