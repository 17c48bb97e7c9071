// The application's own updates: the feed check, the download and its signature check, the
// update checks with the tool's half, their schedule and triggers, the update notices, and the
// install with its restart. The network and file work is the update service's
// (platform/updater); it blocks, so it runs on a thread of its own and is ended through its
// abort flag when the task that waits for it is dropped.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/updater/updater.h"
#include "runtime/clock.h"
#include "runtime/task.h"
#include "shell/core/services.h"
#include "shell/core/shell_types.h"
#include "shell/core/state.h"

namespace tessmerel::updates {

// The module's parameters: clocks, limits, periods and where things come from.
struct UpdatesConfig {
  runtime::Clock* clock = nullptr;  // null: the real clock
  // The update service's settings; its pubkey is replaced at each call by `pubkey`.
  platform::updater::UpdaterSettings updater;
  // The "updater" → "pubkey" text of the configuration record (none when missing).
  std::function<std::optional<std::string>(ShellState&)> pubkey;
  // Environment lookups (TESSMEREL_RELEASES_URL, APPIMAGE, APPDIR); tests give their own.
  std::function<std::optional<std::string>(std::string_view)> env;
  // The running program, which APPIMAGE must be (or hold in APPDIR) to be ours to replace.
  std::filesystem::path self_exe = "/proc/self/exe";
  std::string builtin_base = "https://releases.tessmerel.dev";
  std::string docs_host = "tessmerel.dev";
  std::chrono::steady_clock::duration feed_limit = std::chrono::seconds(30);
  std::chrono::steady_clock::duration cli_limit = std::chrono::seconds(30);
  std::chrono::steady_clock::duration stall_limit = std::chrono::seconds(120);
  std::chrono::steady_clock::duration first_look = std::chrono::seconds(15);
  std::chrono::steady_clock::duration look_period = std::chrono::seconds(60);
  std::chrono::system_clock::duration due_after = std::chrono::seconds(900);

  // Starts a task with its handle dropped (null: the global runtime).
  std::function<void(runtime::Task<void>)> spawn;

  runtime::Clock& time() const { return clock ? *clock : runtime::real_clock(); }
};

// The configuration of an installed build: the record's key, the system's authorities, the
// cache under $XDG_CACHE_HOME; test builds also honour TESSMEREL_UPDATER_CA_FILE.
std::shared_ptr<UpdatesConfig> default_updates_config();

// Installs every update operation of ShellServices over the configuration.
void install_update_services(ShellServices& services, std::shared_ptr<const UpdatesConfig> config);

// ----- pure helpers ----------------------------------------------------------------------------

// a is a semantic version strictly above b; the build part is ordered too.
bool is_version_ahead(std::string_view a, std::string_view b);
// No stamp, a clock set back, or at least `due_after` since the stamp.
bool is_check_due(std::optional<WallTime> last, WallTime now,
                  std::chrono::system_clock::duration due_after = std::chrono::seconds(900));
// Trimmed of Unicode white space, cut to 600 characters and "…".
std::string cut_message(std::string_view text);
bool is_beta_or_canary(std::string_view channel);
cli::ErrorCategory update_error_code(const platform::updater::Error& error);
// "{base}/desktop/{channel}/latest.json" with the base's trailing "/" removed; the base is the
// environment's when usable (else a warning and the built-in one).
std::string feed_address(const UpdatesConfig& config, bool canary);
// Keeps only absolute http(s) addresses (others are logged at warn and count as absent).
std::optional<std::string> usable_notes_url(const std::optional<std::string>& url);

// ----- status and notices ----------------------------------------------------------------------

AppUpdateStatus app_update_status(ShellState& state);
bool uses_canary_channel(ShellState& state);
bool uses_canary_channel_locked(const ShellCore& core);
void set_app_update_status(const StatePtr& state, AppUpdateStatus status);
Notice new_update_notice(std::string title, std::string body, std::optional<NoticeLink> link);
Notice checking_notice();
bool hold_matches_ready(const std::optional<AgentsHold>& hold, const AppUpdateStatus& status);
void show_update_notice(const StatePtr& state);
void show_updated_notice(const StatePtr& state, const UpdatesConfig& config, const std::string& version);
std::optional<std::string> release_notes_url(ShellState& state);
void refresh_update_views(const StatePtr& state);
bool replace_page_update_block(PageView& page, const UpdatesView& view);

// ----- checks ----------------------------------------------------------------------------------

runtime::Task<AppUpdateStatus> run_app_update_check(StatePtr state, std::shared_ptr<const UpdatesConfig> config,
                                                    UpdateCheckMode mode);
runtime::Task<AppUpdateStatus> fetch_app_update(StatePtr state, std::shared_ptr<const UpdatesConfig> config,
                                                ReleaseUpdate release, bool canary);
runtime::Task<AppUpdateStatus> check_updates(StatePtr state, std::shared_ptr<const UpdatesConfig> config,
                                             UpdateCheckMode mode);
runtime::Task<void> check_cli_update(StatePtr state);
runtime::Task<AppUpdateStatus> run_download_round(StatePtr state, std::shared_ptr<const UpdatesConfig> config,
                                                  bool requested);

// ----- schedule --------------------------------------------------------------------------------

runtime::Task<void> run_update_schedule(StatePtr state, std::shared_ptr<const UpdatesConfig> config);
void maybe_check_updates(const StatePtr& state, std::shared_ptr<const UpdatesConfig> config);

// ----- install ---------------------------------------------------------------------------------

// The file an install replaces, or why there is none: APPIMAGE when it names an absolute
// regular file in a folder we can write, and that file is the one this process runs from.
tessmerel::Result<std::filesystem::path, std::string> update_target(const UpdatesConfig& config);
// Replaces the application's file with the held build; the failure, if any.
std::optional<UpdateInstallError> install_app_update(const StatePtr& state, const UpdatesConfig& config,
                                                     const DownloadedUpdate& build);
// Installs the held build and asks for the restart into it; false when there was nothing to
// install or the install failed.
bool install_update_and_restart(const StatePtr& state, const UpdatesConfig& config);
runtime::Task<void> restart_to_update_task(StatePtr state, std::shared_ptr<const UpdatesConfig> config);
runtime::Task<void> hand_ui_preference_to_cli(StatePtr state, std::string ui_open);

}  // namespace tessmerel::updates
