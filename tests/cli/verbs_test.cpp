// The tool verbs: their command lines, limits, standard input and working folder, and how each
// reads the tool's outcome, checked against the stand-in tool (which records every call).
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "cli/protocol.h"
#include "cli/verbs.h"

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace tessmerel::cli;
using nlohmann::json;
using Words = std::vector<std::string>;

namespace {

// Drives one awaitable to its end on the calling thread and hands back its result, so a test can
// call a coroutine verb like a plain function. The context is private to the call: nothing a verb
// leaves pending is carried over into the next `run_sync`.
template <class T>
T run_sync(asio::awaitable<T> work) {
  asio::io_context ctx;
  // Starts empty because T need not have a default constructor; the coroutine fills it in place.
  std::optional<T> out;
  // The lambda is passed uncalled, so `co_spawn` keeps the closure alive for as long as the
  // coroutine uses its captures. Calling it here and passing the awaitable would leave the
  // coroutine with references into a destroyed temporary.
  asio::co_spawn(
      ctx, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(work)); },
      [](std::exception_ptr e) {
        // Rethrowing from the completion handler makes the exception leave `ctx.run()` and reach
        // the test. Swallowing it would let the function go on to dereference an empty `out`.
        if (e) std::rethrow_exception(e);
      });
  // Blocks until the context has no work left, which is why `work` and `out` may be captured by
  // reference.
  ctx.run();
  // `out` holds a value here: either the coroutine filled it, or its exception has already left
  // through `run()`.
  return std::move(*out);
}

const fs::path kStandin = fs::path(TESSMEREL_SOURCE_DIR) / "tests/standin/tessmerel";

// A stand-in tool with its own home, call log and scenario file per test.
class VerbsStandin : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, since `mkdtemp` replaces the X's in place with the name it chose.
    char tmpl[] = "/tmp/verbs-test-XXXXXX";
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no verb runs without its
    // own root.
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root = tmpl;
    // Only the home is created up front. The call log and the scenario file come later, and
    // `calls()` reads a missing log as no calls.
    fs::create_directories(root / "home");
    ::setenv("TESSMEREL_HOME", (root / "home").c_str(), 1);
    ::setenv("TESSMEREL_STANDIN_LOG", (root / "calls.jsonl").c_str(), 1);
    ::setenv("TESSMEREL_STANDIN_LOGIN_DELAY", "0", 1);
    ::unsetenv("TESSMEREL_STANDIN_SCENARIO");
    handle.program = kStandin;
  }
  // Runs after a failed assertion too, so a test that stops between `daemon_start` and
  // `daemon_stop` still has its service ended. The state file must be read before `root` is
  // removed, because it is where the pid is found.
  void TearDown() override {
    for (const char* v : {"TESSMEREL_HOME", "TESSMEREL_STANDIN_LOG", "TESSMEREL_STANDIN_SCENARIO",
                          "TESSMEREL_STANDIN_LOGIN_DELAY"})
      ::unsetenv(v);
    // Never leave a stand-in service behind.
    std::ifstream state(root / "home/daemon.json");
    // A test that started no service has no state file; the stream then tests false and there is
    // nothing to kill.
    if (state) {
      // With exceptions switched off, malformed text gives a discarded value, for which
      // `is_object()` is false. A missing "pid" reads as null and fails the integer check. The
      // test for a positive pid matters because `kill` treats 0 as the caller's own process group
      // and -1 as every process it may signal.
      auto st = json::parse(state, nullptr, false);
      if (st.is_object() && st["pid"].is_number_integer() && st["pid"].get<int>() > 0)
        ::kill(st["pid"].get<int>(), SIGKILL);
    }
    // The `error_code` overload keeps a failed removal from throwing out of TearDown.
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  void scenario(const json& verbs) {
    // The stream is a temporary, so the file is flushed and closed when this statement ends,
    // before any verb can start the tool that reads it.
    std::ofstream(root / "scenario.json") << json{{"verbs", verbs}}.dump();
    ::setenv("TESSMEREL_STANDIN_SCENARIO", (root / "scenario.json").c_str(), 1);
  }
  // Reads the log afresh on each call, one JSON document per line, oldest first. A line that does
  // not parse throws and so fails the test.
  std::vector<json> calls() const {
    std::vector<json> out;
    std::ifstream in(root / "calls.jsonl");
    for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
    return out;
  }
  // The words of the newest call, without the program name. With no call logged it returns an
  // empty list, so a comparison fails cleanly where `back()` on an empty vector would be
  // undefined.
  Words last_argv() const {
    auto c = calls();
    return c.empty() ? Words{} : c.back()["argv"].get<Words>();
  }
  fs::path root;
  CliHandle handle;
};

