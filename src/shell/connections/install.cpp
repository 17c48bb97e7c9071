/*
 * Fills the connection entries of ShellServices, so that other code can reach these functions
 * without including their headers. Each entry passes its arguments on: some return the task for
 * the caller to await, while the reconnect and the watchdog are spawned and run on their own.
 */
#include "shell/connections/install.h"

#include "runtime/runtime.h"
#include "shell/connections/connect.h"
#include "shell/connections/links.h"
#include "shell/connections/open.h"
#include "shell/connections/page_list.h"
#include "shell/connections/watchdog.h"

namespace tessmerel::connections {

void install_connection_services(ShellServices& s) {
  // Returned and not spawned: remove_connection awaits the switch to "local" before it deletes the
  // connection that was open.
  s.open_connection = [](StatePtr state, std::string id) { return open_connection(std::move(state), std::move(id)); };
  s.reconnect_current = [](StatePtr state) { runtime::spawn(reconnect_current(std::move(state))); };
  s.switch_to_this_machine = [](StatePtr state) { switch_to_this_machine(std::move(state)); };
  s.check_local_service = [](StatePtr state) { return check_local_service(std::move(state)); };
  s.run_service_watchdog = [](StatePtr state) { runtime::spawn(run_service_watchdog(std::move(state))); };
  s.tell_page_connections = [](StatePtr state) { tell_page_connections(std::move(state)); };
  s.refresh_connection_menu = [](StatePtr state) { tell_page_connections(std::move(state)); };
  s.show_distant_workbench = [](StatePtr state, std::optional<std::string> path) {
    show_distant_workbench(std::move(state), std::move(path));
  };
  s.open_connections_settings = [](StatePtr state) { return open_connections_settings(std::move(state)); };
  // Reads the state directly and gives a plain value, so there is nothing to await.
  s.current_connection_id = [](StatePtr state) { return current_connection_id(*state); };
  s.handle_connection_link = [](StatePtr state, ConnectionLink link, LinkSource source) {
    return handle_connection_link(std::move(state), std::move(link), source);
  };
}

}  // namespace tessmerel::connections
