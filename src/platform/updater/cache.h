#pragma once
// The folder downloads are kept in until they are installed.
//
// The cache folder and the application's folder above it are the application's own: neither
// may be a symbolic link, anything but a folder, or another user's. Whatever such a link
// points at (the configuration folder, the program's own folder) is somebody else's and is
// never cleared or made private. The folders above those two are the user's, who may have
// made any of them a link (a cache home on another disk).
#include <filesystem>
#include <optional>
#include <string>

#include "platform/updater/errors.h"
#include "platform/updater/fd.h"

namespace tessmerel::platform::updater {

// The cache folder `dir`, made (0700) with its parent when missing and made private.
Outcome<std::filesystem::path> make_cache_dir(const std::filesystem::path& dir);

// True for the name of a download: "download-", 12 lowercase hex digits, ".part".
bool is_download_name(const std::string& name);

}  // namespace tessmerel::platform::updater