std::string error_text(const CliError& e) { return format_cli_error(e); }

}  // namespace

// Words, limit, standard input and working folder of every verb, without running anything.
TEST(VerbRuns, WordsLimitsInputAndFolder) {
  const CliHandle h{"/opt/tm/tessmerel", {}, std::nullopt, std::nullopt};
  struct Case {
    const char* name;
    CliRun run;
    Words words;
    std::chrono::seconds limit;
  };
  // The rows with a leading `*` unwrap builders that can refuse a path that is not UTF-8; the
  // paths here are plain ASCII, so they hold a value. In the stop rows the ids follow "--", which
  // keeps "-ag-2" from reading as an option. An empty list still gives a bare "--" and must not
  // turn into "--all", which only an absent list asks for.
  const Case cases[] = {
      {"hello", desktop_hello_run(h), {"desktop", "hello", "--json"}, 20s},
      {"register",
       *desktop_register_run(h, "/opt/Tessmerel/tessmerel-desktop", "1.2.4", 1),
       {"desktop", "register", "--app-path", "/opt/Tessmerel/tessmerel-desktop", "--app-version",
        "1.2.4", "--protocol", "1", "--json"},
       20s},
      {"register, protocol of the release",
       *desktop_register_run(h, "/opt/app", "1.2.4"),
       {"desktop", "register", "--app-path", "/opt/app", "--app-version", "1.2.4", "--protocol",
        std::to_string(load_release_manifest().protocol.max), "--json"},
       20s},
      {"daemon start", daemon_start_run(h), {"daemon", "start", "--json", "--prefer-newest"}, 60s},
      {"daemon stop", daemon_stop_run(h), {"daemon", "stop"}, 10s},
      {"agents", desktop_agents_run(h), {"desktop", "agents", "--json"}, 20s},
      {"stop all", stop_agents_run(h, std::nullopt), {"desktop", "agents", "stop", "--json", "--all"}, 45s},
      {"stop none", stop_agents_run(h, Words{}), {"desktop", "agents", "stop", "--json", "--"}, 45s},
      {"stop ids",
       stop_agents_run(h, Words{"ag_1", "-ag-2"}),
       {"desktop", "agents", "stop", "--json", "--", "ag_1", "-ag-2"},
       45s},
      {"web-link", desktop_web_link_run(h, "/o/acme", std::nullopt),
       {"desktop", "web-link", "--next", "/o/acme", "--json"}, 45s},
      {"web-link org", desktop_web_link_run(h, "/o/acme", "org_1"),
       {"desktop", "web-link", "--next", "/o/acme", "--organization", "org_1", "--json"}, 45s},
      {"open-with", desktop_open_with_run(h, Opener::Browser),
       {"desktop", "open-with", "browser", "--json"}, 20s},
      {"whoami", whoami_run(h), {"whoami", "--json"}, 20s},
      {"logout", logout_run(h, {LogoutTarget::ToolDecides{}}), {"logout", "--json"}, 45s},
      {"logout org", logout_run(h, {LogoutTarget::Organization{"org_1"}}),
       {"logout", "--json", "--organization", "org_1"}, 45s},
      {"logout all", logout_run(h, {LogoutTarget::All{}}), {"logout", "--json", "--all"}, 45s},
      {"update check", update_check_run(h, std::nullopt), {"update", "--check", "--json"}, 45s},
      {"update check channel", update_check_run(h, "beta"),
       {"update", "--check", "--json", "--channel", "beta"}, 45s},
      {"self install", *self_install_run(h, std::nullopt, PathSetup::Auto),
       {"self", "install", "--path-setup", "auto", "--installed-by", "desktop", "--json"}, 180s},
      {"self install from", *self_install_run(h, fs::path("/opt/Tessmerel/cli/tessmerel"), PathSetup::Skip),
       {"self", "install", "--from", "/opt/Tessmerel/cli/tessmerel", "--path-setup", "skip",
        "--installed-by", "desktop", "--json"},
       180s},
      {"self status", self_status_run(h), {"self", "status", "--json"}, 20s},
      {"self uninstall", self_uninstall_run(h), {"self", "uninstall", "--json"}, 180s},
      {"projects add", *projects_add_run(h, "/home/ada/my project"),
       {"projects", "add", "/home/ada/my project", "--json"}, 20s},
      {"init", init_run(h, "/home/ada/p"), {"init"}, 180s},
      {"track", desktop_track_run(h, "{}\n"), {"desktop", "track", "--json"}, 10s},
      {"telemetry on", telemetry_switch_run(h, true), {"telemetry", "enable", "--json"}, 20s},
      {"telemetry off", telemetry_switch_run(h, false), {"telemetry", "disable", "--json"}, 20s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.run.words, c.words);
    // The run keeps its limit in nanoseconds, so a row's 20s is compared as 20,000,000,000.
    EXPECT_EQ(c.run.timeout, std::chrono::nanoseconds(c.limit));
    EXPECT_EQ(c.run.cli, h);
    // Only init sets a working folder and only track feeds standard input. Both are recognised by
    // the row's name, so renaming either row changes what is expected of it.
    const bool is_init = std::string_view(c.name) == "init";
    const bool is_track = std::string_view(c.name) == "track";
    EXPECT_EQ(c.run.cwd.has_value(), is_init);
    EXPECT_EQ(c.run.stdin.has_value(), is_track);
  }
  // The loop checked only that a folder or an input is present; these two lines check the values.
  EXPECT_EQ(init_run(h, "/home/ada/p").cwd, std::optional<fs::path>("/home/ada/p"));
  EXPECT_EQ(desktop_track_run(h, "a\nb\n").stdin, std::optional<std::string>("a\nb\n"));
  // A time-out names the direction of the telemetry switch.
  EXPECT_NE(cli_verb_label(telemetry_switch_run(h, true).words),
            cli_verb_label(telemetry_switch_run(h, false).words));

  // Streams are described by a `StreamCall`, which is built without a handle. Its limit is
  // optional: an absent one means no time limit, as notifications expects.
  struct StreamCase {
    const char* name;
    StreamCall call;
    Words words;
    std::optional<std::chrono::nanoseconds> limit;
  };
  // `SignIn` adds no word of its own, while `SignUp` and `Join` each add a flag, placed after the
  // organization.
  const StreamCase streams[] = {
      {"login", login_call(std::nullopt, LoginScreen::SignIn),
       {"login", "--json", "--client", "desktop"}, 900s},
      {"login org signup", login_call("org_1", LoginScreen::SignUp),
       {"login", "--json", "--client", "desktop", "--organization", "org_1", "--signup"}, 900s},
      {"login join", login_call(std::nullopt, LoginScreen::Join),
       {"login", "--json", "--client", "desktop", "--join"}, 900s},
      {"update", update_call(std::nullopt), {"update", "--json"}, 1200s},
      {"update channel", update_call("canary"), {"update", "--json", "--channel", "canary"}, 1200s},
      {"notifications", desktop_notifications_call(), {"desktop", "notifications", "--json"},
       std::nullopt},
  };
  for (const auto& s : streams) {
    SCOPED_TRACE(s.name);
    EXPECT_EQ(s.call.words, s.words);
    EXPECT_EQ(s.call.limit, s.limit);
  }
}

