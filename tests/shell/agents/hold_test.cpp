// The agents hold: its notices, the answers' outcomes, the loop's pace, the lapses and the
// catch-up of the local service, with the stand-in tool and a manual clock.
#include "agents_fixture.h"
#include "shell/boot/boot.h"
#include "shell/notices/hold_notice.h"

namespace tessmerel::testing {
namespace {

using nlohmann::json;
using std::chrono::seconds;

// Builds the tool's answer by hand with agents a0, a1 and so on, so two agents give exactly the
// ids a0 and a1. A version of nullopt stands for a local service that gave none.
cli::DesktopAgents answer(std::optional<std::string> version, std::size_t agents) {
  cli::DesktopAgents a;
  a.daemon_version = std::move(version);
  for (std::size_t i = 0; i < agents; ++i) {
    cli::RunningAgent r;
    r.id = "a" + std::to_string(i);
    r.label = "Agent";
    r.started_at = "t";
    a.running.push_back(r);
  }
  return a;
}

TEST(VersionBehind, SemanticVersionsOnlyAndNeverZero) {
  struct Case {
    const char* a;
    const char* b;
    bool behind;
  };
  // Build metadata takes no part (1.4.0+a equals 1.4.0+b), while a pre-release sorts before its
  // release, so 1.4.0-rc.1 is behind 1.4.0. Plain 0.0.0 gives false on either side, yet 0.0.0-dev
  // still counts as behind. Text that does not parse gives false too, so an odd version string
  // cannot start or prolong a hold.
  const Case cases[] = {
      {"1.3.0", "1.4.0", true},      {"1.4.0", "1.4.0", false},       {"1.5.0", "1.4.0", false},
      {"1.4.0-rc.1", "1.4.0", true}, {"0.0.0", "1.4.0", false},       {"1.3.0", "0.0.0", false},
      {"0.0.0-dev", "1.4.0", true},  {"1.4.0+a", "1.4.0+b", false},   {"banana", "1.4.0", false},
      {"1.3.0", "", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_version_behind(c.a, c.b), c.behind) << c.a << " < " << c.b;
}

TEST(HoldOutcome, WhatAnAnswerMeansForEachHold) {
  const AgentsHold restart = AgentsHoldRestart{"1.3.0"};
  // The first text is the installed version the service should reach, the second the one it still
  // runs. Swapping them would make the service look newer than the app.
  const AgentsHold finish = AgentsHoldFinish{"1.4.0", "1.3.0"};
  struct Case {
    const char* name;
    AgentsHold hold;
    cli::DesktopAgents answer;
    HoldOutcome outcome;
  };
  // For a finish hold the version decides first: a service that is not behind has caught up, even
  // with two agents running. After that a running agent means waiting, and with no agent left the
  // version tells BehindAndFree from ServiceSilent. In the restart cases the agent count settles
  // it: none left ends the wait, two keep it, even without a version.
  const Case cases[] = {
      {"restart, none left", restart, answer("1.3.0", 0), HoldOutcome::CaughtUp},
      {"restart, agents", restart, answer(std::nullopt, 2), HoldOutcome::Waiting},
      {"finish, caught up though agents run", finish, answer("1.4.0", 2), HoldOutcome::CaughtUp},
      {"finish, unparsable version counts as caught up", finish, answer("next", 1), HoldOutcome::CaughtUp},
      {"finish, 0.0.0 counts as caught up", finish, answer("0.0.0", 1), HoldOutcome::CaughtUp},
      {"finish, behind with agents", finish, answer("1.3.0", 1), HoldOutcome::Waiting},
      {"finish, behind and free", finish, answer("1.3.0", 0), HoldOutcome::BehindAndFree},
      {"finish, silent with agents", finish, answer(std::nullopt, 1), HoldOutcome::Waiting},
      {"finish, silent", finish, answer(std::nullopt, 0), HoldOutcome::ServiceSilent},
  };
  for (const Case& c : cases) EXPECT_EQ(weigh_answer(c.hold, c.answer), c.outcome) << c.name;
  // Equal by variant and texts; when a hold began takes no part.
  AgentsHold later = AgentsHoldFinish{"1.4.0", "1.3.0"};
  // A hold compared with a freshly built one must still match although it began at another time;
  // begin_hold's repeat case below relies on holds built anew being recognised as the same.
  later.since = std::chrono::steady_clock::time_point(seconds(99));
  EXPECT_EQ(later, finish);
  EXPECT_NE(AgentsHold(AgentsHoldFinish{"1.4.0", "1.3.1"}), finish);
  EXPECT_NE(AgentsHold(AgentsHoldRestart{"1.4.0"}), AgentsHold(AgentsHoldFinish{"1.4.0", ""}));
}

// One core is changed step by step, so what an earlier step set, such as the agent count or the
// reviewed flag, still applies in the later ones.
TEST(HoldNotice, TextsForEachHoldAndAgentCount) {
  ShellCore core;
  EXPECT_EQ(build_hold_notice(core), std::nullopt);
  core.agents_hold = AgentsHoldRestart{"1.3.0"};
  EXPECT_EQ(build_hold_notice(core), std::nullopt) << "a restart hold with no agent left";
  core.running_agents.resize(1);
  auto n = build_hold_notice(core);
  ASSERT_TRUE(n);
  EXPECT_EQ(n->title, "Update waiting for 1 agent");
  EXPECT_EQ(n->link, (NoticeLink{"Review", NoticeReviewAgents{}}));
  EXPECT_EQ(n->stage, NoticeStage::AgentsRunning);
  EXPECT_EQ(n->kind, NoticeKind::Note);
  EXPECT_FALSE(n->system);

  // The agent count is still 1 from the step before, which gives the singular "your running
  // agent". No service version is stored in the core yet, so the body takes 1.3.0 from the hold.
  core.agents_hold = AgentsHoldFinish{"1.4.0", "1.3.0"};
  n = build_hold_notice(core);
  EXPECT_EQ(n->title, "Finish updating");
  EXPECT_EQ(n->body, "Tessmerel 1.4.0 is installed, but the local service still runs 1.3.0 for your running agent.");
  EXPECT_EQ(n->link, (NoticeLink{"Review agents", NoticeReviewAgents{}}));
  EXPECT_EQ(n->kind, NoticeKind::Update);
  EXPECT_TRUE(n->system);
  EXPECT_EQ(n->stage, NoticeStage::FinishUpdating);
  core.running_agents.resize(3);
  // A service version known to the core wins over the one the hold was made with: the body now
  // names 1.3.2 although the hold still says 1.3.0.
  core.service_version = "1.3.2";
  EXPECT_EQ(build_hold_notice(core)->body,
            "Tessmerel 1.4.0 is installed, but the local service still runs 1.3.2 for your 3 running agents.");
  // Once the user has looked at the agents, the notice steps down from an Update to a Note with
  // the waiting title. Its stage stays FinishUpdating, so the kind alone does not tell which hold
  // is behind it.
  core.agents_reviewed = true;
  n = build_hold_notice(core);
  EXPECT_EQ(n->title, "Update waiting for 3 agents");
  EXPECT_EQ(n->link->label, "Review");
  EXPECT_EQ(n->stage, NoticeStage::FinishUpdating);
  EXPECT_EQ(n->kind, NoticeKind::Note);
  // With no agent left there is nothing to review, so the link goes. A finish hold still shows a
  // notice here, unlike a restart hold, which shows none without agents.
  core.running_agents.clear();
  n = build_hold_notice(core);
  EXPECT_EQ(n->title, "Finishing the update…");
  EXPECT_FALSE(n->link);
  EXPECT_EQ(n->tone, NoticeTone::Info);
}

TEST(HoldPace, IntervalsByWhatTheUserSees) {
  using T = std::chrono::steady_clock::time_point;
  const T start{seconds(1000)};
  ShellCore on_screen;
  on_screen.notice_shown = true;
  on_screen.current_notice = new_notice("Finish updating");
  on_screen.current_notice->stage = NoticeStage::FinishUpdating;
  ShellCore stopping;
  stopping.stopping_agents = {{"a1", AgentRowState::Stopping}};
  // A stop requested 40 s after the window opened brings the fast pace back for 30 s. At 69 s the
  // stop is 29 s old and the interval is 2 s; at 70 s it is 30 s old and the interval is 10 s
  // again.
  stopping.stop_requested_at = start + seconds(40);
  struct Case {
    const char* name;
    HoldPace pace;
    const ShellCore* core;
    long interval;
  };
  ShellCore plain;
  // The pace holds whether the window is open, when it opened, when the hold began and the present
  // time. Each pair of cases sits on both sides of a limit, and the limit itself belongs to the
  // slower pace: 29 s after opening gives 2 s, 30 s gives 10 s. Without window or notice the
  // interval is 60 s even at age zero.
  const Case cases[] = {
      {"window newly open", {true, start, start, start + seconds(29)}, &plain, 2},
      {"window open a while", {true, start, start, start + seconds(30)}, &plain, 10},
      {"window open, fresh stop", {true, start, start, start + seconds(69)}, &stopping, 2},
      {"window open, old stop", {true, start, start, start + seconds(70)}, &stopping, 10},
      {"notice up, first minute", {false, std::nullopt, start, start + seconds(59)}, &on_screen, 10},
      {"notice up, to the fifth minute", {false, std::nullopt, start, start + seconds(299)}, &on_screen, 30},
      {"notice up, later", {false, std::nullopt, start, start + seconds(300)}, &on_screen, 60},
      {"nothing on screen", {false, std::nullopt, start, start}, &plain, 60},
  };
  for (const Case& c : cases) EXPECT_EQ(hold_interval(c.pace, *c.core).count(), c.interval) << c.name;
}

TEST_F(AgentsTest, BeginningAHoldAgainKeepsTheWindowStateADifferentOneResetsIt) {
  const AgentsHold finish = AgentsHoldFinish{"1.4.0", "1.3.0"};
  state->services.begin_hold(state, finish, answer("1.3.0", 2));
  core([](ShellCore& c) {
    // State the agents window builds up while the user works in it. A repeated begin_hold must not
    // wipe it, or an error or a failed row would vanish under the user.
    c.agents_reviewed = true;
    c.agents_error = "1 agent is still running. Nothing was restarted.";
    c.stop_failed_ids = {"a1"};
    c.stopping_agents = {{"a0", AgentRowState::Failed}};
    return 0;
  });
  // The hold is equal to the running one, so this call counts as a repeat.
  begin_hold(state, finish, answer("1.3.0", 2));
  EXPECT_TRUE(core([](ShellCore& c) { return c.agents_reviewed && c.agents_error && c.stopping_agents.size() == 1; }));
  // Only the target version differs, 1.4.1 instead of 1.4.0, and that is enough to make it a new
  // hold with a clean window state. The service version comes from the answer and stays 1.3.0.
  begin_hold(state, AgentsHoldFinish{"1.4.1", "1.3.0"}, answer("1.3.0", 2));
  EXPECT_TRUE(core([](ShellCore& c) { return !c.agents_reviewed && !c.agents_error && c.stopping_agents.empty(); }));
  EXPECT_EQ(core([](ShellCore& c) { return c.service_version; }), "1.3.0");
}

TEST_F(AgentsTest, AFinishHoldPostsFinishUpdatingOnceWhileAwayAndSitsAtMainsCorner) {
  away();
  old_service();
  agents({agent("a1", "Planner"), agent("a2", "Builder")});
  begin_hold(state, AgentsHoldFinish{"1.4.0", "1.3.0"}, answer_now());
  settle();
  ASSERT_TRUE(held());
  EXPECT_EQ(held()->title, "Finish updating");
  ASSERT_EQ(posted->posted().size(), 1u);
  EXPECT_EQ(posted->posted()[0].title, "Finish updating");
  ASSERT_TRUE(notice_window());
  EXPECT_EQ(notice_window()->position.x, 964);
  // The next answer with the same agents leaves the notice as it is: no second post.
  ASSERT_TRUE(loop_resting());
  clock.advance(seconds(10));
  // The first call was answer_now's, made before the hold began; the second is the loop's own, due
  // after 10 s.
  ASSERT_TRUE(pump_until([&] { return calls_of("desktop agents --json") == 2; }));
  ASSERT_TRUE(loop_resting());
  EXPECT_EQ(posted->posted().size(), 1u);
}

TEST_F(AgentsTest, TheLoopAsksEveryTenThenThirtyThenSixtySecondsWhileTheNoticeIsUp) {
  old_service();
  agents({agent("a1", "Planner")});
  begin_hold(state, AgentsHoldFinish{"1.4.0", "1.3.0"}, answer_now());
  const std::size_t first = calls_of("desktop agents --json");
  std::size_t asked = first;
  // Each step brings exactly one query: 10 s apart in the first minute of the hold, 30 s apart
  // until its fifth minute, then 60 s apart.
  const long steps[] = {10, 10, 10, 10, 10, 30, 30, 30, 30, 30, 30, 30, 30, 60, 60};
  long age = 0;
  for (long step : steps) {
    SCOPED_TRACE("age " + std::to_string(age) + " + " + std::to_string(step));
    ASSERT_TRUE(loop_resting());
    // Stopping one second short proves the lower bound, and the last second proves the upper one.
    // The loop must be at rest before the clock moves, otherwise it could measure its wait from
    // the wrong moment.
    clock.advance(seconds(step - 1));
    ASSERT_TRUE(loop_resting());
    EXPECT_EQ(calls_of("desktop agents --json"), asked) << "asked too early";
    clock.advance(seconds(1));
    ASSERT_TRUE(pump_until([&] { return calls_of("desktop agents --json") == asked + 1; }));
    asked += 1;
    age += step;
  }
}

TEST_F(AgentsTest, OpeningTheWindowWakesTheLoopToATwoSecondPace) {
  old_service();
  agents({agent("a1", "Planner")});
  begin_hold(state, AgentsHoldFinish{"1.4.0", "1.3.0"}, answer_now());
  ASSERT_TRUE(loop_resting());
  clock.advance(seconds(5));  // 5 s after the last query
  ASSERT_TRUE(loop_resting());
  const std::size_t before = calls_of("desktop agents --json");
  open_agents_window(state);
  ASSERT_TRUE(app.window("agents"));
  // Woken: the previous query lies 5 s back, more than 2 s, so it asks at once.
  ASSERT_TRUE(pump_until([&] { return calls_of("desktop agents --json") == before + 1; }));
  ASSERT_TRUE(loop_resting());
  // The 2 s now count from the query that the opening caused: one second later nothing may be
  // asked, the next second brings the second query.
  clock.advance(seconds(1));
  ASSERT_TRUE(loop_resting());
  EXPECT_EQ(calls_of("desktop agents --json"), before + 1);
  clock.advance(seconds(1));
  ASSERT_TRUE(pump_until([&] { return calls_of("desktop agents --json") == before + 2; }));
}

TEST_F(AgentsTest, AFinishHoldLapsesAfterAMinuteWithoutAnAnswer) {
  old_service();
  agents({agent("a1", "Planner")});
  begin_hold(state, AgentsHoldFinish{"1.4.0", "1.3.0"}, answer_now());
  ASSERT_EQ(tool("daemon stop"), 0);  // the service answers no more: no version, no agents
  // The bound of 20 rounds, 200 s on the manual clock, keeps a hold that fails to lapse from
  // looping forever. The lapse is due at 80 s, well inside it.
  for (int i = 0; i < 20 && !logged("info no local service answers: the hold for its agents lapses"); ++i) {
    ASSERT_TRUE(loop_resting());
    clock.advance(seconds(10));
    ASSERT_TRUE(loop_resting());
  }
  ASSERT_TRUE(loop_ended());
  EXPECT_TRUE(logged("info no local service answers: the hold for its agents lapses"));
  EXPECT_EQ(core([](ShellCore& c) { return c.agents_hold; }), std::nullopt);
  EXPECT_FALSE(held());
  ASSERT_TRUE(pump_until([&] { return !notice_window(); }));
  // The list covers the whole test: the lapse calls the ordinary update notice back and does not
  // announce an update as done.
  EXPECT_EQ(started->take(), std::vector<std::string>{"show_update_notice"});
  // Queries at 10, 20, 30, 40 and 50 s (the first unanswered at 10 s), then 30 s apart from the
  // first minute on: the one at 80 s lies 60 s or more after the first unanswered and ends it.
  EXPECT_EQ(calls_of("desktop agents --json"), 1u + 6u);
}

TEST_F(AgentsTest, ARestartHoldKeepsWaitingHoweverLongQueriesFail) {
  old_service();
  agents({agent("a1", "Planner")});
  begin_hold(state, AgentsHoldRestart{"1.3.0"}, answer_now());
  // Set after begin_hold, because answer_now needs a working tool for the answer the hold starts
  // with. From here on the queries fail with exit code 3.
  scenario({{"desktop agents", {{"exit", 3}, {"stderr", "broken\n"}}}});
  // Twelve rounds of 60 s make 12 minutes, far beyond the minute after which a finish hold lapses.
  // Both the hold and its loop must still be there.
  for (int i = 0; i < 12; ++i) {
    ASSERT_TRUE(loop_resting());
    clock.advance(seconds(60));
  }
  ASSERT_TRUE(loop_resting());
  EXPECT_TRUE(core([](ShellCore& c) { return c.agents_hold.has_value() && c.hold_loop_running; }));
}

TEST_F(AgentsTest, NoFourthCatchUpTheHoldLapsesInstead) {
  old_service();
  agents({});  // behind and free
  // The tool cannot replace the service: every request answers the old one.
  scenario({{"daemon start", {{"answer", {{"url", "http://127.0.0.1:1"}, {"port", 1}, {"pid", 1}, {"version", "1.3.0"},
                                          {"outcome", "attached"}, {"project", nullptr}}}}}});
  // Setting up the old service already started it once, so the requests are counted from here.
  const std::size_t before = calls_of("daemon start");
  // The starting answer names one agent while the tool reports none, so the loop's own query is
  // what finds the service behind and free.
  begin_hold(state, AgentsHoldFinish{"1.4.0", "1.3.0"}, answer("1.3.0", 1));
  for (int i = 0; i < 40 && core([](ShellCore& c) { return c.agents_hold.has_value(); }); ++i) {
    ASSERT_TRUE(loop_resting());
    clock.advance(seconds(10));
  }
  ASSERT_TRUE(loop_ended());
  // Each request leaves the service on 1.3.0, so the loop would find it behind again and again;
  // the limit of three is what ends the hold.
  EXPECT_EQ(calls_of("daemon start") - before, 3u);
  EXPECT_TRUE(logged("warning the local service could not be replaced: the hold for its update lapses"));
  EXPECT_TRUE(logged("info the local service was asked to catch up: it runs 1.3.0"));
}

TEST_F(AgentsTest, WhenTheAgentsEndTheServiceCatchesUpAndTheHoldEnds) {
  old_service();
  agents({agent("a1", "Planner")});
  begin_hold(state, AgentsHoldFinish{"1.4.0", "1.3.0"}, answer_now());
  ASSERT_TRUE(notice_window());
  // The agents end after the hold has begun. The query at 10 s then finds the service behind and
  // free, the loop asks for a start, and the new service answers with 1.4.0.
  agents({});
  ASSERT_TRUE(loop_resting());
  clock.advance(seconds(10));
  ASSERT_TRUE(loop_ended());
  EXPECT_TRUE(logged("info the local service was asked to catch up: it runs 1.4.0"));
  EXPECT_TRUE(logged("info the local service caught up with Tessmerel 1.4.0"));
  EXPECT_EQ(core([](ShellCore& c) { return c.service_version; }), "1.4.0");
  EXPECT_FALSE(held());
  ASSERT_TRUE(pump_until([&] { return !notice_window(); }));
  // The order matters: the update notice is refreshed first, then the finished update is announced
  // with the version reached.
  EXPECT_EQ(started->take(), (std::vector<std::string>{"show_update_notice", "show_updated_notice:1.4.0"}));
}

// A restart held for agents ends by itself once none runs: the hold goes, the ready notice is
// called back even if the user had dismissed it, and the restart waits for the user's word.
TEST_F(AgentsTest, ARestartHoldEndsByItselfWhenNoAgentRunsAnyMore) {
  old_service();
  agents({agent("a1", "Planner")});
  core([](ShellCore& c) {
    // A dismissal of the ready notice for this same version. Left in place it would keep the
    // notice away just when the restart becomes possible, so the end of the hold has to clear it.
    c.dismissed_update_notice = std::make_pair(std::optional<std::string>("1.3.0"), NoticeStage::Ready);
    return 0;
  });
  begin_hold(state, AgentsHoldRestart{"1.3.0"}, answer_now());
  ASSERT_EQ(held()->title, "Update waiting for 1 agent");
  // Emptied here so that the later check sees nothing but what the end of the hold started.
  started->take();
  agents({});
  ASSERT_TRUE(loop_resting());
  clock.advance(seconds(10));
  ASSERT_TRUE(loop_ended());
  EXPECT_TRUE(logged("info no agent runs any more: Tessmerel 1.3.0 may restart"));
  EXPECT_FALSE(core([](ShellCore& c) { return c.agents_hold.has_value(); }));
  EXPECT_FALSE(core([](ShellCore& c) { return c.dismissed_update_notice.has_value(); }));
  EXPECT_EQ(started->take(), std::vector<std::string>{"show_update_notice"});
  EXPECT_EQ(calls_of("daemon start"), 1u) << "only the test's own start: a restart hold does not replace the service";
}

TEST_F(AgentsTest, TheBootCheckHoldsOnlyWhileAgentsRun) {
  core([](ShellCore& c) {
    c.previous_app_version = "0.4.1";
    return 0;
  });
  old_service();
  drive([&]() { return boot_agents_check_task(state, "1.3.0", "1.4.0"); });
  EXPECT_EQ(started->take(), std::vector<std::string>{"show_updated_notice:0.4.2"}) << "no agent: announced";

  // Set again so that both runs begin with an app update still to announce, whatever the first run
  // left behind.
  core([](ShellCore& c) {
    c.previous_app_version = "0.4.1";
    return 0;
  });
  agents({agent("a1", "Planner"), agent("a2", "Builder")});
  drive([&]() { return boot_agents_check_task(state, "1.3.0", "1.4.0"); });
  EXPECT_TRUE(started->take().empty());
  EXPECT_TRUE(logged("info the local service stays on 1.3.0 for 2 agents; Tessmerel 1.4.0 is installed"));
  // The task takes the running version first and the installed one second; the hold stores them
  // the other way round.
  EXPECT_EQ(core([](ShellCore& c) { return c.agents_hold; }), (AgentsHold{AgentsHoldFinish{"1.4.0", "1.3.0"}}));
  // The earlier app version is used up even though nothing was announced, as the hold now carries
  // the news of the update.
  EXPECT_EQ(core([](ShellCore& c) { return c.previous_app_version; }), std::nullopt);
  EXPECT_EQ(held()->title, "Finish updating");
}

}  // namespace
}  // namespace tessmerel::testing
