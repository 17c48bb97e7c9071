// Remote runs against a real sshd on 127.0.0.1 (tests/sshd/start-rig.sh) and the stand-in tool
// on the remote account's PATH. The rig is the one named by TESSMEREL_RIG_DIR when it is up
// (the CTest fixture of tests/sshd), else the suite starts its own and stops it at the end.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>

#include "cli/error.h"
#include "cli/remote.h"
#include "cli/runner_support.h"

namespace tessmerel::cli {
namespace {

using namespace std::chrono_literals;
using namespace testing;

const std::string kSshdDir = std::string(TESSMEREL_SOURCE_DIR) + "/tests/sshd";
const std::string kStandinDir = std::string(TESSMEREL_SOURCE_DIR) + "/tests/standin";
// Tests recognise this answer by its pid, 777. It is pasted unquoted into scenario JSON as an
// object, so it must stay valid JSON.
const std::string kDaemonAnswer =
    R"({"url":"http://127.0.0.1:4123","port":4123,"pid":777,"version":"1.4.0","outcome":"started","project":null})";

// Splits at the first equals sign, so A=b=c gives "b=c" for A. Lines without one are skipped, a
// repeated key keeps its last value, and a file that can't be opened gives an empty map, which
// SetUp then reports.
std::map<std::string, std::string> read_env_file(const fs::path& p) {
  std::map<std::string, std::string> out;
  std::ifstream f(p);
  std::string line;
  while (std::getline(f, line)) {
    auto eq = line.find('=');
    if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return out;
}

// The rig is shared by the whole suite through static members, while the log, the scenario and the
// runtime are new for each test, because gtest builds a new fixture object every time.
class SshRig : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const char* given = std::getenv("TESSMEREL_RIG_DIR");
    // Checks for rig.env and not just the folder, since that file holds the settings SetUp needs.
    if (given && fs::exists(fs::path(given) / "rig.env")) {
      state_ = given;
      owned_ = false;
    } else {
      own_dir_ = std::make_unique<TempDir>();
      // The remote account reads authorized_keys in there.
      fs::permissions(own_dir_->path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                            fs::perms::others_read | fs::perms::others_exec);
      state_ = own_dir_->path() / "rig";
      owned_ = true;
      // Single quotes keep paths with spaces in one piece. Standard output is dropped, but the
      // script's error messages still reach the test log.
      const std::string cmd = "'" + kSshdDir + "/start-rig.sh' '" + state_.string() + "' '" + kStandinDir + "' >/dev/null";
      // The status is stored and not asserted here, so that each test reports the failed start
      // from SetUp. With a borrowed rig it keeps its initial 0.
      start_status_ = std::system(cmd.c_str());
    }
  }
  static void TearDownTestSuite() {
    // A borrowed rig may serve other suites, so it is left running. Our own folder is released
    // after the stop script has run, because the rig's state lies inside it.
    if (owned_) {
      const std::string cmd = "'" + kSshdDir + "/stop-rig.sh' '" + state_.string() + "'";
      (void)std::system(cmd.c_str());
      own_dir_.reset();
    }
  }

  void SetUp() override {
    // A fatal failure in SetUp makes gtest skip the test body, so no test goes on without a
    // working sshd.
    ASSERT_EQ(start_status_, 0) << "the test sshd did not start (see tests/sshd/start-rig.sh; needs root)";
    env_ = read_env_file(state_ / "rig.env");
    // The lookup creates an empty entry for a missing key, so a missing and an empty setting both
    // fail here.
    ASSERT_FALSE(env_["TESSMEREL_DESKTOP_SSH"].empty());
    ::setenv("TESSMEREL_DESKTOP_SSH", env_["TESSMEREL_DESKTOP_SSH"].c_str(), 1);
    // Files the remote account reads and writes.
    fs::permissions(tmp_.path(), fs::perms::all);
    // The file is made in advance and opened to all, because another account writes the log and
    // this one reads it back.
    write_file(tmp_ / "calls.jsonl", "");
    fs::permissions(tmp_ / "calls.jsonl", fs::perms::all);
    ::setenv("TESSMEREL_STANDIN_LOG", (tmp_ / "calls.jsonl").c_str(), 1);
    ::unsetenv("TESSMEREL_HOME");
    ::unsetenv("TESSMEREL_RIG_NO_TOOL");
    ::unsetenv("TESSMEREL_RIG_BANNER");
    scenario(R"({"daemon start": {"answer": )" + kDaemonAnswer + R"(}, "desktop hello": {"default": true}})");
  }
  void TearDown() override {
    ::unsetenv("TESSMEREL_DESKTOP_SSH");
    ::unsetenv("TESSMEREL_STANDIN_SCENARIO");
    ::unsetenv("TESSMEREL_STANDIN_LOG");
    ::unsetenv("TESSMEREL_RIG_NO_TOOL");
    ::unsetenv("TESSMEREL_RIG_BANNER");
  }

  // Replaces the whole scenario instead of merging, so a test that names just one verb also drops
  // the default daemon answer.
  void scenario(const std::string& json) {
    write_file(tmp_ / "scenario.json", json);
    fs::permissions(tmp_ / "scenario.json", fs::perms::all);
    ::setenv("TESSMEREL_STANDIN_SCENARIO", (tmp_ / "scenario.json").c_str(), 1);
  }
  // Must run after SetUp, since ssh_program() reads the variable set there and the target comes
  // from env_.
  CliHandle handle() { return remote_cli_handle(ssh_program(), env_["RIG_TARGET"]); }
  std::string calls() { return read_file(tmp_ / "calls.jsonl"); }

