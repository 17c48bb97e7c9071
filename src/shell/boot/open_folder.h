// Opening a folder on this machine as a project of the local workbench: the folder picker,
// registering the folder with the tool ("projects add"), and the open-folder page that shows
// the work and its failures.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "runtime/task.h"
#include "shell/core/page_view.h"
#include "shell/core/services.h"

namespace tessmerel {

struct ShellState;

// The folder's last component in lossy text form, or the whole path when it has none.
std::string path_to_text(const std::filesystem::path& path);

// Shows the open-folder page in `main` (an empty name is left out).
void show_open_folder_page(ShellState& state, OpenFolderState page_state, const std::string& folder_name,
                           std::optional<std::string> message);

// Registers the folder with the tool and opens the project's sessions on This machine; every
// failure is drawn on the open-folder page ("not a project yet" asks for consent to initialise).
runtime::Task<void> add_project(std::shared_ptr<ShellState> state, std::filesystem::path folder, bool initialized);

// Asks for a folder with the system's picker ("Open a folder"), keeps it as the pending folder
// and adds it; a cancelled picker changes nothing.
runtime::Task<void> pick_and_add_folder(std::shared_ptr<ShellState> state);

// Sets ShellServices::open_folder and add_project to these tasks on the global runtime.
void install_open_folder_services(ShellServices& services);

}  // namespace tessmerel
