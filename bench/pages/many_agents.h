#pragma once
// The agents page the page benchmarks push: `count` agents in spaces of 25, with ids, labels
// and texts of the usual lengths; `space_name(k)` names the k-th space and `state_of(i)` gives
// the i-th agent's state.
#include <cstddef>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "shell/core/page_view.h"

namespace tessmerel::bench {

template <class SpaceName, class StateOf>
AgentsView many_agents(std::size_t count, SpaceName&& space_name, StateOf&& state_of) {
  AgentsView view;
  view.hold = AgentsHoldKindView::Restart;
  view.version = "0.5.0";
  for (std::size_t i = 0; i < count; ++i) {
    if (i % 25 == 0) view.spaces.push_back(AgentSpace{space_name(i / 25), {}});
    AgentRow row;
    row.id = fmt::format("agent-{:08x}", i * 2654435761u);
    row.label = fmt::format("Planner for the release {}", i);
    row.about = "web-app/feature-login";
    row.started_at = "2026-12-14T05:00:00.000Z";
    row.state = state_of(i);
    view.spaces.back().agents.push_back(std::move(row));
  }
  return view;
}

}  // namespace tessmerel::bench
