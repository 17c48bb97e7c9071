#pragma once
// Every verb the application asks of the tessmerel command, one small operation per verb.
// Each operation builds one CliRun (its words in order, its time limit, its standard input and
// working folder), runs it, and reads the outcome:
//   answer:         a non-zero exit is Failed (with the tool's error envelope); exit 0 reads
//                   the answer record (whole output, else its last non-empty line);
//   lenient answer: run_whoami only: a readable answer is used whatever the exit code;
//   exit only:      a non-zero exit is Failed; standard output is not read;
//   event stream:   every line is one record handed to the caller as it arrives.
// The *_run / *_call builders give the run without starting it (for tests and for callers that
// need the command line). Paths that become words (application, source, folder) must be UTF-8:
// otherwise the operation returns CliError Io "{} is not a UTF-8 path" and starts nothing.
//
//   auto hello = co_await cli::desktop_hello(handle);
//   if (!hello) log(format_cli_error(hello.error()));
//
// The operations hold no lock and carry no policy: what to do with an answer is the caller's.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "cli/error.h"
#include "cli/records/account.h"
#include "cli/records/agents.h"
#include "cli/records/events.h"
#include "cli/records/hello.h"
#include "cli/records/inbox.h"
#include "cli/records/self.h"
#include "cli/records/service.h"
#include "cli/records/updates.h"
#include "cli/records/usage.h"
#include "cli/runner.h"
#include "cli/stream.h"
#include "json/result.h"

