/*
 * Carries out the connection links that a workbench page sends. handle_connection_link first
 * refuses other sources; listing, managing and connecting then go straight on, while adding,
 * removing and checking must also pass check_page_key. A new connection is validated and saved in
 * one settings edit, answered to the page by a script event and then checked in the background.
 * Removal first switches away from the connection if it is open, then deletes it and its status.
 */
#include "shell/connections/links.h"

#include <fmt/format.h>

#include "json/text.h"
#include "runtime/runtime.h"
#include "shell/connections/checks.h"
#include "shell/connections/connect.h"
#include "shell/connections/log.h"
#include "shell/connections/open.h"
#include "shell/connections/page_list.h"
#include "shell/connections/targets.h"
#include "shell/boot/local_service.h"

namespace tessmerel::connections {

bool check_page_key(ShellState& state, LinkSource source, const std::string& key) {
  bool accepted = false;
  {
    auto nav = state.nav_state.read();
    const auto* keyed = std::get_if<PageKeyKeyed>(&nav->page_key);
    // All of it must hold at once: the link came from the local page, `main` is still on the local
    // workbench, and the page was given a key that equals the one sent.
    accepted = source == LinkSource::LocalPage && nav->page_class == OriginClass::LocalWorkbench && keyed &&
               keyed->key == key;
  }
  if (!accepted) log_connections().warn("ignored a change to the connections that This machine's page did not send");
  return accepted;
}

runtime::Task<void> open_connections_settings(StatePtr state) {
  // Before the shell is ready the request is dropped, not kept for later.
  if (lock_shell_state(*state)->phase != ShellPhase::Ready) co_return;
  const std::string path = workbench_path(*state, "settings/connections");
  bring_main_forward(*state);
  co_await open_this_machine(state, path);
}

// Lowercases ASCII letters, keeps digits and turns each run of anything else into one dash. "Büro
// Server 2" becomes "b-ro-server-2", or "b-ro-server-2-2" if that is taken.
std::string connection_id_for(const std::string& name, const std::vector<Connection>& saved) {
  std::string id;
  for (char32_t c : decode_utf8(name)) {
    // Limits the base to 28 characters; a number added below for uniqueness comes on top of that.
    if (id.size() >= 28) break;
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (alnum) {
      id.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
    } else if (!id.empty() && id.back() != '-') {
      id.push_back('-');
    }
  }
  while (!id.empty() && id.back() == '-') id.pop_back();
  // Reached when the name has no ASCII letter or digit, such as "東京".
  if (id.empty()) id = "server";
  auto taken = [&](const std::string& candidate) {
    // "local" is what open_connection is given to return to This machine, so no saved connection
    // may have it as its id.
    return candidate == "local" || find_connection(saved, candidate) != nullptr;
  };
  if (!taken(id)) return id;
  for (unsigned n = 2;; ++n) {
    std::string candidate = fmt::format("{}-{}", id, n);
    if (!taken(candidate)) return candidate;
  }
}

namespace {

// The refusal's text, or the new connection.
Result<Connection, std::string> make_connection(const std::string& label, const std::string& target,
                                                const std::vector<Connection>& saved) {
  // Trimmed before the tests, so a name of spaces counts as empty. The limit of 60 counts decoded
  // characters, not bytes.
  const std::string name(json::trim_space(label));
  const auto chars = decode_utf8(name);
  if (chars.empty()) return Err{std::string("Give the connection a name.")};
  if (chars.size() > 60) return Err{std::string("A name is at most 60 characters.")};
  // Covers 0 to 31 and 127 to 159: a line feed (10) is refused, a space (32) is allowed.
  for (char32_t c : chars)
    if (c < 32 || (c >= 127 && c <= 159)) return Err{std::string("A name can’t hold line breaks or control characters.")};
  auto validated = validate_ssh_target(target);
  if (!validated) return Err{validated.error()};
  if (saved.size() >= kMaxConnections) return Err{std::string("Remove a connection before adding another.")};
  return Connection{connection_id_for(name, saved), name, *validated, std::nullopt, std::nullopt};
}

}  // namespace

void answer_new_connection(StatePtr state, const std::string& request, const std::string& label,
                           const std::string& target) {
  std::optional<Result<Connection, std::string>> made;
  edit_settings_in_background(state, [&](Settings& s) {
    // Made inside the edit, so the limit and the free id are judged against the very list that is
    // extended. `made` is read right after the call, so the edit has to have run by the time it
    // returns.
    made.emplace(make_connection(label, target, s.connections));
    if (*made) s.connections.push_back(**made);
  });
  nlohmann::json detail = nlohmann::json::object();
  detail["request"] = request;
  std::optional<std::string> added_id;
  if (*made) {
    added_id = (*made)->id;
    // Ids come from names, so a connection added anew can get the id of a removed one. Its old
    // status goes, and a check still running for it can write nothing more.
    forget_connection_status(*state, *added_id);
    state->services.refresh_connection_menu(state);
    detail["id"] = *added_id;
  } else {
    detail["error"] = made->error();
  }
  std::optional<ParsedUrl> origin = state->nav_state.read()->local_origin;
  // Without a local origin the page gets no answer, but the connection stays saved and is still
  // checked.
  if (origin) {
    std::string script = build_guarded_event_script("tessmerel:connection-added", detail, *origin);
    state->app.run_on_main([state, script = std::move(script)] {
      platform::App& app = state->app;
      if (!app.has_window("main")) return;
      if (auto st = app.evaluate_script("main", script); !st)
        log_connections().warn("could not answer the page's new connection: {}", st.error());
    });
  }
  // Spawned because the page already has its answer; the check reports through the connection's
  // status.
  if (added_id) runtime::spawn(run_connection_check_task(state, *added_id));
}

runtime::Task<void> remove_connection(StatePtr state, std::string id) {
  // Leaves the connection first, while its entry still exists, and waits for the switch to end.
  if (current_connection_id(*state) == id) {
    std::string local = "local";
    co_await state->services.open_connection(state, local);
  }
  // Captures the id by value, as the edit is handed to an asynchronous call.
  std::function<void(Settings&)> forget = [id](Settings& s) {
    std::erase_if(s.connections, [&](const Connection& c) { return c.id == id; });
    if (s.last_connection == id) s.last_connection.reset();
  };
  (void)co_await edit_settings_async(state, std::move(forget));
  // Comes after the edit so that a check begun while the connection was still saved loses its
  // entry as well.
  forget_connection_status(*state, id);
  state->services.refresh_connection_menu(state);
}

runtime::Task<void> handle_connection_link(StatePtr state, ConnectionLink link, LinkSource source) {
  if (source != LinkSource::LocalPage && source != LinkSource::DistantPage) {
    log_connections().warn("ignored a connection link from outside the workbench");
    co_return;
  }
  if (std::holds_alternative<ConnectionsLink>(link)) {
    state->services.tell_page_connections(state);
  } else if (std::holds_alternative<ConnectionsManageLink>(link)) {
    co_await state->services.open_connections_settings(state);
  } else if (auto* c = std::get_if<ConnectLink>(&link)) {
    co_await state->services.open_connection(state, c->to);
  } else if (auto* add = std::get_if<ConnectionAddLink>(&link)) {
    if (check_page_key(*state, source, add->key)) answer_new_connection(state, add->request, add->label, add->target);
  } else if (auto* rm = std::get_if<ConnectionRemoveLink>(&link)) {
    // The key is tested before anything is awaited, so it is compared with the page that `main`
    // shows as the link is handled.
    if (check_page_key(*state, source, rm->key)) co_await remove_connection(state, rm->id);
  } else if (auto* check = std::get_if<ConnectionCheckLink>(&link)) {
    if (check_page_key(*state, source, check->key)) co_await check_connection(state, check->id);
  }
}

}  // namespace tessmerel::connections
