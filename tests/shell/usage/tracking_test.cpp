// The usage hand-over against the stand-in tool: batches, put-back and drop rules, the
// sender's states, the tracking task with its wake and heartbeat, the telemetry switch.
#include <future>

#include <gtest/gtest.h>

#include "shell/pages/page_push.h"
#include "shell/usage/tracking.h"
#include "shell/usage/tracking_support.h"

namespace tessmerel::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

std::vector<json> stdin_lines(const json& call) {
  std::vector<json> out;
  std::istringstream in(call["stdin"].get<std::string>());
  for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
  return out;
}

TEST_F(TrackingTest, WaitingKeepsNewest200AndTheWakeSendsTwoBatchesAtOnce) {
  record_n(250);
  EXPECT_EQ(queued(), 200u);
  const auto ids = queued_ids();

  rt.spawn(run_usage_tracking(state, clock));
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  // Waiting: nothing is handed over, even at 100 or more queued records.
  EXPECT_TRUE(calls().empty());

  // The clock does not move: only the wake of set_usage_cli can end the task's wait.
  set_usage_cli(*usage, true, standin_handle());
  ASSERT_TRUE(wait_for_calls(2));
  const auto tracks = calls_of("desktop");
  ASSERT_EQ(tracks.size(), 2u);
  EXPECT_EQ(tracks[0]["argv"], json({"desktop", "track", "--json"}));
  const auto first = stdin_lines(tracks[0]);
  const auto second = stdin_lines(tracks[1]);
  ASSERT_EQ(first.size(), 100u);
  ASSERT_EQ(second.size(), 100u);
  // Oldest first, in queue order, across both batches.
  EXPECT_EQ(first.front()["id"], ids[0]);
  EXPECT_EQ(first.back()["id"], ids[99]);
  EXPECT_EQ(second.front()["id"], ids[100]);
  EXPECT_EQ(second.back()["id"], ids[199]);
  // The wire form: one compact object per line with the keys in their fixed order.
  const std::string raw = tracks[0]["stdin"];
  EXPECT_EQ(raw.substr(0, raw.find('\n')), usage_record_json(UsageEventRecord{
                                                ids[0], "daemon.restarted", first.front()["occurredAt"],
                                                usage->run_id(), json::object()}));
  EXPECT_EQ(raw.back(), '\n');
  EXPECT_EQ(queued(), 0u);
}

TEST_F(TrackingTest, SenderStatesFollowTheHelloAndSetUsageCli) {
  record_n(5);
  cli::DesktopHello hello;
  // A hello without a telemetry part turns usage data off and empties the queue.
  apply_usage_setting(*usage, hello, standin_handle());
  EXPECT_EQ(sender(), UsageSenderState::Off);
  EXPECT_EQ(queued(), 0u);
  record_n(3);
  EXPECT_EQ(queued(), 0u);  // nothing is recorded while Off

  hello.telemetry = cli::TelemetrySummary{true, cli::TelemetrySource::User};
  apply_usage_setting(*usage, hello, standin_handle());
  EXPECT_EQ(sender(), UsageSenderState::Ready);
  EXPECT_TRUE(usage->wake.try_wait());
  record_n(1);
  EXPECT_EQ(queued(), 1u);
}

// How one run of the tool ends the hand-over.
struct OutcomeCase {
  const char* name;
  json step;
  HandOverEnd end;
  std::size_t left;  // of 3 records queued before and 0 during the run
  UsageSenderState state;
  const char* log;  // a line that must be logged under the telemetry target ("" for none)
};

// The tool's time limit: long enough for the stand-in to start on a busy machine (an answer
// comes long before it), short enough for the case that hangs.
constexpr auto kAnswerLimit = 30s;
constexpr auto kHangLimit = 10s;

class HandOverOutcome : public TrackingTest, public ::testing::WithParamInterface<OutcomeCase> {};