TEST(VerbRuns, PathWordsThatAreNotUtf8StopBeforeAnyRun) {
  const CliHandle h{"/opt/tm/tessmerel", {}, std::nullopt, std::nullopt};
  // In UTF-8 the byte E9 opens a three-byte sequence, and nothing follows it here, so the path is
  // a valid file name on Linux but not valid UTF-8.
  const fs::path bad("/home/ada/caf\xE9");
  // The message shows the bad byte as U+FFFD (EF BF BD), so the error text is itself valid UTF-8
  // although the path is not.
  const std::string expected =
      "Could not talk to the tessmerel command: /home/ada/caf\xEF\xBF\xBD is not a UTF-8 path.";
  auto reg = desktop_register_run(h, bad, "1.2.4", 1);
  ASSERT_FALSE(reg);
  EXPECT_EQ(error_text(reg.error()), expected);
  auto inst = self_install_run(h, bad, PathSetup::Auto);
  ASSERT_FALSE(inst);
  EXPECT_EQ(error_text(inst.error()), expected);
  auto add = projects_add_run(h, bad);
  ASSERT_FALSE(add);
  EXPECT_EQ(error_text(add.error()), expected);
  // The working folder of init is not a word: it needs no conversion.
  EXPECT_EQ(init_run(h, bad).cwd, std::optional<fs::path>(bad));
}

