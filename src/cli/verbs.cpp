/*
 * Builds the argument words and time limit for verbs of the command-line tool, runs them and turns
 * the outcome into typed results. Plain functions assemble a CliRun or StreamCall without starting
 * a process; the coroutines paired with them do the running. One-shot verbs come back as a
 * VerbResult, where an error from building or running is passed on as Err. Streaming verbs hand
 * records to a callback while the process runs and finish with a CliResult, so what the events
 * said reaches the caller only through that callback.
 */
#include "cli/verbs.h"

#include <utility>

#include "cli/paths.h"
#include "cli/protocol.h"
#include "cli/records/answer.h"

namespace tessmerel::cli {

namespace asio = boost::asio;

namespace {

// Fills only the limit, handle and words. A verb that also needs a working directory or standard
// input sets it on the returned run, as init_run and desktop_track_run do.
CliRun make_run(CliHandle cli, std::chrono::seconds limit, std::vector<std::string> words) {
  CliRun run;
  run.timeout = limit;
  run.cli = std::move(cli);
  run.words = std::move(words);
  return run;
}

// answer: a non-zero exit is Failed; exit 0 reads T from standard output.
template <class T>
asio::awaitable<VerbResult<T>> run_for_answer(CliRun run) {
  // Copied before the run is moved into run_cli, because answer_from_run needs the words
  // afterwards.
  std::vector<std::string> words = run.words;
  auto out = co_await run_cli(std::move(run));
  // This covers only a run that produced no output object. A process that ended with a non-zero
  // code still gets past here, and its code is judged by answer_from_run.
  if (!out) co_return Err{std::move(out).error()};
  co_return answer_from_run<T>(words, out->stdout, out->stderr, out->code);
}

// exit only.
asio::awaitable<VerbResult<Done>> run_for_exit(CliRun run) {
  // The output is dropped and no exit code is looked at here: success or failure is whatever
  // run_cli_checked reports.
  auto done = co_await run_cli_checked(std::move(run));
  if (!done) co_return Err{std::move(done).error()};
  co_return Done{};
}

// For builders that can fail, such as those that turn a path into a word. A build error is
// returned before any process is started, in the same VerbResult the caller already checks for run
// errors.
template <class T>
asio::awaitable<VerbResult<T>> run_built(VerbResult<CliRun> run) {
  if (!run) co_return Err{std::move(run).error()};
  co_return co_await run_for_answer<T>(std::move(run).value());
}

void add_optional_pair(std::vector<std::string>& words, std::string_view flag,
                       const std::optional<std::string>& value) {
  // An absent value adds neither word, so the flag never stands without its value. A present but
  // empty string still counts as a value and adds both the flag and an empty word.
  if (!value) return;
  words.emplace_back(flag);
  words.push_back(*value);
}

}  // namespace

// ----- desktop hello / register ---------------------------------------------------------------

CliRun desktop_hello_run(CliHandle cli) {
  return make_run(std::move(cli), kHelloLimit, {"desktop", "hello", "--json"});
}

asio::awaitable<VerbResult<DesktopHello>> desktop_hello(CliHandle cli) {
  co_return co_await run_for_answer<DesktopHello>(desktop_hello_run(std::move(cli)));
}

// The path is checked first because it has to travel as a text word; on failure no run is built.
// Without a protocol, the highest one in the release manifest is sent. The argument of value_or is
// evaluated either way, so the manifest is loaded even when the caller names a protocol.
VerbResult<CliRun> desktop_register_run(CliHandle cli, const std::filesystem::path& app_path,
                                        std::string app_version,
                                        std::optional<std::uint32_t> protocol) {
  auto app = require_utf8_path(app_path);
  if (!app) return Err{std::move(app).error()};
  return make_run(std::move(cli), kRegisterLimit,
                  {"desktop", "register", "--app-path", std::move(app).value(), "--app-version",
                   std::move(app_version), "--protocol",
                   std::to_string(protocol.value_or(load_release_manifest().protocol.max)), "--json"});
}

// The path is taken by value so that it lives in the coroutine frame. An awaitable does not start
// until it is awaited, and a reference to a caller's temporary could be gone by then.
asio::awaitable<VerbResult<DesktopRegisterResult>> desktop_register(
    CliHandle cli, std::filesystem::path app_path, std::string app_version,
    std::optional<std::uint32_t> protocol) {
  co_return co_await run_built<DesktopRegisterResult>(
      desktop_register_run(std::move(cli), app_path, std::move(app_version), protocol));
}

// ----- local service --------------------------------------------------------------------------

CliRun daemon_start_run(CliHandle cli) {
  return make_run(std::move(cli), kDaemonStartLimit,
                  {"daemon", "start", "--json", "--prefer-newest"});
}

// Does not go through run_for_answer, because this verb has its own reader:
// parse_daemon_start_answer gets both outputs and the exit code and decides alone what counts as a
// started service.
asio::awaitable<VerbResult<DaemonStartResult>> daemon_start(CliHandle cli) {
  CliRun run = daemon_start_run(std::move(cli));
  std::vector<std::string> words = run.words;
  auto out = co_await run_cli(std::move(run));
  if (!out) co_return Err{std::move(out).error()};
  co_return parse_daemon_start_answer(words, out->stdout, out->stderr, out->code);
}

// No "--json" here: daemon_stop uses run_for_exit, which reads no answer.
CliRun daemon_stop_run(CliHandle cli) {
  return make_run(std::move(cli), kDaemonStopLimit, {"daemon", "stop"});
}

asio::awaitable<VerbResult<Done>> daemon_stop(CliHandle cli) {
  co_return co_await run_for_exit(daemon_stop_run(std::move(cli)));
}

// ----- agents ---------------------------------------------------------------------------------

CliRun desktop_agents_run(CliHandle cli) {
  return make_run(std::move(cli), kAgentsLimit, {"desktop", "agents", "--json"});
}

asio::awaitable<VerbResult<DesktopAgents>> desktop_agents(CliHandle cli) {
  co_return co_await run_for_answer<DesktopAgents>(desktop_agents_run(std::move(cli)));
}

// No list and an empty list differ: nullopt asks for "--all", while an empty vector gives words
// that end in "--" and name no agent. With the single id "-x" the words are desktop agents stop
// --json -- -x. The "--json" flag has to stay ahead of "--", since after it the word would be
// taken for an id.
CliRun stop_agents_run(CliHandle cli, std::optional<std::vector<std::string>> ids) {
  std::vector<std::string> words{"desktop", "agents", "stop", "--json"};
  if (!ids) {
    words.emplace_back("--all");
  } else {
    // After "--" an id that begins with "-" is still an id.
    words.emplace_back("--");
    for (auto& id : *ids) words.push_back(std::move(id));
  }
  return make_run(std::move(cli), kStopAgentsLimit, std::move(words));
}

asio::awaitable<VerbResult<DesktopAgentsStop>> stop_agents(
    CliHandle cli, std::optional<std::vector<std::string>> ids) {
  co_return co_await run_for_answer<DesktopAgentsStop>(
      stop_agents_run(std::move(cli), std::move(ids)));
}

// ----- hosted workspace and account -----------------------------------------------------------

CliRun desktop_web_link_run(CliHandle cli, std::string next,
                            std::optional<std::string> organization) {
  std::vector<std::string> words{"desktop", "web-link", "--next", std::move(next)};
  // Flag and value are separate words, so the text of the organization needs no quoting or
  // escaping here.
  add_optional_pair(words, "--organization", organization);
  words.emplace_back("--json");
  return make_run(std::move(cli), kWebLinkLimit, std::move(words));
}

asio::awaitable<VerbResult<WebLink>> desktop_web_link(CliHandle cli, std::string next,
                                                      std::optional<std::string> organization) {
  co_return co_await run_for_answer<WebLink>(
      desktop_web_link_run(std::move(cli), std::move(next), std::move(organization)));
}

std::string_view opener_word(Opener opener) {
  switch (opener) {
    case Opener::Auto: return "auto";
    case Opener::App: return "app";
    case Opener::Browser: return "browser";
  }
  // Reached only if the value is none of the named enumerators, for example after a cast from an
  // integer; it then falls back to the same word as Auto.
  return "auto";
}

CliRun desktop_open_with_run(CliHandle cli, Opener opener) {
  // The word list holds std::string, and a string_view converts to it only explicitly.
  return make_run(std::move(cli), kOpenWithLimit,
                  {"desktop", "open-with", std::string(opener_word(opener)), "--json"});
}

asio::awaitable<VerbResult<Done>> desktop_open_with(CliHandle cli, Opener opener) {
  co_return co_await run_for_exit(desktop_open_with_run(std::move(cli), opener));
}

CliRun whoami_run(CliHandle cli) {
  return make_run(std::move(cli), kWhoamiLimit, {"whoami", "--json"});
}

asio::awaitable<VerbResult<Whoami>> run_whoami(CliHandle cli) {
  CliRun run = whoami_run(std::move(cli));
  std::vector<std::string> words = run.words;
  auto out = co_await run_cli(std::move(run));
  if (!out) co_return Err{std::move(out).error()};
  // Lenient: a signed-out tool may exit non-zero and still print a readable answer.
  auto answer = parse_cli_answer<Whoami>(out->stdout);
  // The answer is tried before the exit code, and this order matters. Exit 1 with a readable
  // answer is a success here; exit 1 with unreadable output becomes the failure built from both
  // outputs and the code; exit 0 with unreadable output becomes bad_answer.
  if (answer) co_return std::move(answer).value();
  if (out->code != 0)
    co_return Err{build_cli_failure(words, out->stdout, out->stderr, out->code)};
  co_return Err{CliError::bad_answer(cli_verb_label(words), std::move(answer).error())};
}

// The target chooses at most one extra flag: an organization adds "--organization" and its id, All
// adds "--all", and any other alternative leaves the plain logout words. The target is this
// function's own copy, so the id can be moved out of it.
CliRun logout_run(CliHandle cli, LogoutTarget target) {
  std::vector<std::string> words{"logout", "--json"};
  if (auto* org = std::get_if<LogoutTarget::Organization>(&target.target)) {
    words.emplace_back("--organization");
    words.push_back(std::move(org->id));
  } else if (std::holds_alternative<LogoutTarget::All>(target.target)) {
    words.emplace_back("--all");
  }
  return make_run(std::move(cli), kLogoutLimit, std::move(words));
}

asio::awaitable<VerbResult<LogoutResult>> run_logout(CliHandle cli, LogoutTarget target) {
  co_return co_await run_for_answer<LogoutResult>(logout_run(std::move(cli), std::move(target)));
}

// Only SignUp and Join add a flag; for any other screen the words carry none and the choice is
// left to the tool.
StreamCall login_call(std::optional<std::string> organization, LoginScreen screen) {
  StreamCall call{{"login", "--json", "--client", "desktop"}, kLoginLimit};
  add_optional_pair(call.words, "--organization", organization);
  if (screen == LoginScreen::SignUp) call.words.emplace_back("--signup");
  if (screen == LoginScreen::Join) call.words.emplace_back("--join");
  return call;
}

asio::awaitable<CliResult> run_login(CliHandle cli, std::optional<std::string> organization,
                                     LoginScreen screen, StreamCancel cancel,
                                     std::function<StreamStep(LoginEvent)> on_event) {
  StreamCall call = login_call(std::move(organization), screen);
  // Moving call.words leaves call.limit untouched, so the order in which the arguments are
  // evaluated does not matter. A line that read_login_event rejects is logged and skipped by the
  // stream and never reaches on_event.
  co_return co_await stream_cli_events<LoginEvent>(
      std::move(cli), std::move(call.words), call.limit, std::move(cancel),
      [](std::string_view line) { return read_login_event(line); }, std::move(on_event));
}

// ----- updates of the tool --------------------------------------------------------------------

CliRun update_check_run(CliHandle cli, std::optional<std::string> channel) {
  // "--check" is what separates this from update_call, which sends the same verb without it and is
  // run as a stream.
  std::vector<std::string> words{"update", "--check", "--json"};
  add_optional_pair(words, "--channel", channel);
  return make_run(std::move(cli), kUpdateCheckLimit, std::move(words));
}

asio::awaitable<VerbResult<UpdateCheck>> run_update_check(CliHandle cli,
                                                          std::optional<std::string> channel) {
  co_return co_await run_for_answer<UpdateCheck>(
      update_check_run(std::move(cli), std::move(channel)));
}

StreamCall update_call(std::optional<std::string> channel) {
  StreamCall call{{"update", "--json"}, kUpdateLimit};
  add_optional_pair(call.words, "--channel", channel);
  return call;
}

asio::awaitable<CliResult> run_update(CliHandle cli, std::optional<std::string> channel,
                                      std::function<StreamStep(UpdateEvent)> on_event) {
  StreamCall call = update_call(std::move(channel));
  // The default-built cancel never fires, so the caller can end an update early only by answering
  // Stop from on_event; otherwise it runs until the process exits, the limit passes or the stream
  // fails.
  co_return co_await stream_cli_events<UpdateEvent>(
      std::move(cli), std::move(call.words), call.limit, StreamCancel{},
      [](std::string_view line) { return read_update_event(line); }, std::move(on_event));
}

// ----- self-management ------------------------------------------------------------------------

std::string_view path_setup_word(PathSetup setup) {
  // Every value but Skip maps to "auto".
  return setup == PathSetup::Skip ? "skip" : "auto";
}

// Without a source, "--from" is left out altogether. With one, a path that is not valid UTF-8 ends
// the build before the handle is moved or a run exists. Source "/a" and Skip give self install
// --from /a --path-setup skip --installed-by desktop --json.
VerbResult<CliRun> self_install_run(CliHandle cli,
                                    const std::optional<std::filesystem::path>& source,
                                    PathSetup setup) {
  std::vector<std::string> words{"self", "install"};
  if (source) {
    auto text = require_utf8_path(*source);
    if (!text) return Err{std::move(text).error()};
    words.emplace_back("--from");
    words.push_back(std::move(text).value());
  }
  // Each element is spelled as a string_view because a braced list in a range-for needs one common
  // element type.
  for (std::string_view w : {std::string_view("--path-setup"), path_setup_word(setup),
                             std::string_view("--installed-by"), std::string_view("desktop"),
                             std::string_view("--json")})
    words.emplace_back(w);
  return make_run(std::move(cli), kSelfInstallLimit, std::move(words));
}

asio::awaitable<VerbResult<SelfInstallResult>> self_install_cli(
    CliHandle cli, std::optional<std::filesystem::path> source, PathSetup setup) {
  co_return co_await run_built<SelfInstallResult>(self_install_run(std::move(cli), source, setup));
}

CliRun self_status_run(CliHandle cli) {
  return make_run(std::move(cli), kSelfStatusLimit, {"self", "status", "--json"});
}

asio::awaitable<VerbResult<SelfStatus>> self_status(CliHandle cli) {
  co_return co_await run_for_answer<SelfStatus>(self_status_run(std::move(cli)));
}

CliRun self_uninstall_run(CliHandle cli) {
  return make_run(std::move(cli), kSelfUninstallLimit, {"self", "uninstall", "--json"});
}

asio::awaitable<VerbResult<SelfUninstallResult>> self_uninstall(CliHandle cli) {
  co_return co_await run_for_answer<SelfUninstallResult>(self_uninstall_run(std::move(cli)));
}

// ----- projects -------------------------------------------------------------------------------

VerbResult<CliRun> projects_add_run(CliHandle cli, const std::filesystem::path& folder) {
  auto text = require_utf8_path(folder);
  if (!text) return Err{std::move(text).error()};
  return make_run(std::move(cli), kProjectsAddLimit,
                  {"projects", "add", std::move(text).value(), "--json"});
}

asio::awaitable<VerbResult<ProjectAdded>> projects_add(CliHandle cli,
                                                       std::filesystem::path folder) {
  co_return co_await run_built<ProjectAdded>(projects_add_run(std::move(cli), folder));
}

CliRun init_run(CliHandle cli, std::filesystem::path folder) {
  CliRun run = make_run(std::move(cli), kInitLimit, {"init"});
  // The folder becomes the working directory rather than a word, so it stays a native path and
  // needs no UTF-8 check. That is why this builder cannot fail and returns a plain CliRun.
  run.cwd = std::move(folder);
  return run;
}

asio::awaitable<VerbResult<Done>> run_init(CliHandle cli, std::filesystem::path folder) {
  co_return co_await run_for_exit(init_run(std::move(cli), std::move(folder)));
}

// ----- usage data -----------------------------------------------------------------------------

CliRun desktop_track_run(CliHandle cli, std::string lines) {
  CliRun run = make_run(std::move(cli), kTrackLimit, {"desktop", "track", "--json"});
  // The lines go in through standard input unchanged, not as words, which keeps their size clear
  // of the limits on a command line.
  run.stdin = std::move(lines);
  return run;
}

asio::awaitable<VerbResult<TrackResult>> desktop_track(CliHandle cli, std::string lines) {
  co_return co_await run_for_answer<TrackResult>(
      desktop_track_run(std::move(cli), std::move(lines)));
}

CliRun telemetry_switch_run(CliHandle cli, bool enable) {
  return make_run(std::move(cli), kTelemetryLimit,
                  {"telemetry", enable ? "enable" : "disable", "--json"});
}

asio::awaitable<VerbResult<TelemetrySummary>> telemetry_switch(CliHandle cli, bool enable) {
  co_return co_await run_for_answer<TelemetrySummary>(
      telemetry_switch_run(std::move(cli), enable));
}

// ----- inbox ----------------------------------------------------------------------------------

StreamCall desktop_notifications_call() {
  // With nullopt the stream has no deadline: it lasts until the process exits, the caller cancels,
  // on_event answers Stop or an error ends it.
  return StreamCall{{"desktop", "notifications", "--json"}, std::nullopt};
}

// Takes a real cancel, unlike run_update, because with no deadline this is how a caller can end
// the stream while no notifications arrive and on_event is therefore not being called.
asio::awaitable<CliResult> desktop_notifications(
    CliHandle cli, StreamCancel cancel, std::function<StreamStep(NotificationEvent)> on_event) {
  StreamCall call = desktop_notifications_call();
  co_return co_await stream_cli_events<NotificationEvent>(
      std::move(cli), std::move(call.words), call.limit, std::move(cancel),
      [](std::string_view line) { return read_notification_event(line); }, std::move(on_event));
}

}  // namespace tessmerel::cli
