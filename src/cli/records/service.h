#pragma once
// Answers of the service start verb ("daemon start --json --prefer-newest") and of the
// telemetry switch ("telemetry enable|disable --json"); the latter is also the "telemetry"
// part of the hello answer.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "cli/error.h"
#include "json/reader.h"
#include "json/result.h"

namespace tessmerel::cli {

// How the tool got its local service running. Any other text reads as Unknown.
enum class StartOutcome : std::uint8_t { Started, Attached, Restarted, Unknown };
constexpr json::ValueSet<StartOutcome, 3> json_value_set(StartOutcome*) {
  return {{{{"started", StartOutcome::Started},
            {"attached", StartOutcome::Attached},
            {"restarted", StartOutcome::Restarted}}},
          StartOutcome::Unknown};
}
// "Started", "Attached", "Restarted", "Unknown" (the log line's form).
std::string_view fmt_start_outcome(StartOutcome outcome);

// What decided the telemetry setting. Any other text reads as Unknown.
enum class TelemetrySource : std::uint8_t { Default, User, Env, Ci, Unknown };
constexpr json::ValueSet<TelemetrySource, 4> json_value_set(TelemetrySource*) {
  return {{{{"default", TelemetrySource::Default},
            {"user", TelemetrySource::User},
            {"env", TelemetrySource::Env},
            {"ci", TelemetrySource::Ci}}},
          TelemetrySource::Unknown};
}
// "default", "user", "env", "ci" or "unknown" (the page state's form).
std::string_view telemetry_source_text(TelemetrySource source);

struct ProjectRef {
  std::string id;
  std::string name;
  bool operator==(const ProjectRef&) const = default;
};
inline void describe(json::Record& r, ProjectRef& v) {
  r.name("ProjectRef");
  r.required("id", v.id);
  r.required("name", v.name);
}

struct DaemonStartResult {
  std::string url;
  std::uint16_t port = 0;
  std::uint32_t pid = 0;
  std::string version;
  StartOutcome outcome = StartOutcome::Unknown;
  std::optional<ProjectRef> project;
  bool operator==(const DaemonStartResult&) const = default;
};
inline void describe(json::Record& r, DaemonStartResult& v) {
  r.name("DaemonStartResult");
  r.required("url", v.url);
  r.required("port", v.port);
  r.required("pid", v.pid);
  r.required("version", v.version);
  r.required("outcome", v.outcome);
  r.optional("project", v.project);
}

struct TelemetrySummary {
  bool enabled = false;
  TelemetrySource source = TelemetrySource::Unknown;
  bool operator==(const TelemetrySummary&) const = default;
};
inline void describe(json::Record& r, TelemetrySummary& v) {
  r.name("TelemetrySummary");
  r.required("enabled", v.enabled);
  r.required("source", v.source);
}

Result<DaemonStartResult, std::string> read_daemon_start_result(std::string_view text);
Result<TelemetrySummary, std::string> read_telemetry_summary(std::string_view text);

// A finished "daemon start" run: a non-zero exit gives build_cli_failure; otherwise the
// answer rule (whole trimmed text, else the last non-empty line) or BadAnswer.
Result<DaemonStartResult, CliError> parse_daemon_start_answer(std::span<const std::string> words,
                                                              std::string_view stdout_text,
                                                              std::string_view stderr_text,
                                                              std::int32_t exit_code);

}  // namespace tessmerel::cli

template <>
struct fmt::formatter<tessmerel::cli::StartOutcome> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(tessmerel::cli::StartOutcome v, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(tessmerel::cli::fmt_start_outcome(v), ctx);
  }
};
