// The notice of the agents hold: what it says for the hold in force and the agents that run,
// and how it takes the place of the held notice.
#pragma once

#include <optional>

#include "shell/core/services.h"
#include "shell/core/shell_types.h"

namespace tessmerel {

struct ShellCore;

// The hold notice for the state, or none (no hold, or a restart hold with no agent left).
// Under the "shell state" lock.
std::optional<Notice> build_hold_notice(const ShellCore& core);
// Shows the hold notice when there is one; true when it was shown.
bool show_hold_notice(const StatePtr& state);
// Refreshes the hold notice without disturbing other notices: shown when nothing is held,
// replaced only when its title, body, kind or the presence of a link changed.
void show_hold_notices(const StatePtr& state);
// Drops the held notice and closes the notice window.
void clear_notice_and_hide(const StatePtr& state);

}  // namespace tessmerel
