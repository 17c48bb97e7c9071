// Page views are built with designated initialisers that leave the other fields at their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#include "shell/boot/local_service.h"

#include <algorithm>
#include <set>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "cli/verbs.h"
#include "config/semver.h"
#include "runtime/scope_exit.h"
#include "shell/core/log_targets.h"
#include "shell/pages/page_push.h"
#include "shell/core/state.h"
#include "shell/core/trace.h"
#include "shell/usage/tracking.h"
#include "json/text.h"

namespace tessmerel {
namespace {

// Checks addresses and workbench paths as plain text, starts the local service through the tool,
// and brings the main window to it. open_this_machine first asks the recorded address for its
// health and falls back on start_local_service, which accepts only a loopback origin and records
// it in the shell core and the navigation state. The web view is then driven in one hop to the
// main thread, whose result code decides whether the pending agent dock is cleared. Shared state
// is reached under short locks that end before each wait.
bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}
bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// An empty value passes, as the loop then has nothing to refuse.
bool valid_query_value(std::string_view v) {
  for (std::size_t i = 0; i < v.size(); ++i) {
    const char c = v[i];
    if (is_ascii_alnum(c) || c == '*' || c == '+' || c == '-' || c == '.' || c == '_') continue;
    // The bound makes sure both digits exist: "%41" passes with i + 2 = 2 below the size 3, while
    // a trailing "%4" is refused.
    if (c == '%' && i + 2 < v.size() + 0 && is_hex(v[i + 1]) && is_hex(v[i + 2])) {
      i += 2;
      continue;
    }
    return false;
  }
  return true;
}

}  // namespace

bool is_loopback_host(const ParsedUrl& url) {
  if (!url.host) return false;
  const std::string& h = *url.host;
  return h == "localhost" || h == "127.0.0.1" || h == "[::1]";
}

ParsedUrl reduce_to_origin(const ParsedUrl& url) {
  // Starting from an empty ParsedUrl and copying only three parts is what drops the query, the
  // fragment and the user information.
  ParsedUrl o;
  o.scheme = url.scheme;
  o.host = url.host;
  o.port = url.port;
  o.path = "/";
  o.text = url.origin() + "/";
  return o;
}

std::string origin_text(const ParsedUrl& origin) { return origin.origin() + "/"; }

std::optional<ParsedUrl> parse_service_url(std::string_view text) {
  auto url = parse_url(text);
  if (!url) return std::nullopt;
  if (url->scheme != "http" || !is_loopback_host(*url)) return std::nullopt;
  return reduce_to_origin(*url);
}

bool is_valid_workbench_path(std::string_view path) {
  if (path.empty() || path.size() > 512 || path.front() != '/') return false;
  const auto q = path.find('?');
  // Without a "?" q is npos, and substr then takes the whole path.
  const std::string_view part = path.substr(0, q);
  for (char c : part)
    if (!(is_ascii_alnum(c) || c == '-' || c == '.' || c == '/' || c == '_')) return false;
  // Pieces after the leading "/".
  std::string_view rest = part.substr(1);
  // "/o/acme/" gives the pieces "o", "acme" and "", and passes because the empty one is last.
  // "/o//acme" fails, and so does "//host", which a browser would read as naming another host.
  while (true) {
    const auto slash = rest.find('/');
    const std::string_view piece = rest.substr(0, slash);
    // Tested before the loop can end, so a final ".." is refused too.
    if (piece == "." || piece == "..") return false;
    if (slash == std::string_view::npos) break;
    if (piece.empty()) return false;  // an empty piece may only be the last one
    rest = rest.substr(slash + 1);
  }
  if (q == std::string_view::npos) return true;
  std::string_view query = path.substr(q + 1);
  if (query.empty()) return false;
  std::set<std::string_view> seen;
  while (true) {
    const auto amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    // Splits at the first "="; a second one lands in the value, where valid_query_value refuses
    // it.
    const auto eq = piece.find('=');
    if (eq == std::string_view::npos) return false;
    const std::string_view key = piece.substr(0, eq);
    const std::string_view value = piece.substr(eq + 1);
    // Keys are compared as written, without decoding, so a percent-encoded key does not match.
    if (std::find(workbench_query_keys.begin(), workbench_query_keys.end(), key) == workbench_query_keys.end())
      return false;
    // The set holds views into path, which outlives it.
    if (!seen.insert(key).second) return false;
    if (!valid_query_value(value)) return false;
    // The last piece has been checked by now. After a trailing "&" the next round sees an empty
    // piece, which fails for want of "=".
    if (amp == std::string_view::npos) break;
    query = query.substr(amp + 1);
  }
  return true;
}

