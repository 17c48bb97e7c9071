// Puts the connection services and the local-service watchdog into ShellServices.
#pragma once

#include "shell/core/services.h"

namespace tessmerel::connections {

// Until the Connection submenu is built, refresh_connection_menu only tells the page its
// connections; the menu's own install replaces it afterwards.
void install_connection_services(ShellServices& services);

}  // namespace tessmerel::connections
