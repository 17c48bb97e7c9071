// Landing: once the boot is ready, `main` goes to the last connection that is still saved, or
// to This machine's workbench in the organisation last in view.
#include <algorithm>

#include "shell/boot/boot.h"
#include "shell/boot/local_service.h"
#include "shell/core/log_targets.h"
#include "shell/core/state.h"

namespace tessmerel {

runtime::Task<void> land(std::shared_ptr<ShellState> state) {
  {
    const Settings s = snapshot_settings(*state);
    if (s.last_connection) {
      const bool saved = std::any_of(s.connections.begin(), s.connections.end(),
                                     [&](const Connection& c) { return c.id == *s.last_connection; });
      if (saved) {
        log_boot().info("reopening the last connection");
        // The connection service reports every outcome itself (its connection-lost page).
        co_await state->services.open_connection(state, *s.last_connection);
        co_return;
      }
    }
  }
  const std::string path = build_org_path(snapshot_settings(*state).last_context);
  log_boot().info("landing on the workbench ({})", path == "/" ? "This machine" : "an organisation");
  co_await open_this_machine(state, path);
}

}  // namespace tessmerel
