#pragma once
// The application's operations: every service of the shell installed into ShellServices.
#include <memory>

#include "shell/core/services.h"
#include "shell/updates/updates.h"

namespace tessmerel::app {

// Installs every operation of `services` (the setup hook calls it before the state exists);
// the updater works over `updates_config`.
void install_app_services(ShellServices& services, std::shared_ptr<const updates::UpdatesConfig> updates_config);

}  // namespace tessmerel::app
