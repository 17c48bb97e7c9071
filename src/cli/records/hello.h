/*
 * Plain data types for one JSON answer, each paired with a describe function that ties JSON keys
 * to the members of a value. DesktopHello is the root: its describe names the nested records,
 * whose types come first because a member's type must be complete. read_desktop_hello turns the
 * text into this tree or returns an error string. Members bound with r.optional stay empty when
 * their key is absent or null; the others are bound with r.required. InstallMethod, UpdateSummary
 * and DesktopRegistration also serve other record headers, so a change to them reaches those
 * answers too.
 */
#pragma once
// The answer of "desktop hello --json": the tool's protocol support, itself, its folders, the
// local service, the account, the hosted endpoints, the preferences, this application's
// registration, its update state and the telemetry setting.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "cli/records/service.h"
#include "json/reader.h"
#include "json/result.h"

namespace tessmerel::cli {

// How the tool was installed. Texts are matched exactly; any other text is Unknown.
enum class InstallMethod : std::uint8_t { Native, Npm, Yarn, Pnpm, Volta, Unknown };
// The unnamed pointer is not read; its type alone selects this overload. The size 5 goes with the
// five rows, so a new method needs an enumerator, a row, a larger size and a case in
// install_method_name. Unknown has no row and is the fallback: "npm" reads as Npm, while "NPM"
// reads as Unknown.
constexpr json::ValueSet<InstallMethod, 5> json_value_set(InstallMethod*) {
  return {{{{"native", InstallMethod::Native},
            {"npm", InstallMethod::Npm},
            {"yarn", InstallMethod::Yarn},
            {"pnpm", InstallMethod::Pnpm},
            {"volta", InstallMethod::Volta}}},
          InstallMethod::Unknown};
}
// The printed name used in log lines: "Native", "Npm", "Yarn", "Pnpm", "Volta", "Unknown".
std::string_view install_method_name(InstallMethod method);

struct ProtocolSupport {
  std::uint32_t current = 0;
  std::vector<std::uint32_t> supports;
  bool operator==(const ProtocolSupport&) const = default;
};
// v is a non-const reference because the members are filled through the record, which must
// therefore not outlive v. The strings are the JSON keys and form the contract with the tool; the
// C++ member names can change without touching it.
inline void describe(json::Record& r, ProtocolSupport& v) {
  r.name("ProtocolSupport");
  r.required("current", v.current);
  r.required("supports", v.supports);
}

struct CliInfo {
  std::string version;
  // Starts as Unknown rather than Native, the first enumerator, so a value that has not been read
  // yet claims no method.
  InstallMethod install_method = InstallMethod::Unknown;
  std::string release_channel;
  std::string executable;
  std::string node;
  std::string platform;
  bool operator==(const CliInfo&) const = default;
};
inline void describe(json::Record& r, CliInfo& v) {
  r.name("CliInfo");
  r.required("version", v.version);
  r.required("installMethod", v.install_method);
  r.required("releaseChannel", v.release_channel);
  r.required("executable", v.executable);
  r.required("node", v.node);
  r.required("platform", v.platform);
}

struct Paths {
  std::string home;
  std::string logs;
  std::optional<std::string> current;
  bool operator==(const Paths&) const = default;
};
inline void describe(json::Record& r, Paths& v) {
  r.name("Paths");
  r.required("home", v.home);
  r.required("logs", v.logs);
  r.optional("current", v.current);
}

// Only running is required, so {"running": false} is enough and leaves the four optionals empty.
// An absent port stays distinct from port 0.
struct DaemonSummary {
  bool running = false;
  std::optional<std::string> url;
  std::optional<std::uint16_t> port;
  std::optional<std::uint32_t> pid;
  std::optional<std::string> version;
  bool operator==(const DaemonSummary&) const = default;
};
inline void describe(json::Record& r, DaemonSummary& v) {
  r.name("DaemonSummary");
  r.required("running", v.running);
  r.optional("url", v.url);
  r.optional("port", v.port);
  r.optional("pid", v.pid);
  r.optional("version", v.version);
}

struct AccountContext {
  std::string organization_id;
  std::string name;
  std::string email;
  bool operator==(const AccountContext&) const = default;
};
inline void describe(json::Record& r, AccountContext& v) {
  r.name("AccountContext");
  r.required("organizationId", v.organization_id);
  r.required("name", v.name);
  r.required("email", v.email);
}

// signed_in is not checked against the other members, so even when it is true each optional has to
// be tested before use.
struct AccountSummary {
  bool signed_in = false;
  std::optional<std::string> organization;
  std::optional<std::string> device;
  std::optional<std::string> name;
  std::optional<std::string> email;
  // None (absent or null) differs from an empty list.
  std::optional<std::vector<AccountContext>> contexts;
  bool operator==(const AccountSummary&) const = default;
};
inline void describe(json::Record& r, AccountSummary& v) {
  r.name("AccountSummary");
  r.required("signedIn", v.signed_in);
  r.optional("organization", v.organization);
  r.optional("device", v.device);
  r.optional("name", v.name);
  r.optional("email", v.email);
  r.optional("contexts", v.contexts);
}

struct Endpoints {
  std::string app_url;
  std::string api_url;
  std::string workspace_url;
  bool operator==(const Endpoints&) const = default;
};
inline void describe(json::Record& r, Endpoints& v) {
  r.name("Endpoints");
  r.required("appUrl", v.app_url);
  r.required("apiUrl", v.api_url);
  r.required("workspaceUrl", v.workspace_url);
}

struct Preferences {
  std::optional<std::string> theme;
  bool operator==(const Preferences&) const = default;
};
inline void describe(json::Record& r, Preferences& v) {
  r.name("Preferences");
  r.optional("theme", v.theme);
}

// registered_at keeps the text as received; nothing here parses it as a time.
struct DesktopRegistration {
  std::string app_path;
  std::string version;
  std::uint32_t protocol = 0;
  std::string registered_at;
  bool operator==(const DesktopRegistration&) const = default;
};
inline void describe(json::Record& r, DesktopRegistration& v) {
  r.name("DesktopRegistration");
  r.required("appPath", v.app_path);
  r.required("version", v.version);
  r.required("protocol", v.protocol);
  r.required("registeredAt", v.registered_at);
}

struct UpdateSummary {
  bool available = false;
  std::optional<std::string> latest;
  std::optional<std::string> last_check_at;
  std::optional<std::string> staged;
  bool operator==(const UpdateSummary&) const = default;
};
inline void describe(json::Record& r, UpdateSummary& v) {
  r.name("UpdateSummary");
  r.required("available", v.available);
  r.optional("latest", v.latest);
  r.optional("lastCheckAt", v.last_check_at);
  r.optional("staged", v.staged);
}

// The last three parts may be missing, and the hello is still read with those optionals empty.
// run_remote_pair fills the same type from another machine's answer.
struct DesktopHello {
  ProtocolSupport protocol;
  CliInfo cli;
  Paths paths;
  DaemonSummary daemon;
  AccountSummary account;
  Endpoints endpoints;
  Preferences preferences;
  std::optional<DesktopRegistration> desktop;
  std::optional<UpdateSummary> update;
  std::optional<TelemetrySummary> telemetry;
  bool operator==(const DesktopHello&) const = default;
};
inline void describe(json::Record& r, DesktopHello& v) {
  r.name("DesktopHello");
  r.required("protocol", v.protocol);
  r.required("cli", v.cli);
  r.required("paths", v.paths);
  r.required("daemon", v.daemon);
  r.required("account", v.account);
  r.required("endpoints", v.endpoints);
  r.required("preferences", v.preferences);
  r.optional("desktop", v.desktop);
  r.optional("update", v.update);
  r.optional("telemetry", v.telemetry);
}

Result<DesktopHello, std::string> read_desktop_hello(std::string_view text);

}  // namespace tessmerel::cli

// Inheriting from the string_view formatter brings its parse step along, so width and alignment
// work: {:>6} prints Npm with three spaces before it. The specialization stands outside
// tessmerel::cli because it belongs to the fmt namespace.
template <>
struct fmt::formatter<tessmerel::cli::InstallMethod> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(tessmerel::cli::InstallMethod v, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(tessmerel::cli::install_method_name(v), ctx);
  }
};
