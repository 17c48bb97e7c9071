// The local-service watchdog: every 30 s, is This machine's service still answering? When it
// is not, the tool is asked where its service now is; a service that moved and answers there is
// adopted (and the workbench reloaded on it). From the second miss in a row while `main` shows
// the local workbench, the service-stopped page.
#pragma once

#include "runtime/task.h"
#include "shell/core/state.h"

namespace tessmerel::connections {

runtime::Task<void> check_local_service(StatePtr state);
runtime::Task<void> run_service_watchdog(StatePtr state);

}  // namespace tessmerel::connections
