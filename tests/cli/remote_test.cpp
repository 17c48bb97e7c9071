// The paired remote run through a stand-in ssh program that runs the remote shell line on this
// machine (with a login ~/.profile like a real account), and the failure texts. The same flows
// against a real sshd are in tests/sshd/.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "cli/error.h"
#include "cli/remote.h"
#include "cli/runner_support.h"

namespace tessmerel::cli {
namespace {

using namespace std::chrono_literals;
using namespace testing;

const std::string kStandin = std::string(TESSMEREL_SOURCE_DIR) + "/tests/standin/tessmerel";
const std::string kDaemonAnswer =
    R"({"url":"http://127.0.0.1:4123","port":4123,"pid":777,"version":"1.4.0","outcome":"started","project":null})";

// Plays both ends on one machine: a fake ssh script checks its arguments, then runs the remote
// line with a temporary home. The script wants exactly seven arguments and exits 255 otherwise,
// the status ssh uses for its own errors, so a changed ssh command line shows up as a connection
// failure.
class RemotePairTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The folders come first, because the link and the profile written below go inside them.
    fs::create_directories(tmp_ / "home");
    fs::create_directories(tmp_ / "bin");
    fs::create_directories(tmp_ / "tool-home");
    // The link gives the tool its command name in a folder of its own, so a profile can offer or
    // withhold it through PATH alone.
    fs::create_symlink(kStandin, tmp_ / "bin" / "tessmerel");
    // ssh: checks its arguments like the real client would see them, then runs the remote
    // line as the remote account would (HOME, a POSIX login shell); FAKE_SSH_RAW replaces
    // the remote side by a script of the test.
    write_file(tmp_ / "ssh", R"(#!/bin/sh
if [ "$1 $2 $3 $4 $5" != "-o BatchMode=yes -o ConnectTimeout=10 --" ] || [ $# -ne 7 ]; then
  echo "ssh: unexpected arguments: $*" >&2; exit 255
fi
if [ "$6" != "dev@box" ]; then
  echo "ssh: Could not resolve hostname $6: Name or service not known" >&2; exit 255
fi
echo $$ >> "$FAKE_SSH_PIDS"
if [ -n "$FAKE_SSH_RAW" ]; then exec /bin/sh -c "$FAKE_SSH_RAW"; fi
export HOME="$FAKE_REMOTE_HOME" SHELL=/bin/sh
cd "$HOME" && exec /bin/sh -c "$7"
)",
               true);
    profile("");
    ::setenv("FAKE_SSH_PIDS", (tmp_ / "ssh-pids").c_str(), 1);
    ::setenv("FAKE_REMOTE_HOME", (tmp_ / "home").c_str(), 1);
    ::setenv("TESSMEREL_HOME", (tmp_ / "tool-home").c_str(), 1);
    ::setenv("TESSMEREL_STANDIN_LOG", (tmp_ / "calls.jsonl").c_str(), 1);
    ::unsetenv("FAKE_SSH_RAW");
    // Just the service start gets a fixed answer; the hello is left to the tool's normal reply,
    // which the reader accepts.
    scenario(R"({"daemon start": {"answer": )" + kDaemonAnswer + "}}");
  }
  // Processes below the fake ssh inherit FAKE_REMOTE_HOME, and its value holds this test's own
  // temporary path. Matching on it finds grandchildren that own_children() would not list.
  void TearDown() override {
    // A remote side left waiting (a hung tool, a shell waiting for the go-ahead) goes with the test.
    kill_processes_with_env("FAKE_REMOTE_HOME=" + (tmp_ / "home").string());
    ::unsetenv("FAKE_SSH_RAW");
    ::unsetenv("TESSMEREL_STANDIN_SCENARIO");
  }

