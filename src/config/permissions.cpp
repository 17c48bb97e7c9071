#include "config/permissions.h"

#include <algorithm>
#include <span>

namespace tessmerel::config {
namespace {

constexpr std::string_view kAppManifest = "__app-acl__";

// The window layer's permissions the capability draws on, with the command each permits.
struct LayerPermission {
  std::string_view manifest;
  std::string_view command;  // as named inside its service
};

// The window layer's event and window services, as far as the capability uses them. The
// event service's own default set is listed because "emit" lives there and must stay
// refused: it is granted by no capability of this application.
constexpr LayerPermission kEventCommands[] = {
    {"core:event", "emit"}, {"core:event", "emit_to"}, {"core:event", "listen"}, {"core:event", "unlisten"}};
constexpr LayerPermission kWindowCommands[] = {{"core:window", "internal_toggle_maximize"},
                                              {"core:window", "start_dragging"}};

// What the capability "shell-pages" grants from the window layer.
constexpr LayerPermission kGrantedLayerCommands[] = {{"core:event", "listen"},
                                                     {"core:event", "unlisten"},
                                                     {"core:window", "internal_toggle_maximize"},
                                                     {"core:window", "start_dragging"}};

void add_command_pair(PermissionManifest& m, std::string_view command) {
  const std::string allow = permission_name("allow-", command);
  const std::string deny = permission_name("deny-", command);
  m.permissions[allow] = Permission{allow, {std::string(command)}, {}};
  m.permissions[deny] = Permission{deny, {}, {std::string(command)}};
}

// "core:event" → "event": the service part of a window-layer manifest name.
std::string_view service_of(std::string_view manifest) {
  auto colon = manifest.rfind(':');
  return colon == std::string_view::npos ? manifest : manifest.substr(colon + 1);
}

CommandGrant shell_pages_grant() {
  CommandGrant g;
  g.context = ExecutionContext{true, {}};
  for (auto w : kShellWindows) g.windows.emplace_back(w);
  return g;
}

bool grant_matches(const CommandGrant& g, std::string_view window_label, std::string_view webview_label,
                   bool local_origin) {
  // A remote grant would need the page's address to match its pattern; the application has
  // none, and without the address no remote grant can be honoured here.
  if (!g.context.local || !local_origin) return false;
  auto has = [](const std::vector<std::string>& labels, std::string_view label) {
    return std::find(labels.begin(), labels.end(), label) != labels.end();
  };
  return has(g.windows, window_label) || has(g.webviews, webview_label);
}

bool any_match(const std::map<std::string, std::vector<CommandGrant>>& table, std::string_view command,
               std::string_view window_label, std::string_view webview_label, bool local_origin) {
  auto it = table.find(std::string(command));
  if (it == table.end()) return false;
  return std::any_of(it->second.begin(), it->second.end(), [&](const CommandGrant& g) {
    return grant_matches(g, window_label, webview_label, local_origin);
  });
}

}  // namespace

std::string permission_name(std::string_view prefix, std::string_view command) {
  std::string name(prefix);
  for (char c : command) name += (c == '_' ? '-' : c);
  return name;
}

RuntimeAuthority build_runtime_authority() {
  RuntimeAuthority a;

  PermissionManifest app;
  for (auto c : kAppCommands) add_command_pair(app, c);
  a.manifests.emplace(kAppManifest, std::move(app));

  for (std::span<const LayerPermission> list : {std::span<const LayerPermission>(kEventCommands),
                                                std::span<const LayerPermission>(kWindowCommands)}) {
    for (const LayerPermission& p : list) {
      PermissionManifest& m = a.manifests[std::string(p.manifest)];
      add_command_pair(m, p.command);
    }
  }
  a.manifests["core:event"].default_set =
      std::vector<std::string>{"allow-listen", "allow-unlisten", "allow-emit", "allow-emit-to"};

  // The capability "shell-pages": the 29 permitting permissions of the application, and
  // the four window-layer permissions, for the four windows and local pages only.
  for (auto c : kAppCommands) a.allowed_commands[std::string(c)].push_back(shell_pages_grant());
  for (const LayerPermission& p : kGrantedLayerCommands) {
    std::string full = "plugin:" + std::string(service_of(p.manifest)) + "|" + std::string(p.command);
    a.allowed_commands[full].push_back(shell_pages_grant());
  }
  return a;
}

std::optional<std::string> check_command(const RuntimeAuthority& authority, std::string_view command,
                                         std::string_view window_label, std::string_view webview_label,
                                         bool local_origin) {
  std::string refusal = "Command " + std::string(command) + " not allowed by ACL";
  if (any_match(authority.denied_commands, command, window_label, webview_label, local_origin)) return refusal;
  if (!any_match(authority.allowed_commands, command, window_label, webview_label, local_origin)) return refusal;
  return std::nullopt;
}

std::string plugin_not_found_message(std::string_view plugin) { return "plugin " + std::string(plugin) + " not found"; }

std::optional<std::string_view> plugin_of_command(std::string_view command) {
  constexpr std::string_view prefix = "plugin:";
  if (!command.starts_with(prefix)) return std::nullopt;
  command.remove_prefix(prefix.size());
  auto bar = command.find('|');
  if (bar == std::string_view::npos) return std::nullopt;
  return command.substr(0, bar);
}

std::string command_not_found_message(std::string_view command) {
  return "Command " + std::string(command) + " not found";
}

bool is_known_app_command(std::string_view name) {
  return std::binary_search(kAppCommands.begin(), kAppCommands.end(), name);
}

}  // namespace tessmerel::config