namespace {

// Reading the count and sending the new one happen under a single lock, so two starts that overlap
// cannot lose a step.
void count_service_starts(ShellState& state, int by) {
  auto core = lock_shell_state(state);
  state.service_starts.send(std::uint32_t(int(state.service_starts.borrow()) + by));
}

}  // namespace

runtime::Task<Result<cli::DaemonStartResult, cli::CliError>> run_daemon_start(std::shared_ptr<ShellState> state,
                                                                             cli::CliHandle handle) {
  // Counted from its start to its end, however it ends.
  count_service_starts(*state, +1);
  // The guard holds its own shared_ptr, so the state still exists when the count goes down, even
  // if the task ends by an exception.
  runtime::ScopeExit running([state] { count_service_starts(*state, -1); });
  co_return co_await cli::daemon_start(std::move(handle));
}

runtime::Task<Result<LocalServiceStart, LocalServiceError>> start_local_service(std::shared_ptr<ShellState> state) {
  auto fail = [&](LocalServiceError e) -> Result<LocalServiceStart, LocalServiceError> {
    // The category is read before the error is moved into the result.
    record_usage_event(*state->usage, usage::DaemonStartFailed{e.category});
    return Err{std::move(e)};
  };
  auto handle = get_cli_handle(*state);
  if (!handle)
    co_return fail({"The tessmerel command-line tool is not ready yet.", std::nullopt, cli::ErrorCategory::NotFound});
  auto answer = co_await run_daemon_start(state, *handle);
  if (!answer) {
    const cli::CliError& err = answer.error();
    std::optional<std::string> detail;
    // Only a Failed error that carries an envelope has a detail to show; other kinds leave it
    // empty.
    if (const auto* f = std::get_if<cli::CliError::Failed>(&err.kind); f && f->envelope) detail = f->envelope->detail;
    co_return fail({cli::format_cli_error(err), detail, cli::cli_error_category(err)});
  }
  auto origin = parse_service_url(answer->url);
  if (!origin)
    co_return fail({fmt::format("The local service reported an address this app does not open ({}).", answer->url),
                    std::nullopt, cli::ErrorCategory::InvalidResponse});
  log_shell().info("local service {} at {} ({})", json::excerpt(answer->version), origin_text(*origin),
                   cli::fmt_start_outcome(answer->outcome));
  {
    // Address, version and miss count change under one lock, so a reader holding it never sees a
    // new address with the old version.
    auto core = lock_shell_state(*state);
    core->local_service = origin_text(*origin);
    core->service_version = answer->version;
    core->health_misses = 0;
  }
  state->nav_state.write()->local_origin = *origin;
  co_return LocalServiceStart{*origin, answer->outcome};
}

