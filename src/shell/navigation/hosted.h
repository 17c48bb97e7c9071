// The hosted workspace in `main`. The application never signs in to it itself: it asks the tool
// for a one-time hand-off link ("desktop web-link"), checks that the link is on the hosted
// origin and loads it in `main`. When the hosted workspace sends `main` to its sign-in page the
// session is handed off once more; a second time in a row means the organisation was signed out
// elsewhere. Also the way back from the hosted workspace or a shell page to the workbench.
//
// The hand-off link is a credential: it goes to `main` only, never to the system browser or
// the log.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "runtime/task.h"
#include "shell/core/usage.h"

namespace tessmerel {

struct ShellState;

enum class RenewAction : std::uint8_t { HandOffAgain = 0, SignedOutElsewhere = 1, ReturnToWorkbench = 2 };

// Opens the hosted workspace of the chosen sign-in at `path` (when it is a hosted path, else
// "/workspace"). `use_current`: prefer the organisation `main` belongs to.
runtime::Task<void> open_on_web(std::shared_ptr<ShellState> state, std::optional<std::string> organization,
                                std::optional<std::string> path, bool use_current);
runtime::Task<void> renew_web_session(std::shared_ptr<ShellState> state, RenewAction action);
// Back to the workbench: the distant one while a connection is open or being opened, else This
// machine at its last path. Records app.space_switched with `via` when `main` changes space.
runtime::Task<void> show_workbench(std::shared_ptr<ShellState> state, std::optional<SpaceSwitchVia> via);
// A distant session is open or a connection is being opened.
bool has_distant_connection(ShellState& state);
// This machine at the organisation's page, then a plain note with the title.
runtime::Task<void> notify_signed_out(std::shared_ptr<ShellState> state, std::string title,
                                      std::optional<std::string> organization);

}  // namespace tessmerel
