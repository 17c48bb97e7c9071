/*
 * Resolves the per-user folders from the XDG variables, with folders under the home directory as
 * fallback, and appends the application identifier. Each call reads the environment anew, and the
 * folders are not created here.
 */
#include "config/paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace tessmerel::config {
namespace {

// An XDG base variable counts only when it is set to an absolute path; relative values are
// ignored as the base-directory rules require.
std::filesystem::path xdg_base(const char* variable, const char* fallback_under_home) {
  // An empty value fails the first-character test as well, so it counts as unset.
  if (const char* v = std::getenv(variable); v && v[0] == '/') return std::filesystem::path(v);
  return home_dir() / fallback_under_home;
}

}  // namespace

std::filesystem::path home_dir() {
  if (const char* h = std::getenv("HOME"); h && h[0] == '/') return std::filesystem::path(h);
  // sysconf returns -1 when there is no fixed limit; the buffer then gets 16384 bytes.
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* result = nullptr;
  // A user without an entry also yields 0, but with a null result, so both are tested. pw_dir
  // points into buffer, hence the copy into a path before returning.
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &result) == 0 && result && result->pw_dir &&
      result->pw_dir[0] == '/') {
    return std::filesystem::path(result->pw_dir);
  }
  return std::filesystem::path("/");
}

std::filesystem::path config_dir() { return xdg_base("XDG_CONFIG_HOME", ".config") / kIdentifier; }

std::filesystem::path local_data_dir() { return xdg_base("XDG_DATA_HOME", ".local/share") / kIdentifier; }

std::filesystem::path cache_dir() { return xdg_base("XDG_CACHE_HOME", ".cache") / kIdentifier; }

std::filesystem::path log_dir() { return local_data_dir() / "logs"; }

}  // namespace tessmerel::config
