/*
 * Builds what a window's page is drawn from: the window label picks the view, and theme, version
 * and platform are added to it. `build_page_state` returns this as a value, while
 * `append_built_page_state` writes it as text and takes a shorter way for the main page. Both read
 * ShellState under the shell state lock and take that lock themselves, so call them without it.
 * The agents view also groups the running agents by space.
 */
#include "shell/pages/page_state.h"

#include <algorithm>
#include <unordered_map>
#include <utility>

#include "config/context.h"
#include "platform/platform.h"
#include "shell/core/state.h"

namespace tessmerel {
namespace {

std::string app_version_text(const ShellState& state) { return state.app.context().version_text(); }

NoticeView notice_view(const Notice& notice) {
  NoticeView v;
  v.title = notice.title;
  v.body = notice.body;
  // Only the link's label goes to the page; its action stays behind, and the `notice_action`
  // command reads it from the notice held in the state.
  if (notice.link) v.link_label = notice.link->label;
  v.stage = notice.stage;
  v.tone = notice.tone;
  v.kind = notice.kind;
  v.progress = notice.progress;
  return v;
}

// Under the "shell state" lock.
PageView agents_view(const ShellCore& core) {
  if (!core.agents_window_hold) return BlankView{};
  AgentsView v;
  if (const auto* restart = std::get_if<AgentsHoldRestart>(&core.agents_window_hold->kind)) {
    v.hold = AgentsHoldKindView::Restart;
    v.version = restart->version;
  } else {
    // `std::get` throws if the hold is of another kind, so a third kind would need its own branch
    // before this.
    const auto& finish = std::get<AgentsHoldFinish>(core.agents_window_hold->kind);
    v.hold = AgentsHoldKindView::Finish;
    v.version = finish.installed;
    // `service_version` wins where it is known; the hold's own value is the fallback.
    v.running_version = core.service_version ? *core.service_version : finish.running;
  }
  v.spaces = group_agents_by_space(core.running_agents, core.stopping_agents);
  v.terminals = core.agent_terminals;
  v.working = core.stopping_all;
  v.confirming_all = core.confirming_stop_all;
  v.error = core.agents_error;
  return v;
}

}  // namespace

// Groups stand in the order their first agent appears, with Other moved last. Agents in spaces b,
// none (and not local), a, b give b with two rows, then a, then Other.
std::vector<AgentSpace> group_agents_by_space(const std::vector<cli::RunningAgent>& agents,
                                              const std::map<std::string, AgentRowState>& stopping) {
  std::vector<AgentSpace> spaces;
  // Where each space name's group sits in `spaces`, so each agent finds its group at once.
  std::unordered_map<std::string_view, std::size_t> group_of;
  group_of.reserve(agents.size());
  static const std::string kThisMachine = "This machine";
  static const std::string kOther = "Other";
  for (const cli::RunningAgent& agent : agents) {
    // Binds without a copy to the agent's text or to one of the two static strings, which keeps
    // the map's views valid.
    const std::string& name = agent.space                                   ? *agent.space
                              : (agent.context && *agent.context == "local") ? kThisMachine
                                                                              : kOther;
    AgentRow row;
    row.id = agent.id;
    row.label = agent.label;
    row.about = agent.ref ? agent.ref : agent.project;
    row.started_at = agent.started_at;
    auto state = stopping.find(agent.id);
    row.state = state == stopping.end() ? AgentRowState::Running : state->second;

    // The key views the agent list's own text, which outlives this function's use of it.
    auto [slot, added] = group_of.try_emplace(std::string_view(name), spaces.size());
    if (added) spaces.push_back(AgentSpace{name, {}});
    // An index is kept rather than a pointer because `push_back` may move the groups.
    spaces[slot->second].agents.push_back(std::move(row));
  }
  // Moving groups makes the stored indices stale, so this has to come after the loop. The stable
  // form keeps the other groups in order.
  std::stable_partition(spaces.begin(), spaces.end(), [](const AgentSpace& s) { return s.name != "Other"; });
  return spaces;
}

UpdatesView build_updates_view(ShellState& state) {
  UpdatesView v;
  v.app_version = app_version_text(state);
  auto core = lock_shell_state(state);
  if (core->hello) v.cli_version = core->hello->cli.version;
  // "settings" nested inside "shell state": the one order allowed.
  v.auto_download = state.current_settings.snapshot().auto_download_updates;
  v.status = to_status_view(core->update_status);
  v.working = core->update_check_running;
  return v;
}

PageState build_page_state(ShellState& state, std::string_view label) {
  PageState out;
  {
    auto core = lock_shell_state(state);
    if (label == "notice") {
      if (core->current_notice) out.view = notice_view(*core->current_notice);
      else out.view = BlankView{};
    } else if (label == "agents" || label == "settings") {
      // Only a placeholder: these views are built below, once this lock is released, because
      // `build_updates_view` takes it itself.
      out.view = BlankView{};
    } else {
      out.view = core->main_page;
    }
    if (core->hello) out.theme = core->hello->preferences.theme;
  }

  if (label == "settings") {
    Settings settings = snapshot_settings(state);
    std::optional<TelemetryView> telemetry;
    {
      auto core = lock_shell_state(state);
      if (core->hello && core->hello->telemetry)
        telemetry = TelemetryView{core->hello->telemetry->enabled, core->hello->telemetry->source};
    }
    SettingsView view;
    view.settings.stop_service_on_quit = settings.stop_service_on_quit;
    view.settings.ui_open = std::string(ui_open_text(settings.ui_open));
    view.settings.os_notifications = settings.os_notifications;
    view.settings.telemetry = telemetry;
    view.settings.updates = build_updates_view(state);
    out.view = std::move(view);
  } else if (label == "agents") {
    auto core = lock_shell_state(state);
    out.view = agents_view(*core);
  }

  out.app_version = app_version_text(state);
  out.platform = kBuildPlatform;
  return out;
}

void append_built_page_state(std::string& out, ShellState& state, std::string_view label) {
  if (label == "notice" || label == "agents" || label == "settings") {
    append_page_state(out, build_page_state(state, label));
    return;
  }
  // Any other label gets the main page, written straight from `main_page` while the lock is held;
  // `build_page_state` would copy the view first.
  const std::string version = app_version_text(state);
  auto core = lock_shell_state(state);
  std::optional<std::string> theme;
  if (core->hello) theme = core->hello->preferences.theme;
  append_page_state(out, theme, kBuildPlatform, version, core->main_page);
}

}  // namespace tessmerel
