/*
 * Fills one ShellServices table by handing it to a fixed sequence of installers, then adds the
 * usage-tracking starter itself. The order matters where two installers write the same operation,
 * because the later one replaces the earlier.
 */
#include "app/services.h"

#include "runtime/runtime.h"
#include "shell/accounts/install.h"
#include "shell/agents/agents_window.h"
#include "shell/boot/boot.h"
#include "shell/boot/health_probe.h"
#include "shell/boot/open_folder.h"
#include "shell/connections/install.h"
#include "shell/lifecycle/command_tasks.h"
#include "shell/menus/install.h"
#include "shell/navigation/install.h"
#include "shell/notices/inbox_alerts.h"
#include "shell/notices/notice.h"
#include "shell/usage/tracking.h"

namespace tessmerel::app {

void install_app_services(ShellServices& s, std::shared_ptr<const updates::UpdatesConfig> updates_config) {
  // First: its interim Connection-menu refresh (only the page list) gives way to the menu's.
  connections::install_connection_services(s);
  install_tracking_services(s);
  install_boot_services(s);
  install_command_task_services(s);
  install_open_folder_services(s);
  install_health_services(s);
  // The configuration pointer is given up here, so no later line may use it.
  updates::install_update_services(s, std::move(updates_config));
  install_navigation_services(s);
  install_account_services(s);
  install_menu_services(s);
  install_notice_services(s);
  install_inbox_alert_services(s);
  install_agents_services(s);
  // Spawning lets the caller go on without waiting for the tracking coroutine, whose result is not
  // handed back.
  s.run_usage_tracking = [](StatePtr state) { runtime::spawn(run_usage_tracking(std::move(state))); };
}

}  // namespace tessmerel::app
