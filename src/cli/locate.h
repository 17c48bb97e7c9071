#pragma once
// Where the tessmerel command lives. Small, side-effect-free look-ups in the environment and
// the file system; nothing here runs the tool, logs or reports an error: every failure is
// "none".
//
// Layout of the tool's home that the application relies on:
//   <home>/current/tessmerel            the managed executable ("current" may be a link)
//   <home>/versions/<semver>/tessmerel  a native install
// An npm install is recognised by the package.json of the package @tessmerel/cli.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/runner.h"

namespace tessmerel::cli {

// An executable that belongs to an installed tool.
struct InstalledCli {
  // Native: the name of the versioned folder; npm: the package's "version".
  std::string version;
  // The executable path exactly as it was given, not the resolved one.
  std::filesystem::path executable;
  // "native" or "npm".
  std::string method;

  bool operator==(const InstalledCli&) const = default;
};

// Reads one environment variable; none when unset. The default reads the process
// environment; tests pass their own.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;
std::optional<std::string> process_env(std::string_view name);

// TESSMEREL_DESKTOP_CLI split at Unicode white space (no quoting): the first word is the
// program, the rest its leading arguments. None when unset, not UTF-8, or only white space.
std::optional<CliHandle> dev_cli_override(const EnvLookup& env = process_env);
std::optional<CliHandle> parse_dev_cli_override(std::string_view value);

// The user's profile folder: $HOME when set and not empty, else the home folder of the
// user's account entry; none when neither is known.
std::optional<std::filesystem::path> user_profile_dir(const EnvLookup& env = process_env);

// TESSMEREL_HOME when set and not empty (unchanged), else <profile>/.tessmerel.
std::optional<std::filesystem::path> cli_home(const EnvLookup& env = process_env);

// <home>/current/tessmerel (always formed; its existence is not tested).
std::filesystem::path managed_cli_exe(const std::filesystem::path& home);

// Whether the executable belongs to an installed tool: native when its resolved path lies in
// versions/<semver>/, npm when a package folder @tessmerel/cli with a readable "version" is
// found around it.
std::optional<InstalledCli> detect_cli_install(const std::filesystem::path& executable);

// The first candidate that exists and that detect_cli_install recognises.
std::optional<InstalledCli> find_installed_cli(std::vector<std::filesystem::path> candidates);

// The folders of a search-path text in order, split at ":", empty entries kept (an empty
// entry is the working folder).
std::vector<std::filesystem::path> split_search_path(std::string_view text);

// The "bin" folders of npm's global prefix, searched after PATH: $NPM_CONFIG_PREFIX (or
// npm_config_prefix), else the "prefix" of ~/.npmrc, else ~/.npm-global and /usr/local.
std::vector<std::filesystem::path> npm_global_bin_dirs(const EnvLookup& env = process_env);

// A tool the user already has, for the welcome page of a first run: the managed copy first,
// then "tessmerel" in each search-path folder in order, then npm's global bin folders.
// `path_env` is the search path kept for child processes (get_path_env); when none, the
// process's PATH is searched. None when the tool's home cannot be determined.
std::optional<InstalledCli> find_existing_cli(const std::optional<std::string>& path_env,
                                              const EnvLookup& env = process_env);

}  // namespace tessmerel::cli
