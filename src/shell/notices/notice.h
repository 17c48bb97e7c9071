// The one notice the application holds: which notice wins, its one-line text, its posting as a
// system notification while the user looks elsewhere, dismissal, clearing and the 8-second
// clearing of plain notes. Drawing it is the notice window's (notice_window.h).
//
// Every function may be called from the main thread or from a task. Lock decisions are taken
// at once; window queries and changes run on the main thread (at once when already there, else
// queued), so a task never blocks on the window layer.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/platform.h"
#include "runtime/task.h"
#include "shell/core/services.h"
#include "shell/core/shell_types.h"

namespace tessmerel {

struct ShellState;

inline constexpr std::chrono::seconds kNoticeAutoClear{8};

// A note with the title and link: no body or progress, tone info, no system post, no stage.
Notice new_notice(std::string title, std::optional<NoticeLink> link = std::nullopt);

// Neither a stage nor a progress.
bool is_plain_notice(const Notice& notice);
bool is_update_stage(std::optional<NoticeStage> stage);
bool is_agents_stage(std::optional<NoticeStage> stage);

// The notice on one line: the title; with a body, the title and the body joined by ". ", or by a
// blank when the title already ends in ".", "!" or "?".
std::string notice_text(const Notice& notice);

// The version an update status carries (Available, Downloading, Ready, DownloadFailed).
std::optional<std::string> status_version(const AppUpdateStatus& status);

// Takes the notice, unless a plain note would push out an update notice or a download.
void show_notice(const StatePtr& state, Notice notice);
// The user (or the 8-second timer) dismisses the held notice; agents-stage notices stay.
void dismiss_current_notice(const StatePtr& state);
// Drops the held notice: the agents hold notice takes its place when a hold applies, else the
// notice window closes.
void clear_notice(const StatePtr& state);
// Shows the "updated" notice that waited, if any.
void show_pending_updated_notice(const StatePtr& state);
// Sleeps 8 s, then dismisses the notice when no other notice was taken meanwhile.
runtime::Task<void> auto_clear_notice_task(StatePtr state, std::uint64_t generation);

// Whether the user looks at the application: `main` open, visible and not minimised, and one of
// the application's windows focused. Failed queries count as not visible, not minimised, not
// focused. On the main thread only.
bool app_has_focus_on_main(platform::App& app);
// The same from a task: asks the main thread and waits for its answer without blocking.
runtime::Task<bool> app_has_focus(StatePtr state);

// Installs show_notice, clear_notice, dismiss_current_notice, show_pending_updated_notice,
// fit_notice_height, show_pending_notice and place_notice_window.
void install_notice_services(ShellServices& services);

}  // namespace tessmerel
