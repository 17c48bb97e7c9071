/*
 * Checks paths with the strict UTF-8 scan of cli/process, which also finds the sequences to
 * replace in a refused path's error.
 */
#include "cli/paths.h"

#include <fmt/format.h>

#include "cli/process.h"

namespace tessmerel::cli {

bool is_valid_utf8(std::string_view bytes) { return is_utf8(bytes); }

Result<std::string, CliError> require_utf8_path(const std::filesystem::path& path) {
  // On POSIX these are the stored bytes, with no conversion before the check.
  const std::string& bytes = path.native();
  if (is_valid_utf8(bytes)) return std::string(bytes);
  return Err{CliError::io(fmt::format("{} is not a UTF-8 path", lossy_utf8(bytes)))};
}

}  // namespace tessmerel::cli