  // The remote account's ~/.profile: the tool's folder first on PATH, then `extra`.
  void profile(const std::string& extra, bool with_tool = true) {
    std::string text = with_tool ? "PATH=\"" + (tmp_ / "bin").string() + ":$PATH\"; export PATH\n" : "";
    write_file(tmp_ / "home" / ".profile", text + extra + "\n");
  }
  void scenario(const std::string& json) {
    write_file(tmp_ / "scenario.json", json);
    ::setenv("TESSMEREL_STANDIN_SCENARIO", (tmp_ / "scenario.json").c_str(), 1);
  }
  // The script accepts just dev@box; another target gets a "could not resolve" message and status
  // 255.
  CliHandle handle(const std::string& target = "dev@box") {
    return remote_cli_handle((tmp_ / "ssh").string(), target);
  }
  // The script notes its pid before it calls exec, and exec keeps the pid, so a number here still
  // names the process that went on to run the remote side.
  std::vector<pid_t> ssh_pids() {
    std::vector<pid_t> pids;
    std::istringstream in(read_file(tmp_ / "ssh-pids"));
    for (pid_t p; in >> p;) pids.push_back(p);
    return pids;
  }
  std::string calls() { return read_file(tmp_ / "calls.jsonl"); }

  // Stops after the hello. A successful result holds a session whose remote shell still waits for
  // the go-ahead, so the caller decides its fate by finishing or dropping it.
  Result<RemotePair, CliError> phase1(RemotePairLimits limits = {}) {
    return run_task(rt_, run_remote_pair(handle(), limits));
  }
  // Runs both halves as one task. The pair is moved into finish_remote_pair, which uses it up, and
  // an error from either half comes back unchanged.
  Result<DaemonStartResult, CliError> both(RemotePairLimits limits = {}) {
    auto task = [](CliHandle h, RemotePairLimits l) -> runtime::Task<Result<DaemonStartResult, CliError>> {
      auto pair = co_await run_remote_pair(std::move(h), l);
      if (!pair) co_return Err{pair.error()};
      co_return co_await finish_remote_pair(std::move(*pair));
    };
    return run_task(rt_, task(handle(), limits));
  }

  runtime::Runtime rt_{2};
  TempDir tmp_;
};

TEST_F(RemotePairTest, ReadsTheHelloThenStartsTheServiceOnGo) {
  auto started = both();
  ASSERT_TRUE(started) << format_cli_error(started.error());
  EXPECT_EQ(started->pid, 777);
  EXPECT_EQ(started->port, 4123);
  const std::string log = calls();
  EXPECT_NE(log.find(R"("argv":["desktop","hello","--json"])"), std::string::npos) << log;
  EXPECT_NE(log.find(R"("argv":["daemon","start","--json"])"), std::string::npos) << log;
  EXPECT_TRUE(own_children().empty());
}

TEST_F(RemotePairTest, ABannerFromTheLoginShellDoesNotSpoilTheHello) {
  // The remote line opens a login shell for each verb, and both read this profile. The banner
  // therefore comes before the hello and before the service's answer, and neither may suffer from
  // it.
  profile("echo 'Welcome to box. Last login: yesterday'");
  auto started = both();
  ASSERT_TRUE(started) << format_cli_error(started.error());
  EXPECT_EQ(started->pid, 777);
}

TEST_F(RemotePairTest, ADroppedPairNeverStartsTheService) {
  {
    auto pair = phase1();
    ASSERT_TRUE(pair) << format_cli_error(pair.error());
    EXPECT_EQ(pair->hello.protocol.current, 1);
    // This label names the second verb in later errors, such as the timeout for "daemon start".
    EXPECT_EQ(pair->second_label, "daemon start");
  }  // dropped: ssh is killed while the remote shell waits for the go-ahead, and reaped a
     // moment later on the runtime
  for (pid_t pid : ssh_pids()) EXPECT_TRUE(wait_gone(pid));
  // Gone pids alone are not enough; this also checks that no child of this process is left to
  // reap.
  EXPECT_TRUE(no_children_left());
  // The log still holds the hello, so finding no "daemon" in it shows that the second verb never
  // ran.
  EXPECT_EQ(calls().find("daemon"), std::string::npos) << calls();
}

TEST_F(RemotePairTest, AMissingToolIsExplainedAsNotInstalled) {
  profile("", /*with_tool=*/false);
  auto pair = phase1();
  ASSERT_FALSE(pair);
  // get_if gives null for another kind of error, and the assertion then prints which error it was.
  auto* failed = std::get_if<CliError::Failed>(&pair.error().kind);
  ASSERT_NE(failed, nullptr) << format_cli_error(pair.error());
  // 127 is the shell's status for a command it can't find. It comes through because the remote
  // line ends with the hello's own status when the hello fails.
  EXPECT_EQ(failed->exit, 127);
  EXPECT_EQ(explain_remote_failure(pair.error(), 1, "Build box", "dev@box"),
            (RemoteFailure{"tessmerel isn’t installed on Build box. Install it there, then check again.",
                           RemoteStage::Cli}));
}

