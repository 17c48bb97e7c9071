// Puts the navigation policy, the web-view hooks, the link dispatcher and the hosted session
// into the shell's services.
#pragma once

#include "shell/core/services.h"

namespace tessmerel {

void install_navigation_services(ShellServices& services);

}  // namespace tessmerel
