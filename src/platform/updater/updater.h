#pragma once
// The update service: asks the release feed whether a newer build exists, downloads it to a
// private cache file (capped, with a stall limit), verifies its minisign signature and the
// version the signature names, and installs it by replacing the AppImage file.
//
// Every call blocks; run it on a thread of its own and end it early through `abort`.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/result.h"
#include "platform/updater/errors.h"
#include "platform/updater/http.h"

namespace tessmerel::platform::updater {

struct UpdaterSettings {
  std::string pubkey;                // the "updater" block's "pubkey"
  bool require_signed_version = true;
  TlsSettings tls;
  std::uint64_t manifest_cap = 1 << 20;
  std::uint64_t download_cap = std::uint64_t{512} << 20;
  std::chrono::milliseconds stall_limit{120000};
  std::chrono::milliseconds connect_timeout{30000};
  std::filesystem::path cache_dir;   // downloads go here (made 0700)
  std::string arch;                  // empty: this machine's
};

// A release newer than the running version.
struct Release {
  std::string version;
  std::string url;
  std::string signature;
  std::optional<std::string> notes;
  bool allow_http_loopback = false;  // the feed itself was plain http on this machine
};

// A downloaded and verified build in the cache.
struct VerifiedFile {
  std::filesystem::path path;
  std::string digest;  // BLAKE2b-256, hex
  std::uint64_t size = 0;
};

// This machine's architecture as release keys name it ("x86_64", "aarch64", "i686", "armv7"),
// or the unsupported-architecture error.
Outcome<std::string> machine_arch();
// "linux-<arch>-appimage", then "linux-<arch>".
std::vector<std::string> platform_keys(std::string_view arch);

// True when a is a semantic version above b, build metadata ordered too (no build ranks
// below any build; identifiers compare like pre-release ones). False when either fails to
// parse.
bool version_ahead(std::string_view a, std::string_view b);

// Reads a manifest; nothing when its version is not above `current`.
Outcome<std::optional<Release>> read_manifest(std::string_view body, std::string_view current,
                                             const std::vector<std::string>& keys);

// Fetches the manifest at `feed_url` and reads it.
Outcome<std::optional<Release>> check_feed(const UpdaterSettings& settings, const std::string& feed_url,
                                           std::string_view current, const std::atomic<bool>* abort = nullptr);

// Each piece's length and the total when known.
using Progress = std::function<void(std::uint64_t length, std::optional<std::uint64_t> total)>;

// Downloads the release to a new file in the cache and verifies it; the file is removed on
// any failure.
Outcome<VerifiedFile> download_release(const UpdaterSettings& settings, const Release& release,
                                       const Progress& progress, const std::atomic<bool>* abort = nullptr);

// The file an install replaces: $APPIMAGE when it names an absolute regular file in a folder
// we can write; otherwise why this build cannot update itself.
tessmerel::Result<std::filesystem::path, std::string> appimage_target(const char* appimage);

// Replaces `target` with the verified file: a new file beside it (never writing into the
// running one), synced, its digest matched, the old mode kept, renamed over, the folder
// synced. A failure leaves the old file and no new one.
Outcome<std::filesystem::path> install_file(const VerifiedFile& file, const std::filesystem::path& target);

// Removes downloads left in the cache (at start and when a build is replaced): this user's
// regular files named as downloads are removed, nothing else. A cache folder that cannot be
// used (a symbolic link, not a folder, another user's) is left alone and the answer says why;
// a missing one is no failure.
std::optional<std::string> clear_cache(const std::filesystem::path& cache_dir,
                                       const std::optional<std::filesystem::path>& keep = {});

}  // namespace tessmerel::platform::updater
