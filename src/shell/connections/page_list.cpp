/*
 * Builds the connection list as rows, turns the rows into a JSON detail and wraps that in a script
 * which dispatches a window event in `main`. tell_page_connections drives the whole path and picks
 * one of two forms by the page key in nav_state. The keyed form carries targets, statuses and the
 * key itself, so it is wrapped in an origin check that runs inside the page. The script is
 * complete before it is queued for the main thread.
 */
#include "shell/connections/page_list.h"

#include "shell/connections/connect.h"
#include "shell/connections/log.h"

namespace tessmerel::connections {

// Absent fields are left out and not written as null; only "state" is present in every result.
nlohmann::json check_status_json(const CheckStatus& status) {
  nlohmann::json j = nlohmann::json::object();
  j["state"] = std::string(check_state_json_name(status.state));
  if (status.step) j["step"] = std::string(remote_stage_json_name(*status.step));
  if (status.message) j["message"] = *status.message;
  if (status.version) j["version"] = *status.version;
  return j;
}

nlohmann::json build_connections_detail(const std::vector<ConnectionRow>& rows, const std::optional<std::string>& key) {
  const bool editable = key.has_value();
  nlohmann::json detail = nlohmann::json::object();
  // Stays "local" when no row is active, for example when the current id is no longer among the
  // saved connections.
  std::string active = "local";
  for (const auto& r : rows)
    if (r.active) {
      active = r.id;
      break;
    }
  detail["active"] = active;
  nlohmann::json list = nlohmann::json::array();
  for (const auto& r : rows) {
    nlohmann::json e = nlohmann::json::object();
    e["id"] = r.id;
    e["label"] = r.label;
    const bool local = r.id == "local";
    e["kind"] = local ? "local" : "ssh";
    if (editable && !local) {
      // A target that is empty, longer than 255 characters or holds a control character is left
      // out, while the row and its check still go out.
      if (is_clean_text(r.target, 255)) e["target"] = r.target;
      e["check"] = check_status_json(r.status);
    }
    list.push_back(std::move(e));
  }
  detail["connections"] = std::move(list);
  detail["editable"] = editable;
  if (key) detail["key"] = *key;
  return detail;
}

namespace {
// In JSON "<" can occur only inside strings, so the escape keeps the value and stops text such as
// "</script>" from appearing literally. dump() leaves other characters as raw UTF-8 and throws on
// invalid UTF-8.
std::string script_safe_json(const nlohmann::json& detail) {
  const std::string json = detail.dump();
  std::string out;
  out.reserve(json.size());
  for (std::size_t i = 0; i < json.size(); ++i) {
    const char c = json[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '\xe2' && i + 2 < json.size() && json[i + 1] == '\x80' && (json[i + 2] == '\xa8' || json[i + 2] == '\xa9')) {
      out += json[i + 2] == '\xa8' ? "\\u2028" : "\\u2029";
      // U+2028 and U+2029 are the bytes e2 80 a8 and e2 80 a9: two are skipped here and the third
      // by the loop.
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}
}  // namespace

// The event name goes between single quotes unescaped, so it must be a plain name.
std::string build_event_script(std::string_view event, const nlohmann::json& detail) {
  return "window.dispatchEvent(new CustomEvent('" + std::string(event) + "',{detail:" + script_safe_json(detail) + "}))";
}

std::string build_guarded_event_script(std::string_view event, const nlohmann::json& detail, const ParsedUrl& origin) {
  // Browsers report an opaque origin as the string "null", which is what an address without a host
  // is compared with.
  const std::string expected = origin.host ? origin.origin() : std::string("null");
  return "if(window.location.origin===" + nlohmann::json(expected).dump() + "){" + build_event_script(event, detail) + "}";
}

std::optional<std::string> current_connection_id(ShellState& state) {
  auto core = lock_shell_state(state);
  // An installed session wins over an id that is being connected.
  if (core->remote) return core->remote->id;
  return core->connecting_id;
}

void tell_page_connections(StatePtr state) {
  PageKey page_key;
  std::optional<ParsedUrl> local_origin;
  {
    auto nav = state->nav_state.read();
    page_key = nav->page_key;
    local_origin = nav->local_origin;
  }
  if (std::holds_alternative<PageKeyNone>(page_key)) return;
  const Settings settings = snapshot_settings(*state);
  // Called before the block below because it takes the same shell lock itself.
  const auto current = current_connection_id(*state);
  std::vector<ConnectionRow> rows;
  rows.push_back(ConnectionRow{"local", "This machine", "", {}, !current.has_value()});
  {
    auto core = lock_shell_state(*state);
    for (const auto& c : settings.connections) {
      ConnectionRow row{c.id, c.label, c.target, {}, current == c.id};
      if (auto it = core->connection_states.find(c.id); it != core->connection_states.end()) row.status = it->second;
      rows.push_back(std::move(row));
    }
  }
  std::string script;
  const auto* keyed = std::get_if<PageKeyKeyed>(&page_key);
  // A key without a known local origin falls back to the reduced list, since there would be
  // nothing to guard the key with.
  if (keyed && local_origin) {
    script = build_guarded_event_script("tessmerel:connections", build_connections_detail(rows, keyed->key), *local_origin);
  } else {
    script = build_event_script("tessmerel:connections", build_connections_detail(rows, std::nullopt));
  }
  state->app.run_on_main([state, script = std::move(script)] {
    platform::App& app = state->app;
    if (!app.has_window("main")) return;
    if (auto st = app.evaluate_script("main", script); !st)
      log_connections().warn("could not tell the page its connections: {}", st.error());
  });
}

}  // namespace tessmerel::connections