TEST_P(HandOverOutcome, ActsOnTheAnswer) {
  const auto& c = GetParam();
  scenario({{"desktop track", c.step}});
  set_sender(UsageSenderState::Ready, standin_handle());
  record_n(3);
  LogCapture logs(log_telemetry());
  TrackingLimits limits;
  limits.track = c.end == HandOverEnd::PutBack ? kHangLimit : kAnswerLimit;
  EXPECT_EQ(run(hand_over_usage_events(usage, std::nullopt, limits)), c.end);
  EXPECT_EQ(queued(), c.left);
  EXPECT_EQ(sender(), c.state);
  if (*c.log) {
    bool found = false;
    for (auto& l : logs.lines()) found = found || l.find(c.log) != std::string::npos;
    EXPECT_TRUE(found) << c.log;
  }
  if (c.state == UsageSenderState::Off) {
    record_n(1);
    EXPECT_EQ(queued(), 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Answers, HandOverOutcome,
    ::testing::Values(
        OutcomeCase{"accepted", {{"answer", {{"accepted", 3}, {"rejected", 0}}}}, HandOverEnd::Emptied, 0,
                    UsageSenderState::Ready, ""},
        OutcomeCase{"progress_then_answer",
                    {{"lines", {"sending...", json{{"accepted", 3}, {"rejected", 0}}}}},
                    HandOverEnd::Emptied, 0, UsageSenderState::Ready, ""},
        OutcomeCase{"rejected", {{"answer", {{"accepted", 1}, {"rejected", 2}}}}, HandOverEnd::Emptied, 0,
                    UsageSenderState::Ready, "warning the CLI refused 2 usage event(s)"},
        OutcomeCase{"disabled", {{"answer", {{"accepted", 0}, {"rejected", 0}, {"disabled", true}}}},
                    HandOverEnd::TurnedOff, 0, UsageSenderState::Off,
                    "info usage data is off on this machine; the app stops sending it"},
        OutcomeCase{"exit_1", {{"exit", 1}, {"stderr", "boom\n"}}, HandOverEnd::Dropped, 0,
                    UsageSenderState::Ready, "warning `desktop track` failed; dropped 3 usage event(s): "},
        OutcomeCase{"blank_output", {{"raw", "\n  \n\n"}}, HandOverEnd::Dropped, 0, UsageSenderState::Ready,
                    "dropped 3 usage event(s): "},
        OutcomeCase{"unreadable", {{"answer", {{"accepted", "3"}}}}, HandOverEnd::Dropped, 0,
                    UsageSenderState::Ready, "dropped 3 usage event(s): "},
        OutcomeCase{"timeout", {{"hang", 60}}, HandOverEnd::PutBack, 3, UsageSenderState::Ready,
                    "warning could not hand usage events to the CLI: "}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(TrackingTest, MissingToolPutsTheBatchBack) {
  set_sender(UsageSenderState::Ready, cli::CliHandle{dir / "no-such-tool", {}, std::nullopt, std::nullopt});
  record_n(2);
  EXPECT_EQ(run(hand_over_usage_events(usage)), HandOverEnd::PutBack);
  EXPECT_EQ(queued(), 2u);
}

TEST_F(TrackingTest, TimedOutBatchReturnsAheadOfRecordsQueuedDuringTheRun) {
  scenario({{"desktop track", {{"hang", 60}}}});
  set_sender(UsageSenderState::Ready, standin_handle());
  record_n(3);
  const auto before = queued_ids();
  TrackingLimits limits;
  limits.track = kHangLimit;
  auto done = std::make_shared<std::atomic<bool>>(false);
  auto end = std::make_shared<HandOverEnd>();
  auto task = [](std::shared_ptr<UsageRecorder> u, TrackingLimits l, std::shared_ptr<std::atomic<bool>> d,
                 std::shared_ptr<HandOverEnd> e) -> runtime::Task<void> {
    *e = co_await hand_over_usage_events(u, std::nullopt, l);
    d->store(true);
  };
  rt.spawn(task(usage, limits, done, end));
  ASSERT_TRUE(wait_for_calls(1));  // the batch is out of the queue and the tool has read it
  EXPECT_EQ(queued(), 0u);
  record_n(2);
  const auto during = queued_ids();
  const auto until = std::chrono::steady_clock::now() + 40s;
  while (!done->load() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(done->load());
  EXPECT_EQ(*end, HandOverEnd::PutBack);
  std::vector<std::string> expected = before;
  expected.insert(expected.end(), during.begin(), during.end());
  EXPECT_EQ(queued_ids(), expected);
  // The timed-out tool does not outlive its run.
  const auto pid = calls()[0]["pid"].get<int>();
  EXPECT_NE(::kill(pid, 0), 0);
}

TEST_F(TrackingTest, PutBackKeepsTheNewest200) {
  scenario({{"desktop track", {{"hang", 60}}}});
  set_sender(UsageSenderState::Ready, standin_handle());
  record_n(200);
  const auto ids = queued_ids();
  TrackingLimits limits;
  limits.track = kHangLimit;
  auto task = [](std::shared_ptr<UsageRecorder> u, TrackingLimits l) -> runtime::Task<HandOverEnd> {
    co_return co_await hand_over_usage_events(u, std::nullopt, l);
  };
  auto fut = std::async(std::launch::async, [&] { return run(task(usage, limits)); });
  ASSERT_TRUE(wait_for_calls(1));
  record_n(50);  // 100 left + 50 new while the first batch is out
  EXPECT_EQ(fut.get(), HandOverEnd::PutBack);
  const auto now = queued_ids();
  ASSERT_EQ(now.size(), 200u);
  // 250 in all: the 50 oldest of the returned batch gave way.
  EXPECT_EQ(now.front(), ids[50]);
  EXPECT_EQ(now[149], ids[199]);
}

TEST_F(TrackingTest, HeartbeatEvery1800SecondsWithFocusedTime) {
  rt.spawn(run_usage_tracking(state, clock));
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  // Focus is lost after 10 minutes and comes back 5 minutes later.
  const auto t0 = clock.now();
  usage->focus_changed("main", false, t0 + 600s);
  usage->focus_changed("main", true, t0 + 900s);

  clock.advance(1770s);  // one wait ends; 1770 s is not yet a heartbeat
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  EXPECT_EQ(queued(), 0u);
  clock.advance(30s);
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  auto records = queued_records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["name"], "app.heartbeat");
  EXPECT_EQ(records[0]["properties"], json({{"focused_minutes", 25}, {"minutes", 30}}));
  clock.advance(30s);
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  EXPECT_EQ(queued(), 1u);

  // The next heartbeat counts only the focused time since the last one.
  clock.advance(1800s);
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  records = queued_records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1]["properties"], json({{"focused_minutes", 30}, {"minutes", 30}}));
}

TEST_F(TrackingTest, TelemetrySwitchFollowsTheToolsAnswer) {
  // Before the boot has a tool: the page gets the text and nothing changes.
  set_sender(UsageSenderState::Ready, standin_handle());
  record_n(2);
  EXPECT_EQ(run(set_telemetry(state, false)), "The tessmerel command-line tool is not ready yet.");
  EXPECT_EQ(sender(), UsageSenderState::Ready);
  EXPECT_EQ(queued(), 2u);

  *state->cli_handle.write() = standin_handle();
  {
    auto core = lock_shell_state(*state);
    core->hello = cli::DesktopHello{};
    core->hello->telemetry = cli::TelemetrySummary{true, cli::TelemetrySource::User};
  }
  platform::WindowOptions o;
  o.label = "settings";
  o.url = "tessmerel-app://shell/index.html#/settings";
  ASSERT_TRUE(app.create_window(o));
  ASSERT_TRUE(app.page_listen("settings", "shell://page-state", 1).ok);

  // A failing tool: the error text, nothing changed.
  scenario({{"telemetry enable", {{"error", {{"code", "INTERNAL"}, {"message", "Could not save."}}}}}});
  auto failed = run(set_telemetry(state, true));
  ASSERT_TRUE(failed.has_value());
  EXPECT_NE(failed->find("Could not save."), std::string::npos) << *failed;
  EXPECT_EQ(sender(), UsageSenderState::Ready);
  EXPECT_EQ(queued(), 2u);

  // Asked on, answered off (the environment decides): the answer wins.
  scenario({{"telemetry enable", {{"answer", {{"enabled", false}, {"source", "env"}}}}}});
  EXPECT_EQ(run(set_telemetry(state, true)), std::nullopt);
  EXPECT_EQ(sender(), UsageSenderState::Off);
  EXPECT_EQ(queued(), 0u);
  {
    auto core = lock_shell_state(*state);
    ASSERT_TRUE(core->hello->telemetry);
    EXPECT_EQ(*core->hello->telemetry, (cli::TelemetrySummary{false, cli::TelemetrySource::Env}));
  }
  app.run_pending();
  const auto& delivered = app.window("settings")->delivered;
  ASSERT_FALSE(delivered.empty());
  const auto view = delivered.back().payload["view"];
  EXPECT_EQ(view["settings"]["telemetry"], json({{"enabled", false}, {"source", "env"}})) << delivered.back().payload.dump();

  // Switched on again by the tool: Ready, recording resumes.
  scenario({{"telemetry enable", {{"answer", {{"enabled", true}, {"source", "user"}}}}}});
  EXPECT_EQ(run(set_telemetry(state, true)), std::nullopt);
  EXPECT_EQ(sender(), UsageSenderState::Ready);
  EXPECT_EQ(calls_of("telemetry").back()["argv"], json({"telemetry", "enable", "--json"}));
}

TEST_F(TrackingTest, InstalledServiceAnswersAfterTheTool) {
  runtime::init(2);
  *state->cli_handle.write() = standin_handle();
  install_tracking_services(state->services);
  scenario({{"telemetry disable", {{"delay", 0.3}, {"answer", {{"enabled", false}, {"source", "user"}}}}}});
  std::promise<std::optional<std::string>> answer;
  state->services.set_telemetry(state, false, [&](std::optional<std::string> e) { answer.set_value(std::move(e)); });
  auto fut = answer.get_future();
  ASSERT_EQ(fut.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(fut.get(), std::nullopt);
  // The answer came only once the tool had run.
  ASSERT_EQ(calls_of("telemetry").size(), 1u);
  EXPECT_EQ(sender(), UsageSenderState::Off);
}

}  // namespace
}  // namespace tessmerel::testing