TEST_F(RemotePairTest, AHelloThatNeverEndsTimesOutAndKillsSsh) {
  scenario(R"({"desktop hello": {"hang": true}})");
  // The short limit is the hello's. The 60s for the second half don't matter here, since that half
  // is never reached.
  auto pair = phase1({300ms, 60s});
  ASSERT_FALSE(pair);
  EXPECT_EQ(pair.error(), CliError::timeout("desktop hello", 300ms));
  EXPECT_EQ(explain_remote_failure(pair.error(), 1, "Build box", "dev@box").text,
            "Build box didn’t answer in time.");
  // Checked without waiting, unlike after a drop: by the time the timeout is reported, ssh must
  // already be killed and reaped.
  for (pid_t pid : ssh_pids()) EXPECT_FALSE(process_exists(pid));
}

TEST_F(RemotePairTest, AServiceStartThatNeverEndsTimesOut) {
  scenario(R"({"daemon start": {"hang": true}})");
  // The hello gets a generous 20s so that a slow machine can't fail there; the 300ms apply to the
  // service start, and the error has to name that verb.
  auto started = both({20s, 300ms});
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), CliError::timeout("daemon start", 300ms));
  EXPECT_TRUE(own_children().empty());
}

TEST_F(RemotePairTest, AFailedHelloKeepsTheToolsEnvelope) {
  scenario(R"({"desktop hello": {"error": {"code": "HOME_NOT_WRITABLE", "message": "The tool’s home is read-only."}}})");
  auto pair = phase1();
  ASSERT_FALSE(pair);
  auto* failed = std::get_if<CliError::Failed>(&pair.error().kind);
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->exit, 1);
  // The tool's own error code and message must survive beside the exit status, because the
  // sentence shown to the user ends with that message.
  ASSERT_TRUE(failed->envelope);
  EXPECT_EQ(failed->envelope->code, "HOME_NOT_WRITABLE");
  EXPECT_EQ(explain_remote_failure(pair.error(), 1, "Build box", "dev@box").text,
            "tessmerel on Build box didn’t answer. The tool’s home is read-only.");
}

TEST_F(RemotePairTest, AHelloThatIsNotAHelloIsTooOld) {
  // The answer is valid JSON but lacks what a hello needs. That makes it a bad answer and not a
  // failed run, and in phase 1 a bad answer is explained as a tool that is too old.
  scenario(R"({"desktop hello": {"answer": {"version": "0.9"}}})");
  auto pair = phase1();
  ASSERT_FALSE(pair);
  EXPECT_NE(std::get_if<CliError::BadAnswer>(&pair.error().kind), nullptr);
  EXPECT_EQ(explain_remote_failure(pair.error(), 1, "Build box", "dev@box"),
            (RemoteFailure{"tessmerel on Build box is too old for this app. Update it there, then check again.",
                           RemoteStage::Cli}));
}

TEST_F(RemotePairTest, AFailedServiceStartIsADaemonFailure) {
  scenario(R"({"daemon start": {"error": {"code": "PORT_IN_USE", "message": "Port 4123 is taken."}}})");
  auto started = both();
  ASSERT_FALSE(started);
  // Phase 2 moves the blame to the service: the same kind of envelope after the hello gave "didn’t
  // answer" and the Cli stage would now mislead, as the tool has already replied.
  EXPECT_EQ(explain_remote_failure(started.error(), 2, "Build box", "dev@box"),
            (RemoteFailure{"The service on Build box didn’t start. Port 4123 is taken.", RemoteStage::Daemon}));
}

TEST_F(RemotePairTest, SshsOwnFailureIsExplainedFromItsStandardError) {
  // The script refuses this name with 255, so the reason must be taken from what ssh wrote to
  // standard error.
  auto pair = run_task(rt_, run_remote_pair(handle("nowhere.invalid")));
  ASSERT_FALSE(pair);
  auto* failed = std::get_if<CliError::Failed>(&pair.error().kind);
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->exit, 255);
  EXPECT_EQ(explain_remote_failure(pair.error(), 1, "Build box", "nowhere.invalid"),
            (RemoteFailure{"SSH can’t find nowhere.invalid. Check the name, or your network.", RemoteStage::Ssh}));
}

