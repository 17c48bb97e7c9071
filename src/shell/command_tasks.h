// Tasks started by the open-folder page's commands: skipping the page, and setting up the
// folder chosen earlier with the tool's `init`.
#pragma once

#include <memory>

#include "runtime/task.h"
#include "shell/state.h"

namespace tessmerel {

// Marks the first run done, then shows This machine's workbench.
runtime::Task<void> skip_open_folder_task(std::shared_ptr<ShellState> state);

// Runs `tessmerel init` in the pending folder (180 s) and hands the folder on to be added;
// every outcome is drawn on the open-folder page.
runtime::Task<void> init_folder_task(std::shared_ptr<ShellState> state);

// Sets ShellServices::skip_open_folder and init_folder to these tasks on the global runtime.
void install_folder_task_services(ShellServices& services);

}  // namespace tessmerel
