// Building the page state of a window: `main` draws the stored `main_page`, while the pages of
// the `settings`, `notice` and `agents` windows are derived afresh from the settings, the held
// notice and the agents-window state every time they are built.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "cli/records/agents.h"
#include "shell/core/page_view.h"

namespace tessmerel {

struct ShellState;

// The platform this build reports to its pages.
inline constexpr Platform kBuildPlatform = Platform::Linux;

// The page state for the window `label` (compared byte for byte): "notice", "settings" and
// "agents" are derived; every other label gets a copy of `main_page`. Takes "shell state" and
// "settings" one after the other (nested only inside build_updates_view).
PageState build_page_state(ShellState& state, std::string_view label);

// The JSON text of build_page_state(state, label), appended to `out`. A label that draws
// `main_page` has it written under "shell state" where it is kept, without a copy.
void append_built_page_state(std::string& out, ShellState& state, std::string_view label);

// The update block of the settings page (and of failed starting and repair pages). Takes
// "shell state", then "settings" inside it.
UpdatesView build_updates_view(ShellState& state);

// The running agents grouped by space, in the order of each space's first agent, with every
// group named "Other" moved behind the rest. A row's state is its entry in `stopping`, else
// running.
std::vector<AgentSpace> group_agents_by_space(const std::vector<cli::RunningAgent>& agents,
                                              const std::map<std::string, AgentRowState>& stopping);

}  // namespace tessmerel