TEST_F(RemotePairTest, ASessionThatEndsCleanlyBeforeTheMarkerEndedEarly) {
  ::setenv("FAKE_SSH_RAW", "echo '{}'; exit 0", 1);
  auto pair = phase1();
  ASSERT_FALSE(pair);
  // Output without the marker is not taken as an answer, even with exit status 0. With no failing
  // status to report, the error says that the session ended early.
  EXPECT_EQ(pair.error(), CliError::bad_answer("desktop hello", "the session ended early"));
}

// The remote side played by a script: the hello, the marker and (in the same write) the start
// of the second answer; then the rest of it once the go-ahead arrived.
TEST_F(RemotePairTest, BytesReadPastTheMarkerBelongToTheSecondAnswer) {
  const std::string half = kDaemonAnswer.substr(0, 20), rest = kDaemonAnswer.substr(20);
  // The rest is read from a file to keep JSON out of the shell quoting, and is sent after the
  // go-ahead has arrived. The script ends its lines with CR LF, so the marker must be recognised
  // with that ending too.
  write_file(tmp_ / "second-half", rest + "\n");
  ::setenv("FAKE_SSH_RAW",
           ("'" + kStandin + "' desktop hello --json </dev/null | tr -d '\\n'; printf '\\r\\n\\r\\n--tessmerel-next--\\r\\n" + half +
            "'; read go; [ \"$go\" = go ] && cat '" + (tmp_ / "second-half").string() + "'")
               .c_str(),
           1);
  auto started = both();
  ASSERT_TRUE(started) << format_cli_error(started.error());
  EXPECT_EQ(started->pid, 777);
}

TEST_F(RemotePairTest, TheFirstAnswerMayHoldExactlyOneMebibyte) {
  // A line of blanks pads the hello so that the bytes up to and including the marker line
  // are exactly 1,048,576, then one more; the start of the second answer follows at once. The
  // remote side writes them in two parts with a pause between, so that the reads are cut where
  // a case says (likely, not certain: a cut elsewhere must give the same outcome anyway).
  auto hello_run = run_task(rt_, run_cli(CliRun{20s, CliHandle{kStandin, {}, std::nullopt, std::nullopt},
                                                {"desktop", "hello", "--json"}, std::nullopt, std::nullopt}));
  // The hello is fetched directly from the tool, without ssh, because its exact length is needed
  // to work out the padding.
  ASSERT_TRUE(hello_run && hello_run->code == 0);
  std::string hello = hello_run->stdout;
  while (!hello.empty() && hello.back() == '\n') hello.pop_back();
  const std::string marker_line = std::string(kRemoteMarker) + "\n";
  // Counts the hello, its line end, the blank line and the marker line with its own line end. The
  // marker counts toward the limit.
  const std::size_t tail = hello.size() + 1 + 1 + marker_line.size();  // hello\n \n marker\n
  struct Cut {
    const char* where;
    std::function<std::size_t(std::size_t answer)> at;  // bytes in the first part; 0: one part
  };
  // For an answer of 1,048,576 bytes, "line end alone" and "limit's byte starts a part" both cut
  // at 1,048,575. With one byte more the first moves to 1,048,576 while the second stays, so the
  // cases differ just where the limit is crossed.
  const std::vector<Cut> cuts = {
      {"in one part", [](std::size_t) { return 0; }},
      {"the marker line starts a part", [&](std::size_t answer) { return answer - marker_line.size(); }},
      {"the marker line split", [&](std::size_t answer) { return answer - marker_line.size() / 2; }},
      {"the marker's line end alone", [](std::size_t answer) { return answer - 1; }},
      {"the limit's byte starts a part", [](std::size_t) { return kRemotePhase1OutputLimit - 1; }},
      {"the limit's byte ends a part", [](std::size_t) { return kRemotePhase1OutputLimit; }},
  };
  const fs::path file = tmp_ / "output";
  for (const auto& cut : cuts) {
    // Each cut runs once at the limit and once a byte over, so an off-by-one in either direction
    // fails.
    for (std::size_t extra : {0, 1}) {
      SCOPED_TRACE(fmt::format("{}, {} byte(s) over", cut.where, extra));
      const std::size_t answer = kRemotePhase1OutputLimit + extra;
      // The padding is answer - tail - 1 blanks plus a line end, so padding and tail add up to
      // exactly answer. With a tail of 300 that would be 1,048,275 blanks at the limit. The
      // {"url": at the end belongs to the second answer and must not count.
      write_file(file, std::string(answer - tail - 1, ' ') + "\n" + hello + "\n\n" + marker_line + R"({"url":)");
      const std::size_t at = cut.at(answer);
      const std::string path = "'" + file.string() + "'";
      // tail -c +N starts at byte N counted from one, hence at + 1: a cut at 1,048,575 sends that
      // many bytes, then resumes with byte 1,048,576, so none is lost or sent twice. The "read go"
      // added below keeps the session open, so the hello has to end at the marker and not at end
      // of file.
      const std::string parts = at == 0 ? "cat " + path
                                        : fmt::format("head -c {} {}; sleep 0.1; tail -c +{} {}", at, path, at + 1, path);
      ::setenv("FAKE_SSH_RAW", (parts + "; read go").c_str(), 1);
      auto pair = phase1();
      if (extra == 0) {
        ASSERT_TRUE(pair) << format_cli_error(pair.error());
        EXPECT_EQ(pair->hello.protocol.current, 1);
      } else {
        ASSERT_FALSE(pair);
        // One byte too many is an error here and not a shortened answer, since a hello with its
        // start cut off could not be trusted to be whole.
        EXPECT_EQ(pair.error(), CliError::bad_answer("desktop hello", "more output than an answer holds"))
            << format_cli_error(pair.error());
      }
    }
  }
}

