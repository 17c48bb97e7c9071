#pragma once
// settings.json: the user's few settings and the memory of past runs, in the application's
// configuration folder ($XDG_CONFIG_HOME/io.tessmerel.workbench/settings.json).
//
// The file is read once at start (load_settings) and taken whole or not at all: any fault
// gives the defaults for every key, and the unreadable file is first kept beside it as
// "settings.json.bad" (never over an earlier copy) so that nothing the user had is lost
// without a copy. Saves write the
// whole record to "settings.json.tmp", flush it to disk, rename it over settings.json and flush
// the folder. All saves of the process are serialised; save_settings_latest takes the record
// to write while holding that serialisation, so a later save can never be overtaken by an
// older copy.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "json/reader.h"
#include "json/result.h"

namespace tessmerel {

// Where the workbench opens.
enum class UiOpen : std::uint8_t { Auto, Desktop, Browser };
constexpr json::ValueSet<UiOpen, 3> json_value_set(UiOpen*) {
  return {{{{"auto", UiOpen::Auto}, {"desktop", UiOpen::Desktop}, {"browser", UiOpen::Browser}}},
          std::nullopt};
}
// The answer of the welcome page about putting the tool on the search path.
enum class PathSetupChoice : std::uint8_t { Auto, Skip };
constexpr json::ValueSet<PathSetupChoice, 2> json_value_set(PathSetupChoice*) {
  return {{{{"auto", PathSetupChoice::Auto}, {"skip", PathSetupChoice::Skip}}}, std::nullopt};
}
std::string_view ui_open_text(UiOpen value);                 // "auto", "desktop", "browser"
std::string_view path_setup_choice_text(PathSetupChoice v);  // "auto", "skip"
// The value for a JSON text; none for any other text.
std::optional<UiOpen> parse_ui_open(std::string_view text);
std::optional<PathSetupChoice> parse_path_setup_choice(std::string_view text);

// A saved connection to another machine.
struct Connection {
  std::string id;
  std::string label;
  std::string target;                        // the ssh target
  std::optional<std::uint16_t> local_port;   // loopback port of the tunnel
  std::optional<std::uint32_t> tunnel_pid;   // process id of the tunnel
  bool operator==(const Connection&) const = default;
};
inline void describe(json::Record& r, Connection& v) {
  r.name("Connection");
  r.required("id", v.id);
  r.required("label", v.label);
  r.required("target", v.target);
  r.optional("localPort", v.local_port);
  r.optional("tunnelPid", v.tunnel_pid);
}

struct Settings {
  std::optional<std::string> last_context;
  std::optional<PathSetupChoice> path_setup_choice;
  bool stop_service_on_quit = false;
  bool first_run_done = false;
  UiOpen ui_open = UiOpen::Auto;
  std::optional<std::string> last_app_version;
  bool auto_download_updates = true;
  bool os_notifications = true;
  std::vector<Connection> connections;
  std::optional<std::string> last_connection;
  bool operator==(const Settings&) const = default;
};
inline void describe(json::Record& r, Settings& v) {
  r.name("Settings");
  r.optional("lastContext", v.last_context);
  r.optional("pathSetupChoice", v.path_setup_choice);
  r.defaulted("stopServiceOnQuit", v.stop_service_on_quit);
  r.defaulted("firstRunDone", v.first_run_done);
  r.defaulted("uiOpen", v.ui_open);
  r.optional("lastAppVersion", v.last_app_version);
  r.defaulted("autoDownloadUpdates", v.auto_download_updates);
  r.defaulted("osNotifications", v.os_notifications);
  r.defaulted("connections", v.connections);
  r.optional("lastConnection", v.last_connection);
}

// The file name inside the configuration folder.
inline constexpr std::string_view kSettingsFileName = "settings.json";
std::filesystem::path settings_path_in(const std::filesystem::path& config_dir);
std::filesystem::path settings_temp_path(const std::filesystem::path& settings_path);  // …json.tmp
std::filesystem::path settings_bad_path(const std::filesystem::path& settings_path);   // …json.bad

// The whole text of a settings file for the record: two-space indentation, every key in its
// fixed order, null for absent texts, no line break after the closing brace.
std::string settings_json_text(const Settings& settings);
// Reads a settings text strictly (the rules of every JSON record, closed value sets).
Result<Settings, std::string> read_settings_text(std::string_view text);

struct LoadedSettings {
  Settings settings;
  bool existed = false;  // the file's metadata could be read (a missing file marks an install)
  bool operator==(const LoadedSettings&) const = default;
};
// Far above any real settings file: a bigger one is unreadable without being read.
inline constexpr std::size_t kMaxSettingsBytes = 1024 * 1024;

// Never fails: problems are logged under tessmerel_desktop_lib::settings and the defaults
// used. An unreadable file is moved aside to settings.json.bad (or, when an earlier copy holds
// that name, settings.json.bad-2, -3, …) before anything can overwrite it.
LoadedSettings load_settings(const std::filesystem::path& path);

// Writes the whole record through the temporary file; an error leaves settings.json as it was.
[[nodiscard]] std::error_code save_settings(const Settings& settings,
                                            const std::filesystem::path& path);
// The same, taking the record to write by calling `take_copy` once all earlier saves have
// finished: edit_settings passes a function that copies the current record under its lock.
[[nodiscard]] std::error_code save_settings_latest(const std::filesystem::path& path,
                                                   const std::function<Settings()>& take_copy);

// The "settings" lock and the record it guards, for holders that want the whole
// snapshot/edit/save cycle in one place.
class SettingsCell {
 public:
  SettingsCell(Settings initial, std::filesystem::path path);
  Settings snapshot() const;
  // How a failed save is logged: at error for a change the user made, at warn for the
  // start's own save of the running version, which the program runs on without.
  enum class FailureLevel { error, warn };
  // Applies the change under the lock, releases it, then saves the newest record. A failed
  // save is logged under tessmerel_desktop_lib::shell ("could not save {}: {}") at error and
  // returned; the change stays in force either way.
  std::error_code edit(const std::function<void(Settings&)>& change);
  // The two halves of edit, for a caller that saves elsewhere (on the blocking pool).
  void apply(const std::function<void(Settings&)>& change);
  std::error_code save_newest(FailureLevel level = FailureLevel::error);
  // A save handed to another thread is counted from queue_save() until save_queued(), which
  // saves the newest record as save_newest does, has run; the exit waits for the saves still
  // counted (at most `limit`) so that a change made just before it is not lost. False when
  // some were still counted at the limit.
  void queue_save();
  std::error_code save_queued(FailureLevel level = FailureLevel::error);
  bool wait_for_queued_saves(std::chrono::milliseconds limit) const;
  const std::filesystem::path& path() const { return path_; }

 private:
  mutable std::mutex mutex_;
  Settings settings_;
  std::filesystem::path path_;
  mutable std::mutex queue_mutex_;  // "queued saves": held to count only
  mutable std::condition_variable queue_empty_;
  std::size_t queued_ = 0;
};

Settings snapshot_settings(const SettingsCell& cell);
std::error_code edit_settings(SettingsCell& cell, const std::function<void(Settings&)>& change);

}  // namespace tessmerel
