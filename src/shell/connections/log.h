// The log targets of the connections and the local-service watchdog.
#pragma once

#include <spdlog/logger.h>

#include "platform/services/log.h"

namespace tessmerel::connections {

inline spdlog::logger& log_connections() { return log::target("tessmerel_desktop_lib::shell::connections"); }
inline spdlog::logger& log_watchdog() { return log::target("tessmerel_desktop_lib::shell::watchdog"); }

}  // namespace tessmerel::connections
