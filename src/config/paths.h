#pragma once
// The application's identity and the per-user folders named after it.
#include <filesystem>
#include <string_view>

namespace tessmerel::config {

inline constexpr std::string_view kProductName = "Tessmerel";
inline constexpr std::string_view kIdentifier = "io.tessmerel.workbench";

// $XDG_CONFIG_HOME/io.tessmerel.workbench (else $HOME/.config/…): settings.json and
// .window-state.json live here.
std::filesystem::path config_dir();
// $XDG_DATA_HOME/io.tessmerel.workbench (else $HOME/.local/share/…): web data.
std::filesystem::path local_data_dir();
// $XDG_CACHE_HOME/io.tessmerel.workbench (else $HOME/.cache/…): downloaded updates.
std::filesystem::path cache_dir();
// local_data_dir()/"logs".
std::filesystem::path log_dir();

// The user's home folder: $HOME when set and absolute, else the password database entry
// of the current user, else "/" as a last resort (never empty).
std::filesystem::path home_dir();

}  // namespace tessmerel::config
