#include "settings/settings.h"
#include "json/text.h"

#include <cerrno>
#include <cstring>
#include <utility>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

namespace tessmerel {
namespace {

std::shared_ptr<spdlog::logger> named_logger(const char* name) {
  if (auto l = spdlog::get(name)) return l;
  auto l = spdlog::default_logger()->clone(name);
  try {
    spdlog::register_logger(l);
  } catch (const spdlog::spdlog_ex&) {
    if (auto existing = spdlog::get(name)) return existing;
  }
  return l;
}

std::shared_ptr<spdlog::logger> settings_log() {
  return named_logger("tessmerel_desktop_lib::settings");
}
std::shared_ptr<spdlog::logger> shell_log() { return named_logger("tessmerel_desktop_lib::shell"); }

std::error_code last_error() { return {errno, std::generic_category()}; }

// Every save of the process passes here one at a time: the temporary file has one name, and
// the record written is taken only once the previous save has finished.
std::mutex& save_mutex() {
  static std::mutex m;
  return m;
}

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Reads the whole file, when it holds at most `limit` bytes; errno's error on failure, and
// file_too_large, before anything is read, for a bigger file (also one that grows while read).
// Anything but a regular file or a folder (a named pipe, a device) gives not_supported before
// anything is read: opening does not wait for a pipe's writer, and a read would wait for good.
Result<std::string, std::error_code> read_file(const std::filesystem::path& path, std::size_t limit) {
  Fd f;
  f.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (f.fd < 0) return Err{last_error()};
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) return Err{last_error()};
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return Err{std::make_error_code(std::errc::not_supported)};
  if (st.st_size < 0 || static_cast<std::uintmax_t>(st.st_size) > limit)
    return Err{std::make_error_code(std::errc::file_too_large)};
  std::string bytes;
  char buf[16384];
  while (true) {
    ssize_t n = ::read(f.fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err{last_error()};
    }
    if (n == 0) break;
    if (bytes.size() + static_cast<std::size_t>(n) > limit) return Err{std::make_error_code(std::errc::file_too_large)};
    bytes.append(buf, static_cast<std::size_t>(n));
  }
  return bytes;
}

std::error_code write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

void sync_folder(const std::filesystem::path& folder) {
  Fd d;
  d.fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (d.fd >= 0) ::fsync(d.fd);
}

// Writes `bytes` to `temp`, flushes it to disk, renames it over `target` and flushes the
// folder, so that `target` is either the old file or the complete new one, also after a
// power cut. Callers hold save_mutex().
std::error_code replace_file(const std::filesystem::path& target, const std::filesystem::path& temp,
                             std::string_view bytes) {
  std::error_code ec;
  std::filesystem::path folder = target.parent_path();
  if (!folder.empty()) {
    std::filesystem::create_directories(folder, ec);
    if (ec) return ec;
  }
  // The new file keeps the permissions the user gave the old one (a file kept private stays so).
  struct stat old {};
  const bool keep_mode = ::stat(target.c_str(), &old) == 0 && S_ISREG(old.st_mode);
  Fd f;
  f.fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (f.fd < 0) return last_error();
  // From here a failure removes the temporary file: a full disk leaves no empty one behind.
  auto fail = [&](std::error_code error) {
    if (f.fd >= 0) ::close(std::exchange(f.fd, -1));
    ::unlink(temp.c_str());
    return error;
  };
  if (keep_mode && ::fchmod(f.fd, old.st_mode & 07777) != 0) return fail(last_error());
  if (auto w = write_all(f.fd, bytes)) return fail(w);
  if (::fsync(f.fd) != 0) return fail(last_error());
  if (::close(std::exchange(f.fd, -1)) != 0) return fail(last_error());
  if (::rename(temp.c_str(), target.c_str()) != 0) return fail(last_error());
  sync_folder(folder);
  return {};
}

// Where an unreadable file is kept: never over an earlier copy, which may hold what an earlier
// broken file had. The first free name of settings.json.bad, settings.json.bad-2, -3, …
std::filesystem::path free_bad_path(const std::filesystem::path& path) {
  const std::filesystem::path bad = settings_bad_path(path);
  auto is_free = [](const std::filesystem::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) != 0 && errno == ENOENT;
  };
  if (is_free(bad)) return bad;
  for (int n = 2; n <= 9999; ++n) {
    std::filesystem::path numbered = bad;
    numbered += "-" + std::to_string(n);
    if (is_free(numbered)) return numbered;
  }
  return bad;
}