// Repeats the check through the verbs that would really run the tool. The error is of the `Io`
// kind, not `Spawn`: the refusal comes from converting the path.
TEST_F(VerbsStandin, NotUtf8PathStartsNoProcess) {
  // The folder is not created; the name alone has to be enough for the refusal.
  const fs::path bad = root / "caf\xE9";
  auto add = run_sync(projects_add(handle, bad));
  ASSERT_FALSE(add);
  EXPECT_NE(std::get_if<CliError::Io>(&add.error().kind), nullptr);
  EXPECT_TRUE(error_text(add.error()).ends_with("is not a UTF-8 path."));
  auto reg = run_sync(desktop_register(handle, bad, "1.2.4", 1));
  ASSERT_FALSE(reg);
  auto inst = run_sync(self_install_cli(handle, bad, PathSetup::Auto));
  ASSERT_FALSE(inst);
  EXPECT_TRUE(calls().empty());
}

// Every answer verb against the stand-in's built-in answers: the record reads, and the tool saw
// exactly the words, the caller's environment and no standard input.
TEST_F(VerbsStandin, AnswerVerbsReadTheToolsAnswers) {
  auto hello = run_sync(desktop_hello(handle));
  ASSERT_TRUE(hello) << error_text(hello.error());
  EXPECT_EQ(hello->protocol.supports, std::vector<std::uint32_t>{1});
  EXPECT_EQ(last_argv(), (Words{"desktop", "hello", "--json"}));

  auto reg = run_sync(desktop_register(handle, "/opt/Tessmerel/tessmerel-desktop", "1.2.4", 1));
  ASSERT_TRUE(reg) << error_text(reg.error());
  EXPECT_TRUE(reg->registered);
  EXPECT_EQ(reg->registration.app_path, "/opt/Tessmerel/tessmerel-desktop");
  EXPECT_EQ(reg->registration.protocol, 1u);

  auto agents = run_sync(desktop_agents(handle));
  ASSERT_TRUE(agents) << error_text(agents.error());
  EXPECT_TRUE(agents->running.empty());

  // No agent is running, as the verb before has just shown, so both ids come back in `failed`
  // while the call itself succeeds. An agent that could not be stopped is part of the answer, not
  // a `CliError`.
  auto stopped = run_sync(stop_agents(handle, Words{"ag_1", "-ag_2"}));
  ASSERT_TRUE(stopped) << error_text(stopped.error());
  EXPECT_EQ(stopped->failed, (Words{"ag_1", "-ag_2"}));
  EXPECT_EQ(last_argv(), (Words{"desktop", "agents", "stop", "--json", "--", "ag_1", "-ag_2"}));

  // The fresh home holds no account. Being signed out is still a successful answer.
  auto who = run_sync(run_whoami(handle));
  ASSERT_TRUE(who) << error_text(who.error());
  EXPECT_FALSE(who->signed_in);

  auto out = run_sync(run_logout(handle, {LogoutTarget::All{}}));
  ASSERT_TRUE(out) << error_text(out.error());
  EXPECT_EQ(last_argv(), (Words{"logout", "--json", "--all"}));

  // The channel comes back in the answer, which shows that the option reached the tool.
  auto check = run_sync(run_update_check(handle, "beta"));
  ASSERT_TRUE(check) << error_text(check.error());
  EXPECT_EQ(check->release_channel, "beta");

  auto inst = run_sync(self_install_cli(handle, std::nullopt, PathSetup::Skip));
  ASSERT_TRUE(inst) << error_text(inst.error());
  EXPECT_EQ(inst->path_setup, "skip");
  EXPECT_EQ(last_argv(),
            (Words{"self", "install", "--path-setup", "skip", "--installed-by", "desktop", "--json"}));

  auto status = run_sync(self_status(handle));
  ASSERT_TRUE(status) << error_text(status.error());
  EXPECT_TRUE(status->installed);

  auto removed = run_sync(self_uninstall(handle));
  ASSERT_TRUE(removed) << error_text(removed.error());
  EXPECT_FALSE(removed->removed.empty());

  // The space in the name checks that the path arrives as a single word, without being split or
  // quoted on the way.
  const fs::path project = root / "my project";
  fs::create_directories(project);
  auto added = run_sync(projects_add(handle, project));
  ASSERT_TRUE(added) << error_text(added.error());
  EXPECT_EQ(added->directory, project.string());
  EXPECT_EQ(last_argv(), (Words{"projects", "add", project.string(), "--json"}));

  auto tel = run_sync(telemetry_switch(handle, false));
  ASSERT_TRUE(tel) << error_text(tel.error());
  EXPECT_FALSE(tel->enabled);
  EXPECT_EQ(last_argv(), (Words{"telemetry", "disable", "--json"}));

  // Goes over all the calls logged in this test at once. A null "stdin" means the tool was given
  // no input; the track test below sees a string in the same field.
  for (const auto& call : calls()) {
    SCOPED_TRACE(call["argv"].dump());
    EXPECT_EQ(call["env"]["NO_COLOR"], "1");
    EXPECT_EQ(call["env"]["TESSMEREL_CALLER"], "desktop");
    EXPECT_TRUE(call["stdin"].is_null());
  }
}

