#pragma once
// Paths that become words of a tool command line. A word is text: a path whose bytes are not
// valid UTF-8 cannot be passed on faithfully, so such a run stops before any process starts.
#include <filesystem>
#include <string>

#include "cli/error.h"
#include "json/result.h"

namespace tessmerel::cli {

// The path's text, or CliError Io "{} is not a UTF-8 path" with the path written out with
// every invalid sequence replaced by U+FFFD.
Result<std::string, CliError> require_utf8_path(const std::filesystem::path& path);

// True when the bytes are valid UTF-8.
bool is_valid_utf8(std::string_view bytes);

}  // namespace tessmerel::cli
