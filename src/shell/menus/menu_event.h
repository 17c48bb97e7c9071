// The menu hook: runs on the main thread whenever the user activates an item (click or
// shortcut), never waits, and either acts at once (zoom, reload, the settings window, the
// documentation links, the logs folder) or starts a task. Several items act only once the boot
// is ready; the phase at the click decides.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/platform.h"
#include "json/result.h"
#include "platform/result.h"
#include "runtime/task.h"

namespace tessmerel {

struct ShellState;

// How tasks are started (tests collect them; the default is the global runtime).
struct MenuEnv {
  std::function<void(runtime::Task<void>)> spawn;
};

void on_menu_event(const std::shared_ptr<ShellState>& state, const std::string& id, const MenuEnv& env = {});

// The text after "connect:" (possibly empty) when the id starts with it and is longer.
std::optional<std::string> parse_connect_id(std::string_view id);

enum class ZoomMode { Step, Reset };
inline constexpr double kZoomMin = 0.5;
inline constexpr double kZoomMax = 2.0;
// Steps `zoom` by delta within 0.5..2.0, or resets it to 1.0, and applies it to `main`.
void step_zoom(ShellState& state, ZoomMode mode, double delta);

void reload_main(ShellState& state);

// The release notes of the tool's last update check, else the product site's changelog.
std::string whats_new_url(const std::optional<std::string>& notes_url);

// Focuses the settings window, or opens it on the settings page: 480×480 at least, centred on
// `main` and kept above it.
platform::Status open_settings_window(const std::shared_ptr<ShellState>& state);
platform::WindowOptions settings_window_options(const std::shared_ptr<ShellState>& state);

// Has the notice and settings windows made ahead (hidden, their pages drawn), so that they open
// at once; each is made again after every use.
void prepare_small_windows(const std::shared_ptr<ShellState>& state);

// Why the tool's logs folder did not open: the problem in a sentence, and the folder's path
// (empty while the tool has not said where its logs are).
struct LogsFolderFailure {
  std::string problem;
  std::string folder;
};
// Opens the tool's logs folder, or answers why not.
Result<bool, LogsFolderFailure> try_open_logs_folder(const std::shared_ptr<ShellState>& state);
// The same with the problem alone (the pages' "show_logs" command).
Result<bool, std::string> open_logs_folder(const std::shared_ptr<ShellState>& state);

// Hands the report to the workbench in `main` when one is on show; false otherwise.
bool report_problem(const std::shared_ptr<ShellState>& state);

}  // namespace tessmerel
