#pragma once
// Which page may call which command: the permission manifests, the resolved allow-list
// and the check the window layer runs for every call from a page.
#include <algorithm>
#include <array>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessmerel::config {

// The application's 29 page commands, sorted by name.
inline constexpr std::array<std::string_view, 29> kAppCommands = {
    "cancel_sign_in",   "check_for_updates", "close_agents",     "close_settings",    "connect",
    "dismiss_notice",   "download_update",   "fit_notice",       "init_folder",       "notice_action",
    "open_folder",      "open_link",         "page_state",       "repair",            "restart_service",
    "restart_to_update", "retry_boot",       "retry_connection", "set_telemetry",     "show_agent",
    "show_logs",        "sign_in",           "skip_open_folder", "stop_agent",        "stop_all_agents",
    "update_app",       "update_cli",        "update_settings",  "welcome_continue",
};

static_assert(std::is_sorted(kAppCommands.begin(), kAppCommands.end()), "kAppCommands must stay sorted");

// The four window labels every granted command is limited to.
inline constexpr std::array<std::string_view, 4> kShellWindows = {"agents", "main", "notice", "settings"};

struct Permission {
  std::string identifier;
  std::vector<std::string> allow;
  std::vector<std::string> deny;
};

struct PermissionManifest {
  std::map<std::string, Permission> permissions;
  // The "default" set when the manifest has one: names of permissions or sets.
  std::optional<std::vector<std::string>> default_set;
};

// Where a grant applies: only pages served from the application's own origin (local), or
// remote pages whose address fits a pattern. The application grants local only.
struct ExecutionContext {
  bool local = true;
  std::string remote_pattern;  // unused for local
};

struct CommandGrant {
  ExecutionContext context;
  std::vector<std::string> windows;   // exact labels (no wildcards are used)
  std::vector<std::string> webviews;  // empty
  std::optional<std::string> scope;   // none
};

struct RuntimeAuthority {
  std::map<std::string, PermissionManifest> manifests;
  std::map<std::string, std::vector<CommandGrant>> allowed_commands;
  std::map<std::string, std::vector<CommandGrant>> denied_commands;
};

// The application's authority: the "__app-acl__" manifest (58 permissions), the window
// layer's manifests the capability draws on, and the 33 allowed commands resolved from the
// capability "shell-pages".
RuntimeAuthority build_runtime_authority();

// The check of one call from a page: nothing when the call may go on to its handler, else
// the refusal text "Command {command} not allowed by ACL".
// `local_origin` is true only for a page of the application's own origin in the main frame.
std::optional<std::string> check_command(const RuntimeAuthority& authority, std::string_view command,
                                         std::string_view window_label, std::string_view webview_label,
                                         bool local_origin);

// "plugin {name} not found": a "plugin:" command whose service the window layer lacks.
std::string plugin_not_found_message(std::string_view plugin);
// The service of a window-layer command: "plugin:event|listen" → "event"; nothing for a
// name without the "plugin:" prefix or without "|".
std::optional<std::string_view> plugin_of_command(std::string_view command);
// "Command {name} not found": an application command the dispatcher does not know.
std::string command_not_found_message(std::string_view command);

// True for the 29 application commands.
bool is_known_app_command(std::string_view name);

// "allow-" / "deny-" followed by the command name with "_" turned into "-".
std::string permission_name(std::string_view prefix, std::string_view command);

}  // namespace tessmerel::config
