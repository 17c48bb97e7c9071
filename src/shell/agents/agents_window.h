// The agents window: the coding agents that hold an update back, with the user's actions on
// them: stop one, stop all (asked twice), show one in the workbench's agent dock. Its state
// lives in ShellCore beside the hold's.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "cli/records/agents.h"
#include "platform/platform.h"
#include "runtime/task.h"
#include "shell/core/services.h"

namespace tessmerel {

struct WindowFrame;

inline constexpr double kAgentsWidth = 520;

// Inner height for n agents in s spaces: 44 n + 30 s + 268 (312 with none), 30 more with open
// terminals, at most 560.
double agents_window_height(std::size_t agents, std::size_t spaces, std::uint32_t terminals);
// Centred over `main`'s outer frame, never left of or above it.
platform::LogicalPosition agents_window_position(const WindowFrame& main, double height);

// The error line after a stop-all that left agents running.
std::string stop_failure_text(std::size_t count);
// The ids of the running agents whose presence in `ids` equals `present`, in their order.
std::vector<std::string> select_agent_ids(const std::vector<cli::RunningAgent>& running,
                                          const std::vector<std::string>& ids, bool present);
// Whether the local service at that version takes the dock event: every version but one that
// parses, is not 0.0.0, and orders below 1.1.5.
bool dock_event_supported(const std::optional<std::string>& service_version);
// The organisation slug of a workbench path ("/o/{slug}…"), when valid.
std::optional<std::string> org_slug_of_path(std::string_view path);

void open_agents_window(const StatePtr& state);
void close_agents_window(const StatePtr& state);
void refresh_agents_window(const StatePtr& state);
void stop_one_agent(const StatePtr& state, std::string id);
// The page's stop-all: the first call asks for confirmation, the second starts the stop.
void stop_all_agents(const StatePtr& state);
runtime::Task<void> stop_agent_task(StatePtr state, std::string id);
runtime::Task<void> stop_all_agents_task(StatePtr state);
void show_agent_in_dock(const StatePtr& state, std::string id);

// Installs begin_hold, the agents window's operations, boot_agents_check_task and
// announce_app_updated.
void install_agents_services(ShellServices& services);

}  // namespace tessmerel