runtime::Task<void> open_this_machine(std::shared_ptr<ShellState> state, std::optional<std::string> path) {
  trace::mark("open_this_machine");
  state->services.switch_to_this_machine(state);
  // A refused path is dropped rather than treated as a failure, and the workbench opens without
  // it.
  if (path && !is_valid_workbench_path(*path)) path.reset();

  std::optional<std::string> known;
  {
    auto core = lock_shell_state(*state);
    // Copied out because the health check below waits, and the lock must not be held across that.
    known = core->local_service;
  }
  std::optional<ParsedUrl> origin;
  std::optional<LocalServiceError> failure;
  if (known) {
    trace::mark("health_asked");
    const bool healthy = co_await state->services.health_ok(state, *known, std::chrono::milliseconds(3000));
    trace::mark("health_answered", healthy ? "ok" : "down");
    if (healthy) {
      origin = parse_url(*known);
    } else {
      auto started = co_await start_local_service(state);
      if (started) {
        origin = started->origin;
        // Counts as a restart only when a recorded service stopped answering and the tool really
        // launched one; attaching to a running service does not.
        if (started->outcome == cli::StartOutcome::Started || started->outcome == cli::StartOutcome::Restarted)
          record_usage_event(*state->usage, usage::DaemonRestarted{});
      } else {
        failure = started.error();
      }
    }
  } else {
    // With no address recorded this is a first start, so no restart event is recorded.
    auto started = co_await start_local_service(state);
    if (started)
      origin = started->origin;
    else
      failure = started.error();
  }
  auto clear_dock = [&] { lock_shell_state(*state)->agent_dock_pending = false; };
  if (!origin) {
    // Reached without a failure only when the recorded address was healthy but did not parse,
    // since a failed start sets one.
    if (!failure) failure = LocalServiceError{"The local service reported an address this app does not open.", {}, {}};
    clear_dock();
    show_page(*state, ServiceStoppedView{.working = false, .error = failure->message, .error_detail = failure->detail});
    co_return;
  }

  // The rest touches the web view: one hop to the main thread.
  const ParsedUrl service = *origin;
  // Everything is captured by value, so the function does not depend on this task's locals while
  // it runs on the main thread.
  std::function<int()> on_main = [state, service, path]() -> int {
    trace::mark("this_machine_on_main");
    platform::App& app = state->app;
    if (!app.has_window("main")) return 1;
    auto current = app.current_url("main");
    std::string target;
    std::optional<ParsedUrl> now = current ? parse_url(*current) : std::nullopt;
    // A page already on the service's origin goes straight to the path. From elsewhere, "/o/acme"
    // is kept in pending_local_url while "/?workbench=local" is loaded; an absent path overwrites
    // an older pending one.
    if (now && is_same_origin(*now, service)) {
      target = path.value_or("/");
    } else {
      lock_shell_state(*state)->pending_local_url = path;
      target = "/?workbench=local";
    }
    // The target is an absolute path ("/", "/?workbench=local" or a path that passed the
    // workbench gate), so it joins the service origin as it stands.
    std::optional<std::string> resolved;
    std::string error;
    if (!target.empty() && target.front() == '/') {
      resolved = service.origin() + target;
    } else {
      error = "not an absolute path: " + target;
    }
    // Set before navigate is called, so code that runs during the navigation already finds the
    // local workbench as the current space.
    lock_shell_state(*state)->main_space = MainSpace::LocalWorkbench;
    if (!resolved) {
      log_shell().error("bad local path: {}", error);
      return 2;
    }
    trace::mark("navigate main", trace::origin_only(*resolved));
    auto st = app.navigate("main", *resolved);
    if (!st) {
      log_shell().error("could not open This machine: {}", st.error());
      return 2;
    }
    return 0;
  };
  const int outcome = co_await on_app_main<int>(state->app, std::move(on_main));
  // 1 means there is no main window and 2 that the address could not be opened; both leave no
  // workbench for the dock to wait on.
  if (outcome != 0) clear_dock();
}

void apply_desktop_hello(const std::shared_ptr<ShellState>& self, const cli::DesktopHello& hello) {
  ShellState& state = *self;
  const std::string version = hello.cli.version;
  if (auto handle = get_cli_handle(state)) apply_usage_setting(*state.usage, hello, *handle);
  std::optional<std::string> previous;
  {
    // The old version is read and the new hello stored under one lock, so two answers arriving
    // together cannot both compare with the same predecessor.
    auto core = lock_shell_state(state);
    if (core->hello) previous = core->hello->cli.version;
    core->hello = hello;
  }
  // The first hello has nothing to compare with, so it announces nothing.
  if (!previous) return;
  auto a = config::SemVer::parse(*previous);
  auto b = config::SemVer::parse(version);
  // 1.2.0 followed by 1.3.0 shows the notice; an equal, lower or unparseable version does not. The
  // lock has been released by then.
  if (a && b && *a < *b) state.services.show_updated_notice(self, version);
}

}  // namespace tessmerel
