/*
 * Takes a folder from the system's picker to an open project on This machine. pick_and_add_folder
 * remembers the chosen folder in the shell state and hands it to add_project, which registers it
 * through the tool and ends by opening the project's sessions. The outcome of that registration is
 * sorted in two places: as_added decides whether there is a project to open, and show_add_failure
 * turns what is left into a page. install_open_folder_services spawns both tasks on the runtime,
 * so a caller of these services does not wait for them.
 */
#include "shell/boot/open_folder.h"

#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "cli/paths.h"
#include "cli/process.h"
#include "cli/verbs.h"
#include "config/paths.h"
#include "platform/platform.h"
#include "platform/services/dialogs.h"
#include "shell/core/log_targets.h"
#include "runtime/runtime.h"
#include "shell/boot/boot.h"
#include "shell/boot/local_service.h"
#include "shell/pages/page_push.h"
#include "shell/core/state.h"
#include "shell/core/usage.h"
#include "json/text.h"

namespace tessmerel {
namespace {

spdlog::logger& log_folder() { return log::target("tessmerel_desktop_lib::shell::folder"); }

struct Added {
  std::string id;
  // Keeps a folder that was registered before from being counted as a newly added project.
  bool already_registered = false;
};

// The answer, or an "already registered" failure that names the project: both open it.
std::optional<Added> as_added(const cli::VerbResult<cli::ProjectAdded>& result) {
  if (result) return Added{result->id, false};
  const auto* failed = std::get_if<cli::CliError::Failed>(&result.error().kind);
  // The id is required too: an envelope with this code but no id gives nullopt and ends as a
  // failure, since there would be no project to open.
  if (failed && failed->envelope && failed->envelope->code == "PROJECT_ALREADY_REGISTERED" && failed->envelope->id)
    return Added{*failed->envelope->id, true};
  return std::nullopt;
}

void show_add_failure(ShellState& state, const std::string& name, const cli::CliError& error) {
  const auto* failed = std::get_if<cli::CliError::Failed>(&error.kind);
  // Stays empty when the error is of another kind or has no envelope; no code below matches then,
  // and the tool's formatted error is shown.
  const std::string code = failed && failed->envelope ? failed->envelope->code : std::string();
  // The one failure that leads to a question instead of an error page, so it passes no message.
  if (code == "PROJECT_NOT_INITIALIZED") return show_open_folder_page(state, OpenFolderState::Consent, name, std::nullopt);
  if (code == "PROJECT_PATH_MISSING")
    return show_open_folder_page(state, OpenFolderState::Error, name, std::string("That folder no longer exists."));
  if (code == "PROJECT_NOT_WRITABLE")
    return show_open_folder_page(state, OpenFolderState::Error, name, std::string("Tessmerel can’t write to that folder."));
  show_open_folder_page(state, OpenFolderState::Error, name, cli::format_cli_error(error));
}

}  // namespace

std::string path_to_text(const std::filesystem::path& path) {
  std::filesystem::path name = path.filename();
  // "/srv/projects/" names its last folder, not an empty component.
  if (name.empty() && path.has_parent_path() && path.parent_path() != path) name = path.parent_path().filename();
  // For "/" the parent is "/" itself, so the name stays empty and the text is the whole path, "/".
  return cli::lossy_utf8((name.empty() ? path : name).native());
}

void show_open_folder_page(ShellState& state, OpenFolderState page_state, const std::string& folder_name,
                           std::optional<std::string> message) {
  std::optional<std::string> name;
  if (!folder_name.empty()) name = folder_name;
  show_page(state, OpenFolderView{page_state, std::move(name), std::move(message)});
}

runtime::Task<void> add_project(std::shared_ptr<ShellState> state, std::filesystem::path folder, bool initialized) {
  const std::string name = path_to_text(folder);
  // Progress is drawn only when `main` already shows a shell page, so an open workbench stays
  // visible while the folder is added. The failures below replace it whatever is shown.
  if (lock_shell_state(*state)->main_space == MainSpace::ShellPage)
    show_open_folder_page(*state, OpenFolderState::Working, name, fmt::format("Adding {}…", name));

  auto handle = get_cli_handle(*state);
  if (!handle) {
    show_open_folder_page(*state, OpenFolderState::Error, name, handle.error());
    co_return;
  }
  // Checked before the tool runs. The lossy `name` is good enough for the page, but the log line
  // further down needs the exact text.
  auto text = cli::require_utf8_path(folder);
  if (!text) {
    show_add_failure(*state, name, text.error());
    co_return;
  }
  auto result = co_await cli::projects_add(*handle, folder);
  auto added = as_added(result);
  if (!added) {
    show_add_failure(*state, name, result.error());
    co_return;
  }
  log_folder().info("opened project {}", json::one_line(*text));
  if (!added->already_registered) record_usage_event(*state->usage, usage::ProjectAdded{initialized});
  co_await mark_first_run_done(state);
  // An id "ab" gives "/p/ab/sessions". When the result fails the workbench-path test, the
  // workbench is opened without a path instead of the whole add failing.
  std::optional<std::string> path = fmt::format("/p/{}/sessions", added->id);
  if (!is_valid_workbench_path(*path)) path.reset();
  co_await open_this_machine(state, std::move(path));
}

runtime::Task<void> pick_and_add_folder(std::shared_ptr<ShellState> state) {
  platform::FolderPicker picker;
  picker.title = "Open a folder";
  // Resolved on the main thread: without an open `main` the picker has no parent.
  picker.parent = "main";
  // Beside the folder chosen last in this run, else in the home folder.
  picker.selected = lock_shell_state(*state)->pending_folder;
  picker.start_folder = config::home_dir();
  std::optional<std::filesystem::path> folder =
      co_await platform::async_pick_folder(state->app.dialogs(), picker, boost::asio::use_awaitable);
  // Leaves before pending_folder is written, so a cancelled picker keeps the earlier choice.
  if (!folder || !folder->is_absolute()) co_return;
  lock_shell_state(*state)->pending_folder = *folder;
  co_await add_project(state, *folder, false);
}

void install_open_folder_services(ShellServices& services) {
  services.open_folder = [](StatePtr state) { runtime::spawn(pick_and_add_folder(std::move(state))); };
  services.add_project = [](StatePtr state, std::filesystem::path folder, bool initialized) {
    runtime::spawn(add_project(std::move(state), std::move(folder), initialized));
  };
}

}  // namespace tessmerel
