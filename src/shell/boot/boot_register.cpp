// Registration of the application with the tool: where it lives, its version and its protocol,
// told in a task of its own so that the boot never waits for it.
#include <system_error>

#include "cli/protocol.h"
#include "cli/verbs.h"
#include "platform/services/process.h"
#include "shell/boot/boot.h"
#include "shell/core/log_targets.h"
#include "shell/core/state.h"

namespace tessmerel {

namespace fs = std::filesystem;

std::optional<fs::path> current_app_path(const cli::EnvLookup& env) {
  // Only our own AppImage: one inherited from another program's would send the tool there.
  if (auto image = env("APPIMAGE"); image && !image->empty() && platform::runs_from_appimage(*image, env("APPDIR")))
    return fs::path(*image);
  return platform::running_program_path();
}

runtime::Task<void> register_with_cli(cli::CliHandle handle, fs::path app_path, std::string app_version,
                                      std::shared_ptr<ShellState> state, bool first_run) {
  const SteadyTime started = std::chrono::steady_clock::now();
  // The verb refuses a path that is not UTF-8 ("{} is not a UTF-8 path") before any process
  // starts, and reads the answer strictly (whole output, else its last non-empty line).
  auto answer = co_await cli::desktop_register(std::move(handle), std::move(app_path), std::move(app_version),
                                               cli::load_release_manifest().protocol.max);
  if (!answer) {
    log_boot().warn("could not register with the CLI: {}", cli::format_cli_error_line(answer.error()));
    record_boot_step(*state, first_run, FirstRunStep::Register, FirstRunStepResult::Failed,
                     cli::cli_error_category(answer.error()), started);
    co_return;
  }
  record_boot_step(*state, first_run, FirstRunStep::Register, FirstRunStepResult::Ok, std::nullopt, started);
}

}  // namespace tessmerel
