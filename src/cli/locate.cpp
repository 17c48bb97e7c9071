/*
 * Finds an installed tessmerel command and tells its version and kind of install from the file
 * layout, without running it. find_existing_cli tries the managed executable under the CLI home,
 * then the search path, then npm's global bin folders, and returns the first candidate that
 * detect_cli_install recognises. That takes a version, read from a folder name below "versions" or
 * from a package.json. Variables are read through the caller's EnvLookup, with the password
 * database as a fallback for the home folder. The developer override is a separate path that only
 * splits a command line.
 */
#include "cli/locate.h"
#include "cli/text.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>

#include <nlohmann/json.hpp>

#include "cli/paths.h"
#include "config/semver.h"
#include "json/generic.h"
#include "json/text.h"

namespace tessmerel::cli {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kExeName = "tessmerel";


// Follows links, so a dangling link gives false; a folder passes, because the file type is not
// tested.
bool can_stat(const fs::path& p) {
  std::error_code ec;
  const auto st = fs::status(p, ec);
  return !ec && fs::exists(st);
}

// The error_code overload makes an unreadable or missing path false instead of an exception.
bool is_regular(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// The "version" string of <folder>/package.json; none on any failure.
std::optional<std::string> package_version(const fs::path& folder) {
  std::ifstream in(folder / "package.json", std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad() || !is_valid_utf8(text)) return std::nullopt;
  const auto parsed = json::parse_generic(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const nlohmann::json& doc = *parsed;
  const auto it = doc.find("version");
  if (it == doc.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

bool is_package_folder(const fs::path& p) {
  return p.filename() == "cli" && p.parent_path().filename() == "@tessmerel" &&
         is_regular(p / "package.json");
}

std::optional<fs::path> find_package_folder(const fs::path& resolved, const fs::path& given) {
  // The executable inside its own package folder (a link into lib/node_modules, say).
  for (fs::path p = resolved; !p.empty(); p = p.parent_path()) {
    if (is_package_folder(p)) return p;
    // The parent of a root folder is the root itself, so without this stop the walk up an absolute
    // path would never end.
    if (p == p.parent_path()) break;
  }
  // A launcher beside node_modules, or in a prefix's bin beside lib/node_modules.
  if (given.empty()) return std::nullopt;
  // The launcher's place comes from the path as given, not the resolved one, since a link's target
  // may lie elsewhere. /usr/local/bin/tessmerel tries /usr/local/bin/node_modules first, then
  // /usr/local/bin/../lib/node_modules.
  const fs::path folder = given.parent_path();
  // A bare file name has an empty parent, which stands for the working folder.
  const fs::path base = folder.empty() ? fs::path(".") : folder;
  for (const fs::path& candidate :
       {base / "node_modules" / "@tessmerel" / "cli",
        base / ".." / "lib" / "node_modules" / "@tessmerel" / "cli"}) {
    if (is_regular(candidate / "package.json")) return candidate;
  }
  return std::nullopt;
}

// The first prefix that is not empty is returned. A file that cannot be opened yields no lines and
// so no value.
std::optional<std::string> read_npmrc_prefix(const fs::path& npmrc) {
  std::ifstream in(npmrc);
  std::string line;
  while (std::getline(in, line)) {
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key(json::trim_space(line.substr(0, eq)));
    if (key != "prefix") continue;
    std::string value(json::trim_space(line.substr(eq + 1)));
    // The length test keeps a lone quote character from being taken for both ends of a quoted
    // value.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front())
      value = value.substr(1, value.size() - 2);
    if (!value.empty()) return value;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> process_env(std::string_view name) {
  // getenv needs a terminated string, which a view does not promise, hence the temporary. A
  // variable set to nothing gives an empty string, not an absent value.
  const char* v = std::getenv(std::string(name).c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

// The first word is the program and the others its arguments: "node cli.js" gives program "node"
// and one argument. A value without words counts as no override.
std::optional<CliHandle> parse_dev_cli_override(std::string_view value) {
  if (!is_valid_utf8(value)) return std::nullopt;
  auto words = split_unicode_space(value);
  if (words.empty()) return std::nullopt;
  CliHandle handle;
  handle.program = words.front();
  handle.args.assign(std::make_move_iterator(words.begin() + 1),
                     std::make_move_iterator(words.end()));
  return handle;
}

std::optional<CliHandle> dev_cli_override(const EnvLookup& env) {
  const auto value = env("TESSMEREL_DESKTOP_CLI");
  if (!value) return std::nullopt;
  return parse_dev_cli_override(*value);
}

// An empty HOME is treated like an unset one and leads to the password database.
std::optional<fs::path> user_profile_dir(const EnvLookup& env) {
  if (auto home = env("HOME"); home && !home->empty()) return fs::path(*home);
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf returns -1 when the system names no limit; the fixed size is used then.
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  // getpwuid_r also returns 0 when the user has no entry, so `found` must be checked too. The
  // folder's text lives in `buf`, and the returned path copies it before the buffer goes.
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found &&
      found->pw_dir && *found->pw_dir)
    return fs::path(found->pw_dir);
  return std::nullopt;
}

// TESSMEREL_HOME is taken as it stands, while ".tessmerel" is added only to the profile folder:
// HOME=/home/u gives /home/u/.tessmerel.
std::optional<fs::path> cli_home(const EnvLookup& env) {
  if (auto home = env("TESSMEREL_HOME"); home && !home->empty()) return fs::path(*home);
  auto profile = user_profile_dir(env);
  if (!profile) return std::nullopt;
  return *profile / ".tessmerel";
}

fs::path managed_cli_exe(const fs::path& home) { return home / "current" / kExeName; }

// Links are resolved only to find the version; the result keeps the path as given, so it goes on
// following a link that is later pointed at another version.
std::optional<InstalledCli> detect_cli_install(const fs::path& executable) {
  std::error_code ec;
  fs::path resolved = fs::canonical(executable, ec);
  if (ec) resolved = executable;

  // Native: .../versions/<semver>/<executable>.
  const fs::path version_dir = resolved.parent_path();
  const fs::path versions = version_dir.parent_path();
  if (version_dir.has_filename() && versions.has_filename() && versions.filename() == "versions") {
    const std::string name = version_dir.filename().native();
    // Both the folder name "versions" and a semantic version below it are required:
    // versions/1.4.2/tessmerel is native, while versions/latest/tessmerel goes on to the npm
    // check.
    if (is_valid_utf8(name) && config::SemVer::parse(name))
      return InstalledCli{name, executable, "native"};
  }

  // npm (and package managers with the same layout).
  const auto package = find_package_folder(resolved, executable);
  if (!package) return std::nullopt;
  auto version = package_version(*package);
  if (!version) return std::nullopt;
  return InstalledCli{std::move(*version), executable, "npm"};
}

std::optional<InstalledCli> find_installed_cli(std::vector<fs::path> candidates) {
  for (auto& candidate : candidates) {
    if (!can_stat(candidate)) continue;
    // A file that exists but has no recognisable version does not end the search.
    if (auto found = detect_cli_install(candidate)) return found;
  }
  return std::nullopt;
}

// Empty entries are kept: "/a::/b" gives "/a", "" and "/b", and an empty text gives one empty
// entry.
std::vector<fs::path> split_search_path(std::string_view text) {
  std::vector<fs::path> entries;
  std::size_t start = 0;
  while (true) {
    const auto colon = text.find(':', start);
    entries.emplace_back(text.substr(start, colon == std::string_view::npos ? text.npos : colon - start));
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  return entries;
}

// The first source that names a prefix decides alone; the two default folders are used only when
// neither the environment nor .npmrc has one.
std::vector<fs::path> npm_global_bin_dirs(const EnvLookup& env) {
  for (const char* name : {"NPM_CONFIG_PREFIX", "npm_config_prefix"}) {
    if (auto prefix = env(name); prefix && !prefix->empty()) return {fs::path(*prefix) / "bin"};
  }
  const auto profile = user_profile_dir(env);
  if (profile) {
    if (auto prefix = read_npmrc_prefix(*profile / ".npmrc")) {
      fs::path p = *prefix;
      // Only a leading "~/" is expanded, so "~/npm" becomes <profile>/npm. Both characters are
      // cut, because joining a path that starts with a slash would discard the profile folder.
      if (prefix->rfind("~/", 0) == 0) p = *profile / prefix->substr(2);
      return {p / "bin"};
    }
  }
  std::vector<fs::path> dirs;
  if (profile) dirs.push_back(*profile / ".npm-global" / "bin");
  dirs.emplace_back("/usr/local/bin");
  return dirs;
}

std::optional<InstalledCli> find_existing_cli(const std::optional<std::string>& path_env,
                                              const EnvLookup& env) {
  const auto home = cli_home(env);
  if (!home) return std::nullopt;

  std::vector<fs::path> entries;
  // A given path_env replaces PATH even when it is empty; the two are not merged.
  if (path_env) {
    entries = split_search_path(*path_env);
  } else if (auto path = env("PATH")) {
    entries = split_search_path(*path);
  }
  // Appended last, so a command on the search path wins over one in npm's folders.
  for (auto& dir : npm_global_bin_dirs(env)) entries.push_back(std::move(dir));

  const fs::path managed = managed_cli_exe(*home);
  // Tested before the search path, so a recognised managed install wins over any other copy.
  if (can_stat(managed)) {
    if (auto found = detect_cli_install(managed)) return found;
  }
  for (const auto& entry : entries) {
    if (auto found = find_installed_cli({entry / kExeName})) return found;
  }
  return std::nullopt;
}

}  // namespace tessmerel::cli
