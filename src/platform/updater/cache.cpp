/*
 * Creates, checks and empties the folder that holds update downloads. Making and clearing both go
 * through open_cache_dir, which opens the base folder, the application's folder and the cache
 * folder in turn, the last two relative to the descriptor of the one above. Permissions are
 * changed and files deleted through the resulting descriptor, so the work hits the folder that was
 * checked even if a path is swapped meanwhile.
 */
#include "platform/updater/cache.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <fmt/format.h>

#include "platform/updater/updater.h"

namespace tessmerel::platform::updater {
namespace {

Error refused(const std::filesystem::path& dir, std::string_view why) {
  return Error{ErrorKind::Io, fmt::format("The update cache folder {} {}; refusing to use it.", dir.string(), why), false};
}

// Opens the folder `name` in the open folder `at`, never through a symbolic link, making it
// (0700) first when `create` is set; it must be this user's folder. No folder and no `create`
// gives an Io error with errno ENOENT's text.
Outcome<int> open_own_dir(int at, const std::filesystem::path& shown, bool create) {
  // Only the last component is opened, relative to `at`; the full path serves the messages.
  const std::string name = shown.filename().string();
  // Something already there is no error yet: the open and the owner check below decide whether it
  // can be used.
  if (create && ::mkdirat(at, name.c_str(), 0700) != 0 && errno != EEXIST) return Err{io_error(errno, shown.string())};
  const int fd = ::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    // Kept because fstatat overwrites errno. The open has already failed here; the second look
    // only picks a clearer message.
    const int err = errno;
    struct stat st {};
    if (::fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      if (S_ISLNK(st.st_mode)) return Err{refused(shown, "is a symbolic link")};
      if (!S_ISDIR(st.st_mode)) return Err{refused(shown, "is not a folder")};
    }
    return Err{io_error(err, shown.string())};
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_uid != ::geteuid()) {
    ::close(fd);
    return Err{refused(shown, "belongs to another user")};
  }
  return fd;
}

// The cache folder, opened through its parent; both are checked as the application's own.
Outcome<int> open_cache_dir(const std::filesystem::path& dir, bool create) {
  const auto app_dir = dir.parent_path();
  const auto base = app_dir.parent_path();
  // For /home/u/.cache/app/updates the parts are `updates`, `app` and /home/u/.cache. A trailing
  // slash or a path such as app/updates leaves one of them empty and is refused.
  if (dir.filename().empty() || app_dir.filename().empty() || base.empty())
    return Err{refused(dir, "is not a folder of the application’s own")};
  if (create) {
    std::error_code ec;
    std::filesystem::create_directories(base, ec);
    if (ec) return Err{io_error(ec.value(), base.string())};
  }
  Fd above{::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (above.fd < 0) return Err{io_error(errno, base.string())};
  auto app = open_own_dir(above.fd, app_dir, create);
  if (!app) return app;
  // Closes the application's folder on return; the descriptor of the cache folder stays valid and
  // belongs to the caller.
  Fd app_fd{*app};
  return open_own_dir(app_fd.fd, dir, create);
}

}  // namespace

bool is_download_name(const std::string& name) {
  constexpr std::string_view prefix = "download-", suffix = ".part";
  // The exact length, 9 + 12 + 5 = 26, also keeps the loop below inside the name.
  if (name.size() != prefix.size() + 12 + suffix.size() || !name.starts_with(prefix) || !name.ends_with(suffix))
    return false;
  for (std::size_t i = prefix.size(); i < prefix.size() + 12; ++i) {
    // The character functions are undefined for negative values, which a plain char can hold.
    const auto c = static_cast<unsigned char>(name[i]);
    if (!std::isxdigit(c) || std::isupper(c)) return false;
  }
  return true;
}

Outcome<std::filesystem::path> make_cache_dir(const std::filesystem::path& dir) {
  auto fd = open_cache_dir(dir, true);
  if (!fd) return Err{fd.error()};
  Fd cache{*fd};
  // The mode given to mkdirat applies only to a new folder; one that already existed may be open
  // to others.
  if (::fchmod(cache.fd, 0700) != 0) return Err{io_error(errno, dir.string())};
  return dir;
}

std::optional<std::string> clear_cache(const std::filesystem::path& cache_dir,
                                       const std::optional<std::filesystem::path>& keep) {
  // Nothing cached yet (no folder, or none of the folders above it).
  struct stat st {};
  // Only a missing path counts as nothing to clear; other failures come up again in the open
  // below, which reports them.
  if (::lstat(cache_dir.c_str(), &st) != 0 && errno == ENOENT) return std::nullopt;
  auto fd = open_cache_dir(cache_dir, false);
  if (!fd) return fd.error().message;
  // A file outside this folder needs no protection here; the empty name then matches no entry.
  const std::string kept = keep && keep->parent_path() == cache_dir ? keep->filename().string() : std::string();
  // On success the listing owns the descriptor and closedir closes it; on failure it is still ours
  // to close.
  DIR* listing = ::fdopendir(*fd);
  if (!listing) {
    const int err = errno;
    ::close(*fd);
    return io_error(err, cache_dir.string()).message;
  }
  const int at = ::dirfd(listing);
  while (const dirent* entry = ::readdir(listing)) {
    const std::string name = entry->d_name;
    if (name == kept || !is_download_name(name)) continue;
    // Folders, links and other users' files stay, even under a download's name.
    if (::fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid())
      ::unlinkat(at, name.c_str(), 0);
  }
  ::closedir(listing);
  return std::nullopt;
}

}  // namespace tessmerel::platform::updater