namespace tessmerel::cli {

using namespace std::chrono_literals;

// Time limits of the verbs.
inline constexpr std::chrono::seconds kHelloLimit = 20s;
inline constexpr std::chrono::seconds kRegisterLimit = 20s;
inline constexpr std::chrono::seconds kDaemonStartLimit = 60s;
inline constexpr std::chrono::seconds kAgentsLimit = 20s;
inline constexpr std::chrono::seconds kStopAgentsLimit = 45s;
inline constexpr std::chrono::seconds kDaemonStopLimit = 10s;
inline constexpr std::chrono::seconds kWebLinkLimit = 45s;
inline constexpr std::chrono::seconds kOpenWithLimit = 20s;
inline constexpr std::chrono::seconds kWhoamiLimit = 20s;
inline constexpr std::chrono::seconds kLogoutLimit = 45s;
inline constexpr std::chrono::seconds kLoginLimit = 900s;
inline constexpr std::chrono::seconds kUpdateCheckLimit = 45s;
inline constexpr std::chrono::seconds kUpdateLimit = 1200s;
inline constexpr std::chrono::seconds kSelfInstallLimit = 180s;
inline constexpr std::chrono::seconds kSelfStatusLimit = 20s;
inline constexpr std::chrono::seconds kSelfUninstallLimit = 180s;
inline constexpr std::chrono::seconds kProjectsAddLimit = 20s;
inline constexpr std::chrono::seconds kInitLimit = 180s;
inline constexpr std::chrono::seconds kTrackLimit = 10s;
inline constexpr std::chrono::seconds kTelemetryLimit = 20s;

template <class T>
using VerbResult = Result<T, CliError>;
// The result of an exit-only verb.
using Done = std::monostate;

// The cancel input of an event stream, as the stream runner takes it; a default-built value
// never cancels.
using StreamCancel = runtime::CancelReceiver;

// ----- desktop hello / register ---------------------------------------------------------------

// "desktop" "hello" "--json", 20 s.
CliRun desktop_hello_run(CliHandle cli);
boost::asio::awaitable<VerbResult<DesktopHello>> desktop_hello(CliHandle cli);

// "desktop" "register" "--app-path" APP "--app-version" VERSION "--protocol" PROTOCOL "--json",
// 20 s. PROTOCOL is the highest protocol number the application speaks: the max of the
// embedded release's ProtocolRange unless the caller names one.
VerbResult<CliRun> desktop_register_run(CliHandle cli, const std::filesystem::path& app_path,
                                        std::string app_version,
                                        std::optional<std::uint32_t> protocol = std::nullopt);
boost::asio::awaitable<VerbResult<DesktopRegisterResult>> desktop_register(
    CliHandle cli, std::filesystem::path app_path, std::string app_version,
    std::optional<std::uint32_t> protocol = std::nullopt);

// ----- local service --------------------------------------------------------------------------

// "daemon" "start" "--json" "--prefer-newest", 60 s; read by parse_daemon_start_answer.
CliRun daemon_start_run(CliHandle cli);
boost::asio::awaitable<VerbResult<DaemonStartResult>> daemon_start(CliHandle cli);

// "daemon" "stop", 10 s, exit only.
CliRun daemon_stop_run(CliHandle cli);
boost::asio::awaitable<VerbResult<Done>> daemon_stop(CliHandle cli);

// ----- agents ---------------------------------------------------------------------------------

// "desktop" "agents" "--json", 20 s.
CliRun desktop_agents_run(CliHandle cli);
boost::asio::awaitable<VerbResult<DesktopAgents>> desktop_agents(CliHandle cli);

// "desktop" "agents" "stop" "--json", then "--all" when no list is given, else "--" and every
// id as its own word (an empty list leaves "--" last); 45 s.
CliRun stop_agents_run(CliHandle cli, std::optional<std::vector<std::string>> ids);
boost::asio::awaitable<VerbResult<DesktopAgentsStop>> stop_agents(
    CliHandle cli, std::optional<std::vector<std::string>> ids);

// ----- hosted workspace and account -----------------------------------------------------------

// "desktop" "web-link" "--next" NEXT ["--organization" ORG] "--json", 45 s.
CliRun desktop_web_link_run(CliHandle cli, std::string next,
                            std::optional<std::string> organization);
boost::asio::awaitable<VerbResult<WebLink>> desktop_web_link(
    CliHandle cli, std::string next, std::optional<std::string> organization);

// How links from the tool's pages open.
enum class Opener { Auto, App, Browser };
std::string_view opener_word(Opener opener);  // "auto", "app", "browser"

// "desktop" "open-with" OPENER "--json", 20 s, exit only.
CliRun desktop_open_with_run(CliHandle cli, Opener opener);
boost::asio::awaitable<VerbResult<Done>> desktop_open_with(CliHandle cli, Opener opener);

// "whoami" "--json", 20 s, lenient: a readable answer is used whatever the exit code; without
// one a non-zero exit is Failed and exit 0 is BadAnswer.
CliRun whoami_run(CliHandle cli);
boost::asio::awaitable<VerbResult<Whoami>> run_whoami(CliHandle cli);

// Whom "logout" signs out: the tool's choice, one organisation, or every organisation.
struct LogoutTarget {
  struct ToolDecides {};
  struct Organization {
    std::string id;
  };
  struct All {};
  std::variant<ToolDecides, Organization, All> target;
};
// "logout" "--json" then nothing, "--organization" ORG, or "--all"; 45 s.
CliRun logout_run(CliHandle cli, LogoutTarget target);
boost::asio::awaitable<VerbResult<LogoutResult>> run_logout(CliHandle cli, LogoutTarget target);

// The screen the sign-in opens on.
enum class LoginScreen { SignIn, SignUp, Join };

// The words and limit of an event stream.
struct StreamCall {
  std::vector<std::string> words;
  std::optional<std::chrono::nanoseconds> limit;  // none: no deadline
};

// "login" "--json" "--client" "desktop" ["--organization" ORG] ["--signup" | "--join"], 900 s,
// event stream of LoginEvent with the caller's cancel.
StreamCall login_call(std::optional<std::string> organization, LoginScreen screen);
boost::asio::awaitable<CliResult> run_login(CliHandle cli, std::optional<std::string> organization,
                                            LoginScreen screen, StreamCancel cancel,
                                            std::function<StreamStep(LoginEvent)> on_event);

// ----- updates of the tool --------------------------------------------------------------------

// "update" "--check" "--json" ["--channel" CHANNEL], 45 s.
CliRun update_check_run(CliHandle cli, std::optional<std::string> channel);
boost::asio::awaitable<VerbResult<UpdateCheck>> run_update_check(
    CliHandle cli, std::optional<std::string> channel);

// "update" "--json" ["--channel" CHANNEL], 1200 s, event stream of UpdateEvent.
StreamCall update_call(std::optional<std::string> channel);
boost::asio::awaitable<CliResult> run_update(CliHandle cli, std::optional<std::string> channel,
                                             std::function<StreamStep(UpdateEvent)> on_event);

// ----- self-management ------------------------------------------------------------------------

// Whether the tool may set up the user's search path.
enum class PathSetup { Auto, Skip };
std::string_view path_setup_word(PathSetup setup);  // "auto", "skip"

// "self" "install" ["--from" SOURCE] "--path-setup" SETUP "--installed-by" "desktop" "--json",
// 180 s.
VerbResult<CliRun> self_install_run(CliHandle cli,
                                    const std::optional<std::filesystem::path>& source,
                                    PathSetup setup);
boost::asio::awaitable<VerbResult<SelfInstallResult>> self_install_cli(
    CliHandle cli, std::optional<std::filesystem::path> source, PathSetup setup);

// "self" "status" "--json", 20 s.
CliRun self_status_run(CliHandle cli);
boost::asio::awaitable<VerbResult<SelfStatus>> self_status(CliHandle cli);

// "self" "uninstall" "--json", 180 s.
CliRun self_uninstall_run(CliHandle cli);
boost::asio::awaitable<VerbResult<SelfUninstallResult>> self_uninstall(CliHandle cli);

// ----- projects -------------------------------------------------------------------------------

// "projects" "add" FOLDER "--json", 20 s.
VerbResult<CliRun> projects_add_run(CliHandle cli, const std::filesystem::path& folder);
boost::asio::awaitable<VerbResult<ProjectAdded>> projects_add(CliHandle cli,
                                                              std::filesystem::path folder);

// "init" in the folder to initialise (its working folder; no path word), 180 s, exit only.
CliRun init_run(CliHandle cli, std::filesystem::path folder);
boost::asio::awaitable<VerbResult<Done>> run_init(CliHandle cli, std::filesystem::path folder);

// ----- usage data -----------------------------------------------------------------------------

// "desktop" "track" "--json", 10 s, the usage records (JSON lines) on standard input.
CliRun desktop_track_run(CliHandle cli, std::string lines);
boost::asio::awaitable<VerbResult<TrackResult>> desktop_track(CliHandle cli, std::string lines);

// "telemetry" "enable" | "disable", then "--json"; 20 s.
CliRun telemetry_switch_run(CliHandle cli, bool enable);
boost::asio::awaitable<VerbResult<TelemetrySummary>> telemetry_switch(CliHandle cli, bool enable);

// ----- inbox ----------------------------------------------------------------------------------

// "desktop" "notifications" "--json", no limit, event stream of NotificationEvent; runs until
// the tool ends, the handler stops or the caller cancels.
StreamCall desktop_notifications_call();
boost::asio::awaitable<CliResult> desktop_notifications(
    CliHandle cli, StreamCancel cancel, std::function<StreamStep(NotificationEvent)> on_event);

}  // namespace tessmerel::cli
