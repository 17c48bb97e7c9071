// The boot: takes `main` from its blank page to a workbench. It shows the welcome page on a
// first run, finds the tool (development override or the managed copy), installs or upgrades
// it from the copy shipped with the application, asks its hello, judges the protocol (running
// the tool's own update when it is too old), stores the handle, registers the application with
// the tool in a detached task, starts the local service and lands. Failures end on the
// starting page with an error, or on the repair or update-required page.
//
// The setup hook spawns run_boot_task; the page commands reach boot (retry, update_cli,
// welcome continue, repair, restart service) through ShellServices once
// install_boot_services has filled them in:
//
//   options.install_services = [](ShellServices& s) { install_boot_services(s); ... };
//
// Log target: tessmerel_desktop_lib::shell::boot.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cli/error.h"
#include "cli/locate.h"
#include "cli/records/events.h"
#include "cli/records/hello.h"
#include "cli/runner.h"
#include "config/semver.h"
#include "json/result.h"
#include "runtime/task.h"
#include "shell/core/page_view.h"
#include "shell/core/services.h"
#include "shell/core/sign_ins.h"
#include "shell/core/usage.h"

namespace tessmerel {

struct ShellState;

// ----- boot ------------------------------------------------------------------------------------

struct BootOutcome {
  struct Ready {
    bool first_run = false;
    bool operator==(const Ready&) const = default;
  };
  // A welcome, repair or update-required page is already shown.
  struct Stopped {
    bool operator==(const Stopped&) const = default;
  };
  struct Failed {
    std::string error;
    std::optional<std::string> error_detail;
    bool operator==(const Failed&) const = default;
  };
  std::variant<Ready, Stopped, Failed> value;
  bool operator==(const BootOutcome&) const = default;
};

inline constexpr std::string_view kCheckingStepLabel = "Checking the tessmerel command";
inline constexpr std::string_view kServiceStepLabel = "Starting the local service";
inline constexpr std::string_view kInstallingStepLabel = "Installing the tessmerel command";
inline constexpr std::string_view kUpdatingStepLabel = "Updating the tessmerel command";

// The two steps of a fresh run: checking the tool (Active), starting the service (Pending).
std::vector<BootStep> initial_boot_steps();

// The start-up task: forgets the kept PATH value (children inherit the application's own
// environment), then boots.
runtime::Task<void> run_boot_task(std::shared_ptr<ShellState> state);
// One boot run; returns at once while another run is going on or once the shell is ready.
runtime::Task<void> boot(std::shared_ptr<ShellState> state);
// The steps of a run, up to its outcome; `steps` is the list shown on the starting page.
runtime::Task<BootOutcome> run_boot_steps(std::shared_ptr<ShellState> state, std::vector<BootStep>& steps);

// app.launched, once per process (the recorder's `launched` flag).
std::optional<UsageEvent> build_launch_event(UsageRecorder& recorder, bool links_queued, bool measure_cold_start);
// app.first_run_step, only when first_run; the duration runs from `started` when given.
void record_boot_step(ShellState& state, bool first_run, FirstRunStep step, FirstRunStepResult result,
                      std::optional<cli::ErrorCategory> error, std::optional<SteadyTime> started);
// cli_install (and, unless failed, path_setup on a first run); marks install_step_recorded.
void record_cli_install_step(ShellState& state, bool first_run, FirstRunStepResult result,
                             std::optional<cli::ErrorCategory> error, std::optional<SteadyTime> started);
// Sets firstRunDone (saved, off the runtime's workers) and records the landed step since the
// first-run boot's Ready.
runtime::Task<void> mark_first_run_done(std::shared_ptr<ShellState> state);
// Makes the next update check due, shows the update block on a failed page and starts the
// application's update check.
void check_app_update_after_failed_boot(const std::shared_ptr<ShellState>& state);
// Shows a held notice that was not shown yet.
void show_pending_notice_if_held(const std::shared_ptr<ShellState>& state);
// The sign-ins of a hello answer for the account menu: one per organisation of `contexts`
// (named by the organisation, or its id when the name is blank), else the single entry of the
// flat account texts when signed in.
std::vector<KnownSignIn> sign_ins_of(const cli::AccountSummary& account);

// True when the service's version is lower than the tool's: both semantic versions, neither exactly
// 0.0.0 (without pre-release or build). Build metadata takes no part in the order.
bool is_version_behind(std::string_view service_version, std::string_view cli_version);

// ----- the shipped copy ------------------------------------------------------------------------

// The tool shipped with the application: <resources>/cli/seed.json and <resources>/cli/tessmerel.
struct ShippedCli {
  std::filesystem::path folder;
  std::filesystem::path executable;
  config::SemVer version;
};

// The application's resource folder: TESSMEREL_DESKTOP_RESOURCES when set and not empty, else
// <prefix>/share/tessmerel-desktop beside the running executable's <prefix>/bin.
std::optional<std::filesystem::path> resolve_resource_dir(const cli::EnvLookup& env = cli::process_env);
std::optional<ShippedCli> find_shipped_cli(const std::optional<std::filesystem::path>& resource_dir);
inline std::optional<ShippedCli> find_shipped_cli() { return find_shipped_cli(resolve_resource_dir()); }
// An unreadable installed version counts as older. Build metadata does not count: a copy that
// differs only there is the same release and is not installed again.
bool is_older_than_shipped(std::string_view installed, const config::SemVer& shipped);
// Only a first run whose user chose "auto" on the welcome page lets the install set up PATH.
bool skips_path_setup(const ShellState& state);
runtime::Task<Result<std::monostate, cli::CliError>> install_shipped_cli(std::shared_ptr<ShellState> state,
                                                                         ShippedCli shipped);
// Relabels the first step and shows the starting page with the steps.
void set_active_step_label(std::vector<BootStep>& steps, ShellState& state, std::string label);
void show_missing_cli_page(const std::shared_ptr<ShellState>& state, std::optional<std::string> error);
// The progress line of one update event; none leaves the line as it was.
std::optional<std::string> describe_update_event(const cli::UpdateEvent& event);
// Replaces the progress of the update-required page in `main`; dropped on any other page.
void set_update_progress(ShellState& state, std::string text);

// ----- registration ----------------------------------------------------------------------------

// APPIMAGE when set and this process runs from it, else the running executable's path; none
// when neither is known.
std::optional<std::filesystem::path> current_app_path(const cli::EnvLookup& env = cli::process_env);
// Tells the tool where the application lives, its version and protocol ("desktop register");
// failures are logged at warn and recorded as the register step on a first run.
runtime::Task<void> register_with_cli(cli::CliHandle handle, std::filesystem::path app_path, std::string app_version,
                                      std::shared_ptr<ShellState> state, bool first_run);

// ----- landing ---------------------------------------------------------------------------------

// Reopens the last connection when it is still saved, else opens This machine at the path of
// the last organisation in view.
runtime::Task<void> land(std::shared_ptr<ShellState> state);

// ----- command tasks ---------------------------------------------------------------------------

runtime::Task<void> welcome_continue_task(std::shared_ptr<ShellState> state, bool add_to_path);
runtime::Task<void> repair_task(std::shared_ptr<ShellState> state);
runtime::Task<void> restart_service_task(std::shared_ptr<ShellState> state);

// Sets run_boot_task, retry_boot, welcome_continue, repair and restart_service to the
// operations above, each spawned on the global runtime.
void install_boot_services(ShellServices& services);

}  // namespace tessmerel
