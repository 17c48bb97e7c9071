// The log targets of the shell, by the module path they stand for.
#pragma once

#include <spdlog/logger.h>

#include "platform/services/log.h"

namespace tessmerel {

// Each function asks log::target for its logger on every call and keeps nothing itself; callers
// get a reference to log through, not an object to own. The strings place commands, telemetry and
// menu directly under the library's name, beside shell rather than under it.
inline spdlog::logger& log_shell() { return log::target("tessmerel_desktop_lib::shell"); }
inline spdlog::logger& log_boot() { return log::target("tessmerel_desktop_lib::shell::boot"); }
inline spdlog::logger& log_tracking() { return log::target("tessmerel_desktop_lib::shell::tracking"); }
inline spdlog::logger& log_commands() { return log::target("tessmerel_desktop_lib::commands"); }
inline spdlog::logger& log_telemetry() { return log::target("tessmerel_desktop_lib::telemetry"); }
inline spdlog::logger& log_auth() { return log::target("tessmerel_desktop_lib::shell::auth"); }
inline spdlog::logger& log_menu() { return log::target("tessmerel_desktop_lib::menu"); }
inline spdlog::logger& log_lib() { return log::target("tessmerel_desktop_lib"); }

}  // namespace tessmerel