TEST_F(VerbsStandin, ExitOnlyVerbsTrackAndInit) {
  // init runs in the folder it initialises and reads nothing.
  const fs::path folder = root / "work";
  // The folder becomes the tool's working directory, so it has to exist before the run.
  fs::create_directories(folder);
  auto init = run_sync(run_init(handle, folder));
  ASSERT_TRUE(init) << error_text(init.error());
  EXPECT_TRUE(fs::exists(folder / ".tessmerel/project.json"));
  EXPECT_EQ(calls().back()["cwd"], folder.string());
  EXPECT_EQ(last_argv(), Words{"init"});

  auto open = run_sync(desktop_open_with(handle, Opener::App));
  ASSERT_TRUE(open) << error_text(open.error());
  EXPECT_EQ(last_argv(), (Words{"desktop", "open-with", "app", "--json"}));

  // The usage lines reach the tool's standard input unchanged.
  const std::string lines = "{\"id\":\"e1\",\"name\":\"app.launched\"}\n{\"id\":\"e2\",\"name\":\"app.quit\"}\n";
  auto track = run_sync(desktop_track(handle, lines));
  ASSERT_TRUE(track) << error_text(track.error());
  // One record per line: two lines sent, two accepted. The log check that follows compares the
  // bytes, including the last line feed.
  EXPECT_EQ(track->accepted, 2u);
  EXPECT_EQ(calls().back()["stdin"], lines);

  // daemon stop sends no --json and does not read what the tool prints.
  scenario({{"daemon stop", {{"answer", "not json at all"}}},
            {"desktop open-with", {{"exit", 4}, {"stderr", "no such opener\n\n"}}}});
  // The scripted answer is not JSON and the verb still succeeds, so the answer text plays no part
  // in its result.
  auto stop = run_sync(daemon_stop(handle));
  ASSERT_TRUE(stop) << error_text(stop.error());
  EXPECT_EQ(last_argv(), (Words{"daemon", "stop"}));
  // The reason is taken from standard error with its trailing line feeds removed, and the exit
  // code 4 is then left out of the text. The daemon start case in
  // `FailuresCarryTheEnvelopeOrTheReason` shows the other form, where no reason was printed and
  // the code is named.
  auto failed = run_sync(desktop_open_with(handle, Opener::Auto));
  ASSERT_FALSE(failed);
  EXPECT_EQ(error_text(failed.error()), "`tessmerel desktop open-with` failed: no such opener");
}