TEST_F(RemotePairTest, ALocalHandleIsRefused) {
  // This handle names a local program and has no remote target, so there is no remote shell that
  // could wait between the two verbs.
  auto pair = run_task(rt_, run_remote_pair(CliHandle{kStandin, {}, std::nullopt, std::nullopt}));
  ASSERT_FALSE(pair);
  EXPECT_EQ(pair.error(), CliError::io("two verbs share a run only on another machine"));
  EXPECT_EQ(explain_remote_failure(pair.error(), 1, "Build box", "dev@box").text,
            "tessmerel on Build box didn’t answer. Could not talk to the tessmerel command: two verbs share a run "
            "only on another machine.");
}

// ---------------------------------------------------------------------------------------------

TEST(RemoteCommand, TheRemoteLineRunsTheHelloWaitsForGoThenStartsTheService) {
  // The outer sh -c gives the line POSIX syntax whatever shell the account uses. "|| exit $?"
  // passes on a failed hello, and the bare echo puts the marker on a line of its own. Both verbs
  // read from /dev/null so that they can't swallow the go-ahead. End of input or any word but "go"
  // exits with 0 before the service is started, which is what makes dropping a pair harmless.
  EXPECT_EQ(remote_pair_command_line(),
            R"(sh -c 'L="${SHELL:-sh}"; "$L" -lc "tessmerel desktop hello --json" </dev/null || exit $?; echo; )"
            R"(echo --tessmerel-next--; read go || exit 0; [ "$go" = go ] || exit 0; exec "$L" -lc "tessmerel daemon )"
            R"(start --json" </dev/null')");
}

TEST(RemoteCommand, TheSshProgramComesFromTheEnvironment) {
  ::unsetenv("TESSMEREL_DESKTOP_SSH");
  EXPECT_EQ(ssh_program(), "ssh");
  ::setenv("TESSMEREL_DESKTOP_SSH", "", 1);
  // An empty value counts as unset, so the default applies.
  EXPECT_EQ(ssh_program(), "ssh");
  ::setenv("TESSMEREL_DESKTOP_SSH", " /opt/ssh/bin/ssh ", 1);
  // The value is used as it is, with its blanks, because a path may contain them.
  EXPECT_EQ(ssh_program(), " /opt/ssh/bin/ssh ");
  ::unsetenv("TESSMEREL_DESKTOP_SSH");
}

