#pragma once
// Answers of "desktop agents --json" (the coding agents the local service runs) and
// "desktop agents stop --json".
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/reader.h"
#include "json/result.h"

namespace tessmerel::cli {

struct RunningAgent {
  std::string id;
  std::string label;
  std::string started_at;
  std::optional<std::string> ref;
  std::optional<std::string> project;
  std::optional<std::string> context;  // "local", or "org:" and an organisation slug
  std::optional<std::string> space;
  bool operator==(const RunningAgent&) const = default;
};
inline void describe(json::Record& r, RunningAgent& v) {
  r.name("RunningAgent");
  r.required("id", v.id);
  r.required("label", v.label);
  r.required("startedAt", v.started_at);
  r.optional("ref", v.ref);
  r.optional("project", v.project);
  r.optional("context", v.context);
  r.optional("space", v.space);
}

struct DesktopAgents {
  std::optional<std::string> daemon_version;
  std::vector<RunningAgent> running;  // missing: empty
  std::uint32_t terminals = 0;        // missing: 0
  bool operator==(const DesktopAgents&) const = default;
};
inline void describe(json::Record& r, DesktopAgents& v) {
  r.name("DesktopAgents");
  r.optional("daemonVersion", v.daemon_version);
  r.defaulted("running", v.running);
  r.defaulted("terminals", v.terminals);
}

struct DesktopAgentsStop {
  std::vector<std::string> stopped;  // ids of the agents that were stopped
  std::vector<std::string> failed;
  bool operator==(const DesktopAgentsStop&) const = default;
};
inline void describe(json::Record& r, DesktopAgentsStop& v) {
  r.name("DesktopAgentsStop");
  r.defaulted("stopped", v.stopped);
  r.defaulted("failed", v.failed);
}

Result<DesktopAgents, std::string> read_desktop_agents(std::string_view text);
Result<DesktopAgentsStop, std::string> read_desktop_agents_stop(std::string_view text);

}  // namespace tessmerel::cli