  Result<DaemonStartResult, CliError> both(RemotePairLimits limits = {}) {
    // The coroutine takes its arguments by value, so its frame owns them across each suspension. A
    // failure of the hello is returned as it is and the second half is never asked for.
    auto task = [](CliHandle h, RemotePairLimits l) -> runtime::Task<Result<DaemonStartResult, CliError>> {
      auto pair = co_await run_remote_pair(std::move(h), l);
      if (!pair) co_return Err{pair.error()};
      co_return co_await finish_remote_pair(std::move(*pair));
    };
    return run_task(rt_, task(handle(), limits));
  }

  static inline fs::path state_;
  static inline bool owned_ = false;
  static inline int start_status_ = 0;
  static inline std::unique_ptr<TempDir> own_dir_;

  std::map<std::string, std::string> env_;
  runtime::Runtime rt_{2};
  TempDir tmp_;
};

TEST_F(SshRig, APairedRunReadsTheHelloAndStartsTheService) {
  auto started = both();
  ASSERT_TRUE(started) << format_cli_error(started.error());
  EXPECT_EQ(started->pid, 777);
  const std::string log = calls();
  // The log shows that both verbs really ran with these arguments, which the parsed answer alone
  // would not prove.
  EXPECT_NE(log.find(R"("argv":["desktop","hello","--json"])"), std::string::npos) << log;
  EXPECT_NE(log.find(R"("argv":["daemon","start","--json"])"), std::string::npos) << log;
  EXPECT_TRUE(own_children().empty()) << "an ssh child was left behind";
}

// The banner contains braces, so looking for the first opening brace would not find the hello.
TEST_F(SshRig, ABannerOfTheLoginShellDoesNotSpoilTheHello) {
  ::setenv("TESSMEREL_RIG_BANNER", "Welcome to the build box! {not json}", 1);
  auto started = both();
  ASSERT_TRUE(started) << format_cli_error(started.error());
  EXPECT_EQ(started->pid, 777);
}

TEST_F(SshRig, AMissingToolIsExplainedAsNotInstalled) {
  ::setenv("TESSMEREL_RIG_NO_TOOL", "1", 1);
  auto pair = run_task(rt_, run_remote_pair(handle()));
  ASSERT_FALSE(pair);
  EXPECT_EQ(explain_remote_failure(pair.error(), 1, "Rig", env_["RIG_TARGET"]),
            (RemoteFailure{"tessmerel isn’t installed on Rig. Install it there, then check again.", RemoteStage::Cli}))
      << format_cli_error(pair.error());
  EXPECT_TRUE(own_children().empty());
}

TEST_F(SshRig, AHelloThatNeverEndsTimesOutAndLeavesNoSshBehind) {
  scenario(R"({"desktop hello": {"hang": 5}})");
  // The first limit applies to the hello and the second to the service start. The error must
  // therefore name "desktop hello" and 1s.
  auto pair = run_task(rt_, run_remote_pair(handle(), {1s, 60s}));
  ASSERT_FALSE(pair);
  EXPECT_EQ(pair.error(), CliError::timeout("desktop hello", 1s));
  EXPECT_EQ(explain_remote_failure(pair.error(), 1, "Rig", env_["RIG_TARGET"]).text, "Rig didn’t answer in time.");
  EXPECT_TRUE(own_children().empty()) << "an ssh child was left behind";
}

TEST_F(SshRig, ADroppedPairNeverStartsTheService) {
  {
    // The inner scope ends the pair without finish_remote_pair, so the go-ahead is never sent.
    auto pair = run_task(rt_, run_remote_pair(handle()));
    ASSERT_TRUE(pair) << format_cli_error(pair.error());
    EXPECT_EQ(pair->hello.protocol.current, 1);
  }
  // Dropping the pair doesn't wait for ssh to be reaped, hence this check in place of the
  // immediate own_children() used elsewhere.
  EXPECT_TRUE(no_children_left());
  EXPECT_EQ(calls().find("daemon"), std::string::npos) << calls();
}

TEST_F(SshRig, ASingleRemoteRunKeepsTheNewestMebibyte) {
  // 3 MiB of answer: only the newest 1,048,576 bytes come back.
  std::string big(3 * 1024 * 1024, 'a');
  // Of 3,145,728 bytes, those from offset 2,097,152 on become b. If an older byte were kept, or
  // the wrong end cut, an a would show up in the result.
  big.replace(big.size() - 1048576, 1048576, std::string(1048576, 'b'));
  scenario(R"({"desktop hello": {"raw": ")" + big + R"("}})");
  // ssh, the stand-in and 3 MiB through both take a loaded machine well over the usual guard.
  CliRun run;
  // The run's own limit stays below the 120s guard of run_task, so a slow run fails with its own
  // timeout error first.
  run.timeout = 90s;
  run.cli = handle();
  run.words = {"desktop", "hello", "--json"};
  // The run must still succeed with this folder, so a local working directory is not applied to a
  // remote run.
  run.cwd = "/ignored/on/remote";
  auto out = run_task(rt_, run_cli(std::move(run)), 120s);
  ASSERT_TRUE(out) << format_cli_error(out.error());
  // A single run drops old output and still succeeds, whereas the paired run refuses a first
  // answer that is too long.
  EXPECT_EQ(out->code, 0);
  EXPECT_EQ(out->stdout, std::string(1048576, 'b'));
  EXPECT_TRUE(own_children().empty());
}

}  // namespace
}  // namespace tessmerel::cli
