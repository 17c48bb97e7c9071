/*
 * Finds the AppImage that may be replaced and puts a verified download in its place. The new
 * content is written to a temporary file beside the target, hashed as it is copied, compared with
 * the digest in the VerifiedFile, flushed, and then renamed over the target. Until that rename the
 * target is untouched, so an earlier failure leaves the old application as it was. Leftovers of
 * interrupted installs are cleared before the copy starts.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <fmt/format.h>
#include <vector>

#include "platform/updater/fd.h"
#include "platform/updater/sodium_api.h"
#include "platform/updater/updater.h"

namespace tessmerel::platform::updater {
namespace {

// Copies `in` to `out`, returning the BLAKE2b-256 of what was copied.
Outcome<std::string> copy_hashing(const SodiumApi& lib, int in, int out, const std::filesystem::path& from, const std::filesystem::path& to) {
  crypto_generichash_state st;
  lib.generichash_init(&st, nullptr, 0, crypto_generichash_BYTES);
  std::vector<unsigned char> buf(1 << 20);
  // The hash covers the very buffer that is written, so the digest describes the bytes that were
  // copied even if the source changes meanwhile.
  for (;;) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Err{io_error(errno, from.string())};
    if (n == 0) break;
    lib.generichash_update(&st, buf.data(), static_cast<std::size_t>(n));
    const unsigned char* p = buf.data();
    std::size_t left = static_cast<std::size_t>(n);
    // write may take fewer bytes than asked, so the rest is sent again from where it stopped. A
    // result of 0 is reported as EIO, since retrying it could loop forever.
    while (left > 0) {
      ssize_t w = ::write(out, p, left);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return Err{io_error(w < 0 ? errno : EIO, to.string())};
      p += w;
      left -= static_cast<std::size_t>(w);
    }
  }
  std::array<unsigned char, crypto_generichash_BYTES> out_hash{};
  lib.generichash_final(&st, out_hash.data(), out_hash.size());
  return sodium_hex(lib, out_hash.data(), out_hash.size());
}

// The name of an install's temporary copy of `target`: ".<name>.update-" and 12 hex digits.
bool is_install_temp_of(const std::string& name, const std::string& target_name) {
  // For "App.AppImage" the prefix is 21 characters, so a match has exactly 33. Uppercase digits
  // are refused because sodium_random_hex writes lowercase ones.
  const std::string prefix = "." + target_name + ".update-";
  if (name.size() != prefix.size() + 12 || name.compare(0, prefix.size(), prefix) != 0) return false;
  for (std::size_t i = prefix.size(); i < name.size(); ++i)
    if (!std::isxdigit(static_cast<unsigned char>(name[i])) || std::isupper(static_cast<unsigned char>(name[i])))
      return false;
  return true;
}

// Copies left by an install that was cut short (the application killed or the machine off
// mid-copy) are as big as the application: they go before the next copy is made. Installs run
// one at a time, so none of them is in use.
void remove_earlier_install_temps(const std::filesystem::path& target) {
  const std::string target_name = target.filename().string();
  std::error_code ec;
  // The error_code forms keep a folder that can't be read from throwing: the loop just ends, and
  // the install goes on without the cleanup.
  for (auto it = std::filesystem::directory_iterator(target.parent_path(), ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    // lstat looks at the entry itself, so a symbolic link with a matching name is left alone, as
    // are files of other users.
    struct stat st {};
    const auto& p = it->path();
    if (is_install_temp_of(p.filename().string(), target_name) && ::lstat(p.c_str(), &st) == 0 &&
        S_ISREG(st.st_mode) && st.st_uid == ::geteuid())
      ::unlink(p.c_str());
  }
}

}  // namespace

// Null and empty values, relative paths and symbolic links are refused. The folder must be
// writable, rather than the file, because the install creates and renames entries there.
tessmerel::Result<std::filesystem::path, std::string> appimage_target(const char* appimage) {
  if (!appimage || !*appimage) return Err{std::string("APPIMAGE is not set: this build was not started from an AppImage")};
  std::filesystem::path path(appimage);
  if (!path.is_absolute()) return Err{fmt::format("APPIMAGE is not an absolute path: {}", appimage)};
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return Err{fmt::format("APPIMAGE does not name a regular file: {}", appimage)};
  const auto folder = path.parent_path();
  if (::access(folder.c_str(), W_OK) != 0)
    return Err{fmt::format("the folder of the AppImage cannot be written: {}", folder.string())};
  return path;
}

Outcome<std::filesystem::path> install_file(const VerifiedFile& file, const std::filesystem::path& target) {
  std::string why;
  const SodiumApi* lib = sodium_api(&why);
  if (!lib) return Err{Error{ErrorKind::Other, "The signature library could not start: " + why, false}};
  struct stat old {};
  if (::lstat(target.c_str(), &old) != 0) return Err{io_error(errno, target.string())};
  if (!S_ISREG(old.st_mode)) return Err{io_error(S_ISDIR(old.st_mode) ? EISDIR : EINVAL, target.string())};
  Fd in{::open(file.path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (in.fd < 0) return Err{io_error(errno, file.path.string())};

  const auto folder = target.parent_path();
  remove_earlier_install_temps(target);
  std::filesystem::path temp;
  Fd out;
  // O_EXCL makes open fail on an existing name instead of reusing it. A collision gets a new
  // random name, up to eight tries; other errors end at once.
  for (int attempt = 0; attempt < 8 && out.fd < 0; ++attempt) {
    temp = folder / fmt::format(".{}.update-{}", target.filename().string(), sodium_random_hex(*lib, 6));
    out.fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (out.fd < 0 && errno != EEXIST) return Err{io_error(errno, temp.string())};
  }
  if (out.fd < 0) return Err{io_error(EEXIST, temp.string())};
  // Deletes the temporary copy on every early return below. It is declared after the open
  // succeeded, so it can't remove a file that this call didn't create.
  struct Remove {
    const std::filesystem::path* path;
    bool keep = false;
    ~Remove() {
      if (!keep) ::unlink(path->c_str());
    }
  } remove{&temp};

  auto digest = copy_hashing(*lib, in.fd, out.fd, file.path, temp);
  if (!digest) return Err{digest.error()};
  if (*digest != file.digest)
    return Err{Error{ErrorKind::Other, "The downloaded update changed after it was verified.", false}};
  // The copy was created with 0600, so it takes the old file's permission bits: a mode of 0100755
  // masked with 07777 gives 0755.
  if (::fchmod(out.fd, old.st_mode & 07777) != 0) return Err{io_error(errno, temp.string())};
  // The data must reach the disk before the rename, or a power cut could leave the target's name
  // on an incomplete file.
  if (::fsync(out.fd) != 0) return Err{io_error(errno, temp.string())};
  ::close(out.fd);
  out.fd = -1;
  // Both paths are in one folder, so the rename replaces the target in a single step.
  if (::rename(temp.c_str(), target.c_str()) != 0) return Err{io_error(errno, target.string())};
  remove.keep = true;
  // Flushing the folder makes the rename itself durable. A failure is ignored because the new file
  // is already in place.
  Fd dir{::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (dir.fd >= 0) ::fsync(dir.fd);
  return target;
}

}  // namespace tessmerel::platform::updater
