// The list of connections that the workbench page in `main` draws, pushed as the window event
// "tessmerel:connections": with the page key, the targets and the statuses for This machine's
// page (fired only while the page is still on the local workbench's origin), with ids, labels
// and kinds only for a distant workbench's page.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/connections/status.h"
#include "shell/core/state.h"

namespace tessmerel::connections {

struct ConnectionRow {
  std::string id;
  std::string label;
  std::string target;
  CheckStatus status;  // Idle when none is stored
  bool active = false;
};

// Compact JSON with keys in ascending byte order (nlohmann's std::map).
nlohmann::json build_connections_detail(const std::vector<ConnectionRow>& rows, const std::optional<std::string>& key);
nlohmann::json check_status_json(const CheckStatus& status);

// "window.dispatchEvent(new CustomEvent('{name}',{detail:{json}}))", with "<", U+2028 and
// U+2029 of the JSON written as \u003c, \u2028 and \u2029.
std::string build_event_script(std::string_view event, const nlohmann::json& detail);
// "if(window.location.origin==={origin as a JSON string}){...}": fires only on that origin
// (scheme://host[:port], the port only when not the default).
std::string build_guarded_event_script(std::string_view event, const nlohmann::json& detail, const ParsedUrl& origin);

std::optional<std::string> current_connection_id(ShellState& state);
void tell_page_connections(StatePtr state);

}  // namespace tessmerel::connections