TEST_F(VerbsStandin, DaemonStartStartsTheServiceAndStopEndsIt) {
  auto started = run_sync(daemon_start(handle));
  ASSERT_TRUE(started) << error_text(started.error());
  EXPECT_EQ(started->outcome, StartOutcome::Started);
  EXPECT_EQ(started->url, "http://127.0.0.1:" + std::to_string(started->port) + "/");
  EXPECT_EQ(last_argv(), (Words{"daemon", "start", "--json", "--prefer-newest"}));
  // Signal 0 delivers nothing and only asks whether the process exists.
  ASSERT_EQ(::kill(static_cast<pid_t>(started->pid), 0), 0);

  // A second start must find the running service: the outcome changes to `Attached` and the pid
  // stays the same.
  auto again = run_sync(daemon_start(handle));
  ASSERT_TRUE(again) << error_text(again.error());
  EXPECT_EQ(again->outcome, StartOutcome::Attached);
  EXPECT_EQ(again->pid, started->pid);

  auto hello = run_sync(desktop_hello(handle));
  ASSERT_TRUE(hello) << error_text(hello.error());
  EXPECT_TRUE(hello->daemon.running);
  EXPECT_EQ(hello->daemon.port, std::optional<std::uint16_t>(started->port));

  auto stop = run_sync(daemon_stop(handle));
  ASSERT_TRUE(stop) << error_text(stop.error());
  // daemon stop waits for the service to end; once reaped by init the pid is gone.
  for (int i = 0; i < 200 && ::kill(static_cast<pid_t>(started->pid), 0) == 0; ++i)
    std::this_thread::sleep_for(10ms);
  // The loop above waits at most about 2 s (200 times 10 ms). By then `kill` has to fail, which
  // shows that the pid is gone.
  EXPECT_NE(::kill(static_cast<pid_t>(started->pid), 0), 0);
}

TEST_F(VerbsStandin, FailuresCarryTheEnvelopeOrTheReason) {
  // One outcome per verb: an error envelope, empty output, JSON cut off in the middle, a progress
  // line before a good answer, and a bare exit code. One scenario serves the whole test because
  // each entry answers only its own verb.
  scenario({
      {"projects add", {{"error", {{"code", "PROJECT_ALREADY_REGISTERED"}, {"message", "Already a project."}}}}},
      {"desktop register", {{"answer", ""}}},
      {"self status", {{"answer", "{\"installed\": true"}}},
      {"desktop web-link", {{"lines", {"resolving…"}}, {"answer", {{"url", "https://app.tessmerel.test/x"}, {"expiresAt", "2026-12-14T06:00:00Z"}}}}},
      {"daemon start", {{"exit", 2}}},
  });
  auto add = run_sync(projects_add(handle, root));
  ASSERT_FALSE(add);
  // The envelope's code stays available for callers to branch on, while the text shown is the
  // envelope's message as it stands, without naming the command.
  EXPECT_EQ(add.error().envelope_code(), std::optional<std::string>("PROJECT_ALREADY_REGISTERED"));
  EXPECT_EQ(error_text(add.error()), "Already a project.");

  auto reg = run_sync(desktop_register(handle, "/opt/app", "1.2.4", 1));
  ASSERT_FALSE(reg);
  EXPECT_EQ(error_text(reg.error()),
            "`tessmerel desktop register` answered in a shape this app does not understand (no output).");

  // The tool answered, but with JSON that lacks its closing brace, so this is a `BadAnswer` and
  // not a failed run.
  auto status = run_sync(self_status(handle));
  ASSERT_FALSE(status);
  EXPECT_NE(std::get_if<CliError::BadAnswer>(&status.error().kind), nullptr);

  // A progress line before the answer: the answer is read from the last line.
  auto link = run_sync(desktop_web_link(handle, "/o/acme", "org_1"));
  ASSERT_TRUE(link) << error_text(link.error());
  EXPECT_EQ(link->url, "https://app.tessmerel.test/x");

  // Nothing was written to standard error, so the text falls back on the exit code.
  auto start = run_sync(daemon_start(handle));
  ASSERT_FALSE(start);
  EXPECT_EQ(error_text(start.error()), "`tessmerel daemon start` failed (exit 2).");
}