TEST(RemoteExplain, EachFailureGetsItsSentenceAndStage) {
  // The label stays "desktop hello" even in phase 2 cases, which shows that the stage follows the
  // phase argument and not the verb in the error. With no envelope, the sentence has to fall back
  // on standard error.
  const auto failed = [](std::int32_t code, std::string err) {
    return CliError::failed("desktop hello", std::move(err), code, std::nullopt);
  };
  struct Case {
    CliError error;
    // 1 is the hello and 2 the service start. It decides the outcome for plain failures and bad
    // answers; a spawn error, a timeout or status 255 gives the Ssh stage even in phase 2.
    int phase;
    // Phrases match in any letter case, as in PERMISSION DENIED. For other ssh failures the last
    // line that isn't blank is used, without a lowercase "ssh: " in front or dots at the end:
    // "ssh: ... refused..." becomes "... refused", while "SSH: odd" stays whole. Blank output
    // gives "no reason given".
    std::string text;
    RemoteStage stage;
  } cases[] = {
      {CliError::spawn("ssh", std::make_error_code(std::errc::no_such_file_or_directory)), 2,
       "This computer has no ssh command. Install OpenSSH, then check again.", RemoteStage::Ssh},
      {CliError::timeout("daemon start", 60s), 2, "Lab didn’t answer in time.", RemoteStage::Ssh},
      {failed(255, "Host key verification failed.\r\n"), 1,
       "This computer has never connected to me@lab. Connect once from a terminal: ssh me@lab", RemoteStage::Ssh},
      {failed(255, "me@lab: PERMISSION DENIED (publickey).\n"), 2,
       "SSH can’t sign in to me@lab without asking for a password or a passphrase. Connect once from a terminal: "
       "ssh me@lab",
       RemoteStage::Ssh},
      {failed(255, "\nssh: connect to host lab port 22: Connection refused...\n"), 1,
       "SSH can’t reach me@lab: connect to host lab port 22: Connection refused", RemoteStage::Ssh},
      {failed(255, "SSH: odd\n"), 1, "SSH can’t reach me@lab: SSH: odd", RemoteStage::Ssh},
      // ssh's verdict is its last message: warnings and banners before it are not the reason.
      {failed(255,
              "Warning: Permanently added 'lab' (ED25519) to the list of known hosts.\r\n"
              "ssh: connect to host lab port 22: Connection refused\r\n\r\n"),
       1, "SSH can’t reach me@lab: connect to host lab port 22: Connection refused", RemoteStage::Ssh},
      {failed(255, "Welcome to lab.\nkex_exchange_identification: read: Connection reset by peer\n  \n"), 1,
       "SSH can’t reach me@lab: kex_exchange_identification: read: Connection reset by peer", RemoteStage::Ssh},
      {failed(255, " \n\t\n"), 1, "SSH can’t reach me@lab: no reason given", RemoteStage::Ssh},
      {failed(127, ""), 1, "tessmerel isn’t installed on Lab. Install it there, then check again.", RemoteStage::Cli},
      {failed(1, "zsh: Command Not Found: tessmerel\n"), 2,
       "tessmerel isn’t installed on Lab. Install it there, then check again.", RemoteStage::Cli},
      {CliError::bad_answer("desktop hello", "no output"), 1,
       "tessmerel on Lab is too old for this app. Update it there, then check again.", RemoteStage::Cli},
      {CliError::bad_answer("daemon start", "no output"), 2,
       "The service on Lab didn’t start. `tessmerel daemon start` answered in a shape this app does not understand "
       "(no output).",
       RemoteStage::Daemon},
      {failed(3, "boom\n"), 2, "The service on Lab didn’t start. `tessmerel desktop hello` failed: boom",
       RemoteStage::Daemon},
      {failed(3, "boom\n"), 1, "tessmerel on Lab didn’t answer. `tessmerel desktop hello` failed: boom",
       RemoteStage::Cli},
  };
  for (const auto& c : cases) {
    // Text and stage are compared together, so the right sentence with the wrong stage also fails.
    EXPECT_EQ(explain_remote_failure(c.error, c.phase, "Lab", "me@lab"), (RemoteFailure{c.text, c.stage}))
        << format_cli_error(c.error);
  }
}

}  // namespace
}  // namespace tessmerel::cli