// Moves the file that could not be used aside (a rename: a huge file is never copied), so the
// defaults written next do not lose what it held.
void keep_unreadable(const std::filesystem::path& path) {
  std::filesystem::path bad;
  std::error_code ec;
  {
    std::lock_guard lock(save_mutex());
    bad = free_bad_path(path);
    if (::rename(path.c_str(), bad.c_str()) != 0) ec = last_error();
  }
  if (ec) {
    settings_log()->error("could not keep {} aside as {}: {}", json::one_line(path.string()), json::one_line(bad.string()),
                          ec.message());
  } else {
    settings_log()->warn("kept the unreadable {} as {}", json::one_line(path.string()), json::one_line(bad.string()));
  }
}

}  // namespace

std::string_view ui_open_text(UiOpen value) { return json::value_text(value); }
std::string_view path_setup_choice_text(PathSetupChoice v) { return json::value_text(v); }

std::optional<UiOpen> parse_ui_open(std::string_view text) {
  for (const auto& [t, v] : json_value_set(static_cast<UiOpen*>(nullptr)).entries)
    if (t == text) return v;
  return std::nullopt;
}
std::optional<PathSetupChoice> parse_path_setup_choice(std::string_view text) {
  for (const auto& [t, v] : json_value_set(static_cast<PathSetupChoice*>(nullptr)).entries)
    if (t == text) return v;
  return std::nullopt;
}

std::filesystem::path settings_path_in(const std::filesystem::path& config_dir) {
  return config_dir / kSettingsFileName;
}
std::filesystem::path settings_temp_path(const std::filesystem::path& settings_path) {
  std::filesystem::path p = settings_path;
  return p.replace_extension("json.tmp");
}
std::filesystem::path settings_bad_path(const std::filesystem::path& settings_path) {
  std::filesystem::path p = settings_path;
  return p.replace_extension("json.bad");
}

