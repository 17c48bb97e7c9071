// Tasks started by page commands that wait: skipping the open-folder page, setting up the
// folder chosen earlier with the tool's `init`, updating the application from the
// update-required page, and cancelling a sign-in that waits in the browser.
#pragma once

#include <memory>

#include "runtime/task.h"
#include "shell/core/state.h"

namespace tessmerel {

// Marks the first run done, then shows This machine's workbench.
runtime::Task<void> skip_open_folder_task(std::shared_ptr<ShellState> state);

// Runs `tessmerel init` in the pending folder (180 s) and hands the folder on to be added;
// every outcome is drawn on the open-folder page.
runtime::Task<void> init_folder_task(std::shared_ptr<ShellState> state);

// Checks for a newer application (downloading it when found) with the update-required page
// showing the progress; a build that is ready installs and restarts, anything else is drawn
// on that page as its error.
runtime::Task<void> update_app_task(std::shared_ptr<ShellState> state);

// The text the update-required page shows for a status that leaves nothing to install.
std::string update_app_error_text(const AppUpdateStatus& status);

// The text shown when a downloaded build was found but its install came back.
std::string update_app_install_failed_text();

// Fires the cancel of the sign-in waiting in the browser, if any, then shows This machine's
// workbench at the path last shown.
runtime::Task<void> cancel_sign_in_task(std::shared_ptr<ShellState> state);

// Sets ShellServices::skip_open_folder, init_folder, update_app and cancel_sign_in to these
// tasks on the global runtime.
void install_command_task_services(ShellServices& services);

}  // namespace tessmerel