// A readable answer wins over a non-zero exit code. Only when the answer cannot be read does the
// exit decide: 1 gives a failed run, 0 gives a `BadAnswer`.
TEST_F(VerbsStandin, WhoamiIsLenient) {
  const json signed_in = {{"signedIn", true}, {"account", {{"email", "ada@example.com"}}}};
  struct Case {
    const char* name;
    json step;
    bool ok;
    // A null text means that only the kind of error is checked; rows that succeed do not use it.
    const char* text;  // the error text when not ok
  };
  // In the last row "[]" is valid JSON but not a whoami record, so parsing alone is not enough to
  // count as an answer.
  const Case cases[] = {
      {"readable answer, exit 1", {{"lines", {"session expired"}}, {"answer", signed_in}, {"exit", 1}}, true, ""},
      {"no answer, exit 1", {{"answer", "not signed in"}, {"exit", 1}}, false,
       "`tessmerel whoami` failed (exit 1)."},
      {"envelope, exit 1", {{"error", {{"code", "AUTH_REVOKED"}, {"message", "Signed out elsewhere."}}}}, false,
       "Signed out elsewhere."},
      {"no answer, exit 0", {{"answer", "[]"}}, false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Replaces the step of the previous row. The fixture is set up once for the whole loop, so the
    // rows share one home and one log.
    scenario({{"whoami", c.step}});
    auto who = run_sync(run_whoami(handle));
    ASSERT_EQ(bool(who), c.ok) << (who ? "" : error_text(who.error()));
    if (c.ok) {
      EXPECT_TRUE(who->signed_in);
    } else if (c.text) {
      EXPECT_EQ(error_text(who.error()), c.text);
    } else {
      EXPECT_NE(std::get_if<CliError::BadAnswer>(&who.error().kind), nullptr);
    }
  }
}

TEST_F(VerbsStandin, StreamsHandEveryEventOver) {
  // A "lines" entry is an event object, a raw string, or an object that wraps its event in "line"
  // beside a "pause". The notification list needs its extra pair of braces to be an array holding
  // one object, and `json::object()` is spelled out because empty braces would give null.
  scenario({
      {"login",
       {{"lines",
         {{{"type", "authorize-url"}, {"url", "https://app.tessmerel.test/device?code=AB"}},
          "",
          "opening the browser…",
          {{"line", {{"type", "waiting"}}}, {"pause", 0.05}},
          {{"type", "signed-in"},
           {"account", {{"email", "ada@example.com"}}},
           {"organization", {{"id", "org_1"}, {"name", "Acme"}}}}}}}},
      {"update",
       {{"lines",
         {{{"type", "checking"}, {"channel", "canary"}},
          {{"type", "updated"}, {"from", "1.4.0"}, {"to", "1.5.0"}}}}}},
      {"desktop notifications",
       {{"lines",
         {{{"type", "notification.created"},
           {"projectId", "prj_1"},
           {"unread", 1},
           {"notification",
            {{"id", "n1"}, {"kind", "plan.ready"}, {"label", {{"title", "Plan"}}}, {"actor", json::object()}}}}}},
        {"exit", 0}}},
  });

  std::vector<std::size_t> login_kinds;
  auto login = run_sync(run_login(handle, "org_1", LoginScreen::Join, StreamCancel{},
                                  [&](LoginEvent ev) {
                                    login_kinds.push_back(ev.event.index());
                                    return StreamStep::Continue;
                                  }));
  ASSERT_TRUE(login) << error_text(login.error());
  EXPECT_EQ(login->code, 0);
  // Five lines were scripted, but the blank one and the plain text are not events, so the handler
  // sees three.
  EXPECT_EQ(login_kinds.size(), 3u);
  EXPECT_EQ(last_argv(), (Words{"login", "--json", "--client", "desktop", "--organization", "org_1", "--join"}));

  std::vector<UpdateEvent> updates;
  // Unlike the other two streams, an update takes no cancel argument.
  auto update = run_sync(run_update(handle, "canary", [&](UpdateEvent ev) {
    updates.push_back(std::move(ev));
    return StreamStep::Continue;
  }));
  ASSERT_TRUE(update) << error_text(update.error());
  EXPECT_EQ(updates.size(), 2u);
  EXPECT_EQ(last_argv(), (Words{"update", "--json", "--channel", "canary"}));

  int inbox = 0;
  auto notes = run_sync(desktop_notifications(handle, StreamCancel{}, [&](NotificationEvent) {
    ++inbox;
    return StreamStep::Continue;
  }));
  ASSERT_TRUE(notes) << error_text(notes.error());
  EXPECT_EQ(inbox, 1);
  EXPECT_EQ(last_argv(), (Words{"desktop", "notifications", "--json"}));
  // The three streams, like the answer verbs, give the tool no standard input.
  for (const auto& call : calls()) EXPECT_TRUE(call["stdin"].is_null());
}
