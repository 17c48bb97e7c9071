/*
 * Turns JSON text from the tool into the record types of the neighbouring headers, and gives enum
 * values their text form. Each read function names its record type and leaves the parsing to
 * json::read_json_record, which yields the record or an error string. Three event types can hold
 * one of several alternatives, so a read_json overload looks at the "type" tag first and then
 * reads the alternative that goes with it; an unlisted tag becomes Unknown instead of an error. No
 * state is kept between calls, so a stream can be read line by line.
 */
#include <algorithm>

#include "cli/records/account.h"
#include "cli/records/agents.h"
#include "cli/records/answer.h"
#include "cli/records/events.h"
#include "cli/records/hello.h"
#include "cli/records/inbox.h"
#include "cli/records/self.h"
#include "cli/records/service.h"
#include "cli/records/updates.h"
#include "cli/records/usage.h"

namespace tessmerel::cli {

// The switch has no default, so a compiler that checks switches over enums can point out a new
// outcome without a case.
std::string_view fmt_start_outcome(StartOutcome outcome) {
  switch (outcome) {
    case StartOutcome::Started: return "Started";
    case StartOutcome::Attached: return "Attached";
    case StartOutcome::Restarted: return "Restarted";
    case StartOutcome::Unknown: return "Unknown";
  }
  // Reached only by a value that matches no enumerator, such as one made by a cast; without it the
  // function would end with no return value.
  return "Unknown";
}

// The first four texts are the ones json_value_set accepts. "unknown" has no row there, yet
// reading it back still gives Unknown through the fallback.
std::string_view telemetry_source_text(TelemetrySource source) {
  switch (source) {
    case TelemetrySource::Default: return "default";
    case TelemetrySource::User: return "user";
    case TelemetrySource::Env: return "env";
    case TelemetrySource::Ci: return "ci";
    case TelemetrySource::Unknown: return "unknown";
  }
  return "unknown";
}

// These names are not the JSON texts: Npm prints as "Npm" but is read from "npm", so a printed
// name fed back to the reader would become Unknown.
std::string_view install_method_name(InstallMethod method) {
  switch (method) {
    case InstallMethod::Native: return "Native";
    case InstallMethod::Npm: return "Npm";
    case InstallMethod::Yarn: return "Yarn";
    case InstallMethod::Pnpm: return "Pnpm";
    case InstallMethod::Volta: return "Volta";
    case InstallMethod::Unknown: return "Unknown";
  }
  return "Unknown";
}

// Stops at the first managed entry and gives false for an empty on_path. The installed and
// shadowed flags play no part.
bool has_managed_entry(const SelfStatus& status) {
  return std::any_of(status.on_path.begin(), status.on_path.end(),
                     [](const PathEntry& e) { return e.managed; });
}

namespace {

// Fills a fresh T and returns it by value, so the caller's event is replaced only once read_value
// has come back. The whole of v is passed on because tag and payload are members of the same
// object.
template <class T>
T read_variant(const json::Value& v) {
  T out{};
  json::read_value(v, out);
  return out;
}

}  // namespace

void read_json(const json::Value& v, LoginEvent& out) {
  // Tags are compared exactly, case included. "waiting" has no payload to read, so
  // {"type":"waiting"} directly gives an empty Waiting.
  std::string_view tag = json::read_tag(v, "internally tagged enum LoginEvent", "type");
  if (tag == "authorize-url") out.event = read_variant<LoginEvent::AuthorizeUrl>(v);
  else if (tag == "waiting") out.event = LoginEvent::Waiting{};
  else if (tag == "signed-in") out.event = read_variant<LoginEvent::SignedIn>(v);
  else if (tag == "error") out.event = read_variant<LoginEvent::Error>(v);
  else out.event = LoginEvent::Unknown{};
}

void read_json(const json::Value& v, UpdateEvent& out) {
  // restarting-daemon and unlisted tags are set without reading further members; the other tags
  // hand v to read_variant. A step added to the tool shows up as Unknown until it gets a branch
  // here.
  std::string_view tag = json::read_tag(v, "internally tagged enum UpdateEvent", "type");
  if (tag == "checking") out.event = read_variant<UpdateEvent::Checking>(v);
  else if (tag == "up-to-date") out.event = read_variant<UpdateEvent::UpToDate>(v);
  else if (tag == "downloading") out.event = read_variant<UpdateEvent::Downloading>(v);
  else if (tag == "verifying") out.event = read_variant<UpdateEvent::Verifying>(v);
  else if (tag == "installing") out.event = read_variant<UpdateEvent::Installing>(v);
  else if (tag == "restarting-daemon") out.event = UpdateEvent::RestartingDaemon{};
  else if (tag == "updated") out.event = read_variant<UpdateEvent::Updated>(v);
  else if (tag == "rolled-back") out.event = read_variant<UpdateEvent::RolledBack>(v);
  else if (tag == "error") out.event = read_variant<UpdateEvent::Error>(v);
  else out.event = UpdateEvent::Unknown{};
}

void read_json(const json::Value& v, NotificationEvent& out) {
  std::string_view tag =
      json::read_tag(v, "internally tagged enum NotificationEvent", "type", /*allow_array=*/true);
  // Returning here leaves the rest of the value unread, so an unlisted event gives Unknown
  // whatever follows its tag.
  if (tag != "notification.created") {
    out.event = NotificationEvent::Unknown{};
    return;
  }
  NotificationEvent::Created created;
  if (v.is_array()) {
    // describe has to run before read_items, since it tells the record which fields to fill and in
    // what order. skip=1 steps over the tag: in ["notification.created", "p1", row, 3], "p1" goes
    // to project_id, row to notification and 3 to unread.
    json::Record record;
    describe(record, created);
    record.read_items(v, /*skip=*/1);
  } else {
    json::read_value(v, created);
  }
  out.event = std::move(created);
}

Result<DesktopHello, std::string> read_desktop_hello(std::string_view text) {
  return json::read_json_record<DesktopHello>(text);
}
// Takes the answer text alone. For a finished run use parse_daemon_start_answer, which also weighs
// the exit code and the error output.
Result<DaemonStartResult, std::string> read_daemon_start_result(std::string_view text) {
  return json::read_json_record<DaemonStartResult>(text);
}
Result<TelemetrySummary, std::string> read_telemetry_summary(std::string_view text) {
  return json::read_json_record<TelemetrySummary>(text);
}
Result<Whoami, std::string> read_whoami(std::string_view text) {
  return json::read_json_record<Whoami>(text);
}
Result<WebLink, std::string> read_web_link(std::string_view text) {
  return json::read_json_record<WebLink>(text);
}
Result<LogoutResult, std::string> read_logout_result(std::string_view text) {
  return json::read_json_record<LogoutResult>(text);
}
Result<LoginEvent, std::string> read_login_event(std::string_view line) {
  return json::read_json_record<LoginEvent>(line);
}
Result<UpdateEvent, std::string> read_update_event(std::string_view line) {
  return json::read_json_record<UpdateEvent>(line);
}
Result<DesktopAgents, std::string> read_desktop_agents(std::string_view text) {
  return json::read_json_record<DesktopAgents>(text);
}
Result<DesktopAgentsStop, std::string> read_desktop_agents_stop(std::string_view text) {
  return json::read_json_record<DesktopAgentsStop>(text);
}
Result<SelfStatus, std::string> read_self_status(std::string_view text) {
  return json::read_json_record<SelfStatus>(text);
}
Result<SelfInstallResult, std::string> read_self_install_result(std::string_view text) {
  return json::read_json_record<SelfInstallResult>(text);
}
Result<DesktopRegisterResult, std::string> read_desktop_register_result(std::string_view text) {
  return json::read_json_record<DesktopRegisterResult>(text);
}
Result<SelfUninstallResult, std::string> read_self_uninstall_result(std::string_view text) {
  return json::read_json_record<SelfUninstallResult>(text);
}
Result<UpdateCheck, std::string> read_update_check(std::string_view text) {
  return json::read_json_record<UpdateCheck>(text);
}
Result<TrackResult, std::string> read_track_result(std::string_view text) {
  return json::read_json_record<TrackResult>(text);
}
Result<ProjectAdded, std::string> read_project_added(std::string_view text) {
  return json::read_json_record<ProjectAdded>(text);
}
Result<NotificationEvent, std::string> read_notification_event(std::string_view line) {
  return json::read_json_record<NotificationEvent>(line);
}

// finish_remote_pair ends here too, with the words of its verb label, so a remote start is judged
// by the same rule: exit code first, answer second.
Result<DaemonStartResult, CliError> parse_daemon_start_answer(std::span<const std::string> words,
                                                              std::string_view stdout_text,
                                                              std::string_view stderr_text,
                                                              std::int32_t exit_code) {
  return answer_from_run<DaemonStartResult>(words, stdout_text, stderr_text, exit_code);
}

}  // namespace tessmerel::cli
