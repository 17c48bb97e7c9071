// This machine: the workbench that the local service serves on a loopback port.
//
//   auto started = co_await start_local_service(state);   // asks the tool, records the origin
//   co_await open_this_machine(state, "/o/acme");          // puts `main` on the workbench
//
// is_valid_workbench_path is the one gate for every workbench path the application loads,
// takes from a link or keeps from a page. Locks are taken one at a time and never across a
// wait; window work hops to the main thread through App::run_on_main.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "cli/error.h"
#include "cli/records/hello.h"
#include "cli/records/service.h"
#include "cli/runner.h"
#include "json/result.h"
#include "platform/platform.h"
#include "runtime/task.h"
#include "shell/core/main_hop.h"
#include "shell/core/url.h"

namespace tessmerel {

struct ShellState;

// The query keys a workbench path may carry, each at most once.
inline constexpr std::array<std::string_view, 23> workbench_query_keys = {
    "page", "section", "conversation", "view",  "account", "session", "area",    "person",
    "from", "round",   "mode",         "group", "focus",   "hide",    "scope",   "node",
    "dir",  "depth",   "q",            "list",  "project", "period",  "to"};

// True when the host is exactly "localhost", "127.0.0.1" or "[::1]" (after lower-casing).
bool is_loopback_host(const ParsedUrl& url);
// The same address with path "/", no query, no fragment and no user information.
ParsedUrl reduce_to_origin(const ParsedUrl& url);
// An absolute http address on a loopback host, as its origin; none for anything else
// (https included: the local service speaks plain http on loopback only).
std::optional<ParsedUrl> parse_service_url(std::string_view text);
// "scheme://host[:port]/": how the shell keeps the local service's origin.
std::string origin_text(const ParsedUrl& origin);

// 1 to 512 bytes, beginning with "/"; path characters [A-Za-z0-9-._/], no "." or ".." piece,
// no empty piece but the last; an optional non-empty query of key=value pieces whose keys are
// workbench_query_keys (once each) and whose values are [A-Za-z0-9*+-._] or %XX.
bool is_valid_workbench_path(std::string_view path);

struct LocalServiceStart {
  ParsedUrl origin;
  cli::StartOutcome outcome = cli::StartOutcome::Unknown;
};

struct LocalServiceError {
  std::string message;
  std::optional<std::string> detail;
  cli::ErrorCategory category = cli::ErrorCategory::Unknown;
};

// "daemon start" (cli::daemon_start), counted in the state's `service_starts` while it runs.
runtime::Task<Result<cli::DaemonStartResult, cli::CliError>> run_daemon_start(std::shared_ptr<ShellState> state,
                                                                             cli::CliHandle handle);

// Asks the tool to start or attach to the local service ("daemon start"), checks the address
// it reports and records it as the local origin (ShellCore::local_service, NavState's
// local_origin; health misses reset). Every failure records daemon.start_failed.
runtime::Task<Result<LocalServiceStart, LocalServiceError>> start_local_service(std::shared_ptr<ShellState> state);

// Puts `main` on This machine's workbench at the path (dropped when is_valid_workbench_path
// refuses it), starting the service first when it does not answer. A service that cannot be
// started shows the service-stopped page. Never fails to its caller.
runtime::Task<void> open_this_machine(std::shared_ptr<ShellState> state, std::optional<std::string> path);

// Stores a fresh hello answer, hands the usage sender the tool handle and the telemetry
// setting, and announces a rise of the tool's version.
void apply_desktop_hello(const std::shared_ptr<ShellState>& state, const cli::DesktopHello& hello);

// Runs fn on the application's main thread (App::run_on_main) and resumes the calling task
// on its own executor with the result, or with fn's exception (ask_main). Never call it from
// the main thread while that thread is blocked waiting for the caller.
template <class R>
runtime::Task<R> on_app_main(platform::App& app, std::function<R()> fn) {
  return ask_main(app, std::move(fn));
}

}  // namespace tessmerel
