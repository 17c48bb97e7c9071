// Puts the menu operations into the shell's services.
#pragma once

#include "shell/core/services.h"

namespace tessmerel {

// build_app_menu, spawn_command_menu_task, refresh_connection_menu and open_logs_folder, on
// the global runtime.
void install_menu_services(ShellServices& services);

}  // namespace tessmerel
