/*
 * Carries out page commands that have to wait, as coroutines, and hooks them into ShellServices.
 * Each task holds the state by shared_ptr, so it stays alive across suspensions. Folder setup and
 * the app update are started through spawn_one_at_a_time with a running member of ShellState each;
 * the other two are spawned directly.
 */
#include "shell/lifecycle/command_tasks.h"

#include <fmt/format.h>

#include "cli/error.h"
#include "cli/verbs.h"
#include "runtime/runtime.h"
#include "shell/boot/boot.h"
#include "shell/boot/local_service.h"
#include "shell/boot/open_folder.h"
#include "shell/core/one_at_a_time.h"
#include "shell/pages/page_push.h"

namespace tessmerel {

runtime::Task<void> skip_open_folder_task(std::shared_ptr<ShellState> state) {
  co_await mark_first_run_done(state);
  co_await open_this_machine(state, std::nullopt);
}

runtime::Task<void> init_folder_task(std::shared_ptr<ShellState> state) {
  // Copied out in one statement, so the state is not kept locked over the co_await below.
  const std::optional<std::filesystem::path> folder = lock_shell_state(*state)->pending_folder;
  if (!folder) {
    show_page(*state, OpenFolderView{OpenFolderState::Choose, std::nullopt, std::nullopt});
    co_return;
  }
  const std::string name = path_to_text(*folder);
  show_page(*state, OpenFolderView{OpenFolderState::Working, name, fmt::format("Setting up {}…", name)});

  auto handle = get_cli_handle(*state);
  if (!handle) {
    show_page(*state, OpenFolderView{OpenFolderState::Error, name, handle.error()});
    co_return;
  }
  // The Working page is already showing at this point, so a failure has to replace it or the page
  // would stay busy.
  auto done = co_await cli::run_init(*handle, *folder);
  if (!done) {
    show_page(*state, OpenFolderView{OpenFolderState::Error, name, cli::format_cli_error(done.error())});
    co_return;
  }
  state->services.add_project(state, *folder, true);
}

void install_command_task_services(ShellServices& services) {
  services.skip_open_folder = [](StatePtr state) { runtime::spawn(skip_open_folder_task(std::move(state))); };
  services.init_folder = [](StatePtr state) {
    // The task takes its own copy of the pointer first, because the next line moves state away.
    auto task = init_folder_task(state);
    spawn_one_at_a_time(std::move(state), &ShellState::init_folder_running, "init_folder", std::move(task));
  };
  services.update_app = [](StatePtr state) {
    auto task = update_app_task(state);
    spawn_one_at_a_time(std::move(state), &ShellState::update_app_running, "update_app", std::move(task));
  };
  services.cancel_sign_in = [](StatePtr state) { runtime::spawn(cancel_sign_in_task(std::move(state))); };
}

}  // namespace tessmerel
