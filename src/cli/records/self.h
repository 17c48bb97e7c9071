/*
 * Record types for four answers, with the describe functions that bind their JSON keys and the
 * functions that read them from text. The install method, update state and application
 * registration are the types of the hello answer, so both answers share one format for them. Flags
 * are kept as the tool reports them; the one conclusion drawn from a record is has_managed_entry,
 * which looks through the entries of a SelfStatus.
 */
#pragma once
// Answers of the tool's self-management verbs: "self status", "self install", "self
// uninstall" and "desktop register".
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/records/hello.h"
#include "json/reader.h"
#include "json/result.h"

namespace tessmerel::cli {

// managed is a required key of its own and is not worked out from the two paths, so real_path may
// be empty on a managed entry.
struct PathEntry {
  std::string path;
  std::optional<std::string> real_path;
  bool managed = false;
  bool operator==(const PathEntry&) const = default;
};
inline void describe(json::Record& r, PathEntry& v) {
  r.name("PathEntry");
  r.required("path", v.path);
  r.optional("realPath", v.real_path);
  r.required("managed", v.managed);
}

// Nothing here checks the members against each other: current need not appear in versions, and
// shadowed is not compared with on_path.
struct SelfStatus {
  bool installed = false;
  InstallMethod install_method = InstallMethod::Unknown;
  std::string version;
  std::string release_channel;
  std::string home;
  std::optional<std::string> current;
  std::vector<std::string> versions;
  std::optional<std::string> path_setup;
  std::vector<PathEntry> on_path;
  bool shadowed = false;
  std::optional<UpdateSummary> update;
  bool operator==(const SelfStatus&) const = default;
};
// versions and onPath are required keys, but an empty list is a valid value; an empty onPath makes
// has_managed_entry false.
inline void describe(json::Record& r, SelfStatus& v) {
  r.name("SelfStatus");
  r.required("installed", v.installed);
  r.required("installMethod", v.install_method);
  r.required("version", v.version);
  r.required("releaseChannel", v.release_channel);
  r.required("home", v.home);
  r.optional("current", v.current);
  r.required("versions", v.versions);
  r.optional("pathSetup", v.path_setup);
  r.required("onPath", v.on_path);
  r.required("shadowed", v.shadowed);
  r.optional("update", v.update);
}

// current and path_setup are plain strings here but optionals in SelfStatus, so code that handles
// both records must allow for an empty optional only there.
struct SelfInstallResult {
  std::string version;
  std::string current;
  std::string installed_by;
  std::string path_setup;
  std::optional<std::string> path_changed;
  std::optional<std::string> hint;
  bool operator==(const SelfInstallResult&) const = default;
};
inline void describe(json::Record& r, SelfInstallResult& v) {
  r.name("SelfInstallResult");
  r.required("version", v.version);
  r.required("current", v.current);
  r.required("installedBy", v.installed_by);
  r.required("pathSetup", v.path_setup);
  r.optional("pathChanged", v.path_changed);
  r.optional("hint", v.hint);
}

// The registration key is required whatever the value of registered.
struct DesktopRegisterResult {
  bool registered = false;
  std::string path;
  DesktopRegistration registration;
  bool operator==(const DesktopRegisterResult&) const = default;
};
inline void describe(json::Record& r, DesktopRegisterResult& v) {
  r.name("DesktopRegisterResult");
  r.required("registered", v.registered);
  r.required("path", v.path);
  r.required("registration", v.registration);
}

// purged is reported separately and does not follow from removed, which may be empty.
struct SelfUninstallResult {
  std::vector<std::string> removed;
  bool purged = false;
  bool operator==(const SelfUninstallResult&) const = default;
};
inline void describe(json::Record& r, SelfUninstallResult& v) {
  r.name("SelfUninstallResult");
  r.required("removed", v.removed);
  r.required("purged", v.purged);
}

// True when at least one search-path entry is the copy the tool manages.
bool has_managed_entry(const SelfStatus& status);

Result<SelfStatus, std::string> read_self_status(std::string_view text);
Result<SelfInstallResult, std::string> read_self_install_result(std::string_view text);
Result<DesktopRegisterResult, std::string> read_desktop_register_result(std::string_view text);
Result<SelfUninstallResult, std::string> read_self_uninstall_result(std::string_view text);

}  // namespace tessmerel::cli