std::string settings_json_text(const Settings& s) {
  using nlohmann::ordered_json;
  auto text_or_null = [](const std::optional<std::string>& t) -> ordered_json {
    return t ? ordered_json(*t) : ordered_json(nullptr);
  };
  ordered_json j = ordered_json::object();
  j["lastContext"] = text_or_null(s.last_context);
  j["pathSetupChoice"] = s.path_setup_choice
                             ? ordered_json(path_setup_choice_text(*s.path_setup_choice))
                             : ordered_json(nullptr);
  j["stopServiceOnQuit"] = s.stop_service_on_quit;
  j["firstRunDone"] = s.first_run_done;
  j["uiOpen"] = ui_open_text(s.ui_open);
  j["lastAppVersion"] = text_or_null(s.last_app_version);
  j["autoDownloadUpdates"] = s.auto_download_updates;
  j["osNotifications"] = s.os_notifications;
  ordered_json connections = ordered_json::array();
  for (const Connection& c : s.connections) {
    ordered_json o = ordered_json::object();
    o["id"] = c.id;
    o["label"] = c.label;
    o["target"] = c.target;
    if (c.local_port) o["localPort"] = *c.local_port;
    if (c.tunnel_pid) o["tunnelPid"] = *c.tunnel_pid;
    connections.push_back(std::move(o));
  }
  j["connections"] = std::move(connections);
  j["lastConnection"] = text_or_null(s.last_connection);
  return j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

Result<Settings, std::string> read_settings_text(std::string_view text) {
  return json::read_json_record<Settings>(text);
}

LoadedSettings load_settings(const std::filesystem::path& path) {
  LoadedSettings out;
  std::error_code ec;
  auto status = std::filesystem::status(path, ec);
  out.existed = !ec && status.type() != std::filesystem::file_type::not_found;

  auto bytes = read_file(path, kMaxSettingsBytes);
  if (!bytes && bytes.error() == std::errc::file_too_large) {
    settings_log()->warn("ignoring unreadable {}: the file holds more than the {} bytes a settings file may hold",
                         path.string(), kMaxSettingsBytes);
    keep_unreadable(path);
    return out;
  }
  if (!bytes && bytes.error() == std::errc::not_supported) {
    settings_log()->warn("ignoring unreadable {}: it is not a regular file", json::one_line(path.string()));
    keep_unreadable(path);
    return out;
  }
  if (!bytes) {
    if (bytes.error() != std::errc::no_such_file_or_directory) {
      settings_log()->warn("cannot read {}: {}", json::one_line(path.string()), bytes.error().message());
      if (out.existed) keep_unreadable(path);
    }
    return out;
  }
  auto settings = read_settings_text(*bytes);
  if (!settings) {
    settings_log()->warn("ignoring unreadable {}: {}", json::one_line(path.string()), settings.error());
    keep_unreadable(path);
    return out;
  }
  out.settings = std::move(settings).value();
  return out;
}

std::error_code save_settings(const Settings& settings, const std::filesystem::path& path) {
  std::lock_guard lock(save_mutex());
  return replace_file(path, settings_temp_path(path), settings_json_text(settings));
}

std::error_code save_settings_latest(const std::filesystem::path& path,
                                     const std::function<Settings()>& take_copy) {
  std::lock_guard lock(save_mutex());
  Settings newest = take_copy();
  return replace_file(path, settings_temp_path(path), settings_json_text(newest));
}

SettingsCell::SettingsCell(Settings initial, std::filesystem::path path)
    : settings_(std::move(initial)), path_(std::move(path)) {}

Settings SettingsCell::snapshot() const {
  std::lock_guard lock(mutex_);
  return settings_;
}

std::error_code SettingsCell::edit(const std::function<void(Settings&)>& change) {
  apply(change);
  return save_newest();
}

void SettingsCell::apply(const std::function<void(Settings&)>& change) {
  std::lock_guard lock(mutex_);
  change(settings_);
}

std::error_code SettingsCell::save_newest(FailureLevel level) {
  std::error_code ec = save_settings_latest(path_, [this] { return snapshot(); });
  if (ec)
    shell_log()->log(level == FailureLevel::warn ? spdlog::level::warn : spdlog::level::err,
                     "could not save {}: {}", json::one_line(path_.string()), ec.message());
  return ec;
}

void SettingsCell::queue_save() {
  std::lock_guard lock(queue_mutex_);
  queued_ += 1;
}

std::error_code SettingsCell::save_queued(FailureLevel level) {
  struct Done {
    SettingsCell& cell;
    ~Done() {
      std::lock_guard lock(cell.queue_mutex_);
      if (cell.queued_ > 0 && --cell.queued_ == 0) cell.queue_empty_.notify_all();
    }
  } done{*this};
  return save_newest(level);
}

bool SettingsCell::wait_for_queued_saves(std::chrono::milliseconds limit) const {
  std::unique_lock lock(queue_mutex_);
  return queue_empty_.wait_for(lock, limit, [this] { return queued_ == 0; });
}

Settings snapshot_settings(const SettingsCell& cell) { return cell.snapshot(); }

std::error_code edit_settings(SettingsCell& cell, const std::function<void(Settings&)>& change) {
  return cell.edit(change);
}

}  // namespace tessmerel
