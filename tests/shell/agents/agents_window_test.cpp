// The agents window: its size and place, opening and closing, stopping one or all agents, and
// showing an agent in the workbench's dock.
#include "agents_fixture.h"
#include "shell/notices/notice_window.h"

namespace tessmerel::testing {
namespace {

using nlohmann::json;
using std::chrono::seconds;

TEST(AgentsWindowGeometry, HeightFromAgentsSpacesAndTerminals) {
  struct Case {
    std::size_t agents, spaces;
    std::uint32_t terminals;
    double height;
  };
  const Case cases[] = {{1, 1, 0, 342}, {0, 0, 0, 312}, {0, 0, 2, 342}, {2, 1, 1, 416}, {2, 1, 0, 386}, {7, 2, 0, 560}, {7, 2, 5, 560}};
  for (const Case& c : cases) EXPECT_EQ(agents_window_height(c.agents, c.spaces, c.terminals), c.height);
}

TEST(AgentsWindowGeometry, CentredOnMainsOuterFrameNeverOutsideIt) {
  struct Case {
    WindowFrame main;
    double height;
    platform::LogicalPosition at;
  };
  const Case cases[] = {
      {{100, 50, 1000, 800}, 342, {340, 279}},
      {{100, 50, 400, 800}, 342, {100, 279}},
      {{100, 50, 1000, 300}, 342, {340, 50}},
  };
  for (const Case& c : cases) EXPECT_EQ(agents_window_position(c.main, c.height), c.at);
}

TEST(AgentsWindowTexts, StopFailureLinesAndDockSupport) {
  EXPECT_EQ(stop_failure_text(0), "The agents could not be stopped. Nothing was restarted.");
  EXPECT_EQ(stop_failure_text(1), "1 agent is still running. Nothing was restarted.");
  EXPECT_EQ(stop_failure_text(3), "3 agents are still running. Nothing was restarted.");
  struct Case {
    std::optional<std::string> version;
    bool supported;
  };
  const Case cases[] = {{"1.1.4", false}, {"1.1.5-rc.1", false}, {"0.9.0", false}, {"1.1.5", true},
                        {"1.2.0", true},  {"0.0.0", true},       {"nightly", true}, {std::nullopt, true}};
  for (const Case& c : cases) EXPECT_EQ(dock_event_supported(c.version), c.supported) << c.version.value_or("none");
  EXPECT_EQ(org_slug_of_path("/o/acme/projects"), "acme");
  EXPECT_EQ(org_slug_of_path("/o/acme?x=1"), "acme");
  EXPECT_EQ(org_slug_of_path("/projects"), std::nullopt);
  EXPECT_EQ(org_slug_of_path("/o/-bad/"), std::nullopt);
}

class AgentsWindow : public AgentsTest {
 protected:
  // A finish hold with the stand-in's service at 1.3.0 running these agents.
  void finish_hold(std::vector<json> list) {
    old_service();
    agents(list);
    begin_hold(state, AgentsHoldFinish{"1.4.0", "1.3.0"}, answer_now());
    settle();
  }
  platform::headless::CallOutcome page(const char* command, json args = json::object()) {
    auto out = app.page_call("agents", command, std::move(args));
    settle();
    return out;
  }
  json view() {
    auto* w = app.window("agents");
    if (!w || w->delivered.empty()) return json();
    return w->delivered.back().payload["view"];
  }
  void open_window() {
    open_agents_window(state);
    ASSERT_TRUE(app.window("agents"));
    ASSERT_TRUE(app.page_listen("agents", "shell://page-state", 1).ok);
    refresh_agents_window(state);
    settle();
  }
};

TEST_F(AgentsWindow, ReviewOpensItCentredOnMainAndTheNoticeTurnsShort) {
  finish_hold({agent("a1", "Planner", {{"space", "Web"}}), agent("a2", "Builder", {{"context", "local"}})});
  write_home_json("terminals.json", 1);
  ASSERT_EQ(held()->title, "Finish updating");
  // The notice's button.
  ASSERT_TRUE(app.page_call("notice", "notice_action").ok);
  settle();
  const auto* w = app.window("agents");
  ASSERT_TRUE(w);
  const auto& o = w->options;
  EXPECT_EQ(o.owner, "main");
  EXPECT_FALSE(o.decorations);
  EXPECT_TRUE(o.skip_taskbar);
  EXPECT_FALSE(o.focus_on_open);
  EXPECT_FALSE(o.resizable);
  EXPECT_EQ(o.url, "tessmerel-app://shell/index.html#/agents");
  // Two agents in two spaces, no terminals known yet: 44 x 2 + 30 x 2 + 268.
  EXPECT_EQ(w->inner, (platform::LogicalSize{520, 416}));
  // Centred on main's outer frame (100, 50) 1280 x 800.
  EXPECT_EQ(w->position, (platform::LogicalPosition{100 + 380, 50 + 192}));
  EXPECT_EQ(held()->title, "Update waiting for 2 agents");
  EXPECT_TRUE(held().has_value() && held()->link);
  EXPECT_FALSE(o.on_navigation(app, "agents", {"https://example.test/", true, true}));
}

// Review pressed in a notice that has the keyboard (F6 there and Enter, or a click on it) hands
// the keyboard on to the window it opens; pressed in one without it (the keyboard in `main`),
// the window opens without it, as the notice and the agents window never take it by themselves.
TEST_F(AgentsWindow, ReviewFromANoticeWithTheKeyboardHandsItToTheNewWindow) {
  finish_hold({agent("a1", "Planner"), agent("a2", "Builder")});
  ASSERT_TRUE(app.window("notice"));
  for (const bool keyboard_in_notice : {false, true}) {
    SCOPED_TRACE(keyboard_in_notice ? "the notice has the keyboard" : "main has the keyboard");
    ASSERT_TRUE(app.focus(keyboard_in_notice ? "notice" : "main"));
    ASSERT_TRUE(app.page_call("notice", "notice_action").ok);
    settle();
    ASSERT_TRUE(app.window("agents"));
    EXPECT_EQ(app.window("agents")->focused, keyboard_in_notice);
    close_agents_window(state);
    settle();
    ASSERT_FALSE(app.window("agents"));
  }
}

TEST_F(AgentsWindow, StopAllAsksFirstThenStopsAndTheServiceCatchesUp) {
  finish_hold({agent("a1", "Planner"), agent("a2", "Builder")});
  open_window();
  EXPECT_TRUE(page("stop_all_agents").ok);
  EXPECT_EQ(view()["confirmingAll"], true);
  EXPECT_EQ(calls_of("desktop agents stop"), 0u);
  // Closing and opening again drops the pending question.
  close_agents_window(state);
  settle();
  open_window();
  EXPECT_EQ(view()["confirmingAll"], false);
  EXPECT_TRUE(page("stop_all_agents").ok);
  EXPECT_TRUE(page("stop_all_agents").ok);
  EXPECT_TRUE(core([](ShellCore& c) { return c.stopping_all || !c.agents_hold; }));
  // The hold ends first, then the line is written.
  ASSERT_TRUE(pump_until(
      [&] {
        return !core([](ShellCore& c) { return c.agents_hold.has_value(); }) &&
               logged("info the local service caught up with Tessmerel 1.4.0");
      },
      std::chrono::seconds(60)));
  EXPECT_TRUE(logged("info stop all: 2 stops taken, 0 not"));
  EXPECT_EQ(core([](ShellCore& c) { return c.service_version; }), "1.4.0");
  ASSERT_TRUE(pump_until([&] { return !app.window("agents") && !notice_window(); }));
  EXPECT_FALSE(held());
}

// "Stop all" under a restart hold goes on to install and restart once no agent runs; when the
// install does not happen, the window closes and the ready notice is called back.
TEST_F(AgentsWindow, StopAllUnderARestartHoldGoesOnToInstallAndRestart) {
  old_service();
  agents({agent("a1", "Planner"), agent("a2", "Builder")});
  begin_hold(state, AgentsHoldRestart{"0.5.0"}, answer_now());
  settle();
  core([](ShellCore& c) {
    c.dismissed_update_notice = std::make_pair(std::optional<std::string>("0.5.0"), NoticeStage::Ready);
    return 0;
  });
  open_window();
  started->take();
  EXPECT_TRUE(page("stop_all_agents").ok);
  EXPECT_TRUE(page("stop_all_agents").ok);
  ASSERT_TRUE(pump_until([&] { return !app.window("agents"); }, std::chrono::seconds(60))) << started->take().size();
  EXPECT_TRUE(logged("info stop all: 2 stops taken, 0 not"));
  EXPECT_TRUE(logged("info no agent runs any more: restarting into Tessmerel 0.5.0"));
  EXPECT_EQ(started->take(), (std::vector<std::string>{"install_update_and_restart", "show_update_notice"}));
  EXPECT_FALSE(core([](ShellCore& c) { return c.agents_hold.has_value() || c.stopping_all; }));
  EXPECT_FALSE(core([](ShellCore& c) { return c.dismissed_update_notice.has_value(); }));
  EXPECT_EQ(calls_of("daemon start"), 1u) << "only the test's own start: a restart hold does not replace the service";
}

TEST_F(AgentsWindow, AStopAllThatLeavesAgentsNamesThem) {
  struct Case {
    const char* name;
    std::vector<json> agents;
    bool unreachable;
    std::size_t queries;  // listing queries after the stop
    std::map<std::string, AgentRowState> states;
    const char* error;
  };
  const Case cases[] = {
      {"one refuses", {agent("a1", "Planner"), agent("a2", "Builder", {{"refuseStop", true}})}, false, 1,
       {{"a2", AgentRowState::Failed}}, "1 agent is still running. Nothing was restarted."},
      {"taken but still listed", {agent("a1", "Planner", {{"stayListed", true}}), agent("a2", "Builder", {{"stayListed", true}})},
       false, 11, {{"a1", AgentRowState::Stopping}, {"a2", AgentRowState::Stopping}},
       "2 agents are still running. Nothing was restarted."},
      {"tool unreachable", {agent("a1", "Planner"), agent("a2", "Builder")}, true, 0, {},
       "2 agents are still running. Nothing was restarted."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    *state->cli_handle.write() = standin_handle();
    finish_hold(c.agents);
    open_window();
    const std::size_t listed_before = calls_of("desktop agents --json");
    if (c.unreachable) *state->cli_handle.write() = cli::CliHandle{dir / "missing-tool", {}, std::nullopt, std::nullopt};
    page("stop_all_agents");
    page("stop_all_agents");
    // Ten further queries 1 s apart while every listed agent has taken its stop.
    while (core([](ShellCore& s) { return s.stopping_all; })) {
      if (clock.sleepers() > 1) clock.advance(seconds(1));
      app.run_pending();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    settle();
    EXPECT_EQ(core([](ShellCore& s) { return s.stopping_agents; }), c.states);
    EXPECT_EQ(core([](ShellCore& s) { return s.agents_error; }), c.error);
    EXPECT_EQ(calls_of("desktop agents --json") - listed_before, c.queries);
    // The window's page gets the marking once the task's push reaches the main thread.
    EXPECT_TRUE(pump_until([&] { return view()["error"] == json(c.error) && view()["working"] == false; }))
        << view().dump();
    EXPECT_TRUE(core([](ShellCore& s) { return s.agents_hold.has_value(); }));
    // The next answers recount the line: once the refusing agent has gone, the line goes.
    if (!c.unreachable) {
      agents({agent("a1", "Planner")});
      auto a = answer_now();
      apply_agents_answer(*lock_shell_state(*state), a);
      const bool named = std::string(c.name) == "one refuses";
      EXPECT_EQ(core([](ShellCore& s) { return s.agents_error.has_value(); }), !named);
    }
    end_hold(state, *core([](ShellCore& s) { return s.agents_hold; }));
    clock.advance(seconds(60));  // the loop's next turn finds no hold
    ASSERT_TRUE(loop_ended());
    ASSERT_EQ(tool("daemon stop"), 0);
  }
}

TEST_F(AgentsWindow, StopOneMarksTheAgentAndARefusalMarksItFailed) {
  finish_hold({agent("a1", "Planner"), agent("a2", "Builder", {{"refuseStop", true}})});
  open_window();
  page("stop_agent", {{"id", "a1"}});
  EXPECT_EQ(core([](ShellCore& s) { return s.stopping_agents; }),
            (std::map<std::string, AgentRowState>{{"a1", AgentRowState::Stopping}}));
  EXPECT_TRUE(core([](ShellCore& s) { return s.stop_requested_at.has_value(); }));
  ASSERT_TRUE(pump_until([&] { return logged("info an agent was asked to stop from the agents window"); }));
  page("stop_agent", {{"id", "a2"}});
  ASSERT_TRUE(pump_until([&] {
    return core([](ShellCore& s) { return s.stopping_agents.count("a2") && s.stopping_agents["a2"] == AgentRowState::Failed; });
  }));
  page("stop_agent", {{"id", "nobody"}});
  EXPECT_FALSE(core([](ShellCore& s) { return s.stopping_agents.count("nobody") > 0; }));
  // The next answer drops the agent that went.
  ASSERT_TRUE(loop_resting());
  clock.advance(seconds(2));
  ASSERT_TRUE(pump_until([&] {
    return core([](ShellCore& s) { return s.running_agents.size() == 1 && !s.stopping_agents.count("a1"); });
  }));
}

TEST_F(AgentsWindow, AStopAskedForAnAgentWhoseStopRunsStartsNoSecondOne) {
  // a1 refuses its stop, after a while: the stop runs long enough to be asked for again.
  finish_hold({agent("a1", "Planner", {{"refuseStop", true}}), agent("a2", "Builder")});
  scenario({{"desktop agents stop", {{"delay", 1.5}, {"default", true}}}});
  open_window();
  const auto a1_state = [&] {
    return core([](ShellCore& s) { return s.stopping_agents.count("a1") ? std::optional(s.stopping_agents["a1"]) : std::nullopt; });
  };
  page("stop_agent", {{"id", "a1"}});
  page("stop_agent", {{"id", "a1"}});
  // Closed and opened again, the window forgets the row's state: a press there finds the stop
  // running, and the row shows it.
  close_agents_window(state);
  settle();
  open_window();
  EXPECT_EQ(a1_state(), std::nullopt);
  page("stop_agent", {{"id", "a1"}});
  EXPECT_EQ(a1_state(), AgentRowState::Stopping);
  ASSERT_TRUE(pump_until([&] { return a1_state() == AgentRowState::Failed; }));
  EXPECT_EQ(calls_of("desktop agents stop"), 1u);
  const auto lines = hold_log.lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       "info this agent's stop runs already: a further request to stop it was dropped"),
            1);
  // The stop has ended: a new press is the user's next try.
  page("stop_agent", {{"id", "a1"}});
  EXPECT_EQ(a1_state(), AgentRowState::Stopping);
  ASSERT_TRUE(pump_until([&] { return a1_state() == AgentRowState::Failed; }));
  EXPECT_EQ(calls_of("desktop agents stop"), 2u);
}

TEST_F(AgentsWindow, ShowAgentOpensTheDockInPlaceOrAfterTheWorkbenchLoads) {
  finish_hold({agent("a1", "Planner", {{"context", "org:acme"}}), agent("a2", "Builder")});
  // main shows This machine's workbench of acme.
  {
    auto nav = state->nav_state.write();
    nav->page_key = PageKeyKeyed{"0123456789abcdef0123456789abcdef"};
    nav->page_class = OriginClass::LocalWorkbench;
  }
  app.load("main", "http://127.0.0.1:4100/o/acme/projects");
  LogCapture shell_log{log::target("tessmerel_desktop_lib::shell")};
  struct Case {
    const char* name;
    std::optional<std::string> service;
    const char* id;
    bool script;
  };
  const Case cases[] = {
      {"1.1.5", "1.1.5", "a1", true},        {"1.1.4", "1.1.4", "a1", false}, {"0.0.0", "0.0.0", "a1", true},
      {"unparsable", "nightly", "a1", true}, {"no context", std::nullopt, "a2", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    core([&](ShellCore& s) {
      s.service_version = c.service;
      s.agents_window_hold = s.agents_hold;
      return 0;
    });
    app.window("main")->scripts.clear();
    app.window("main")->minimized = true;
    show_agent_in_dock(state, c.id);
    settle();
    EXPECT_FALSE(app.window("main")->minimized);
    ASSERT_EQ(app.window("main")->scripts.size(), c.script ? 1u : 0u);
    if (c.script) {
      EXPECT_EQ(app.window("main")->scripts[0], "window.dispatchEvent(new CustomEvent('tessmerel:open-agent-dock'))");
    }
    EXPECT_FALSE(core([](ShellCore& s) { return s.agents_window_hold.has_value(); })) << "the window closes";
    EXPECT_FALSE(core([](ShellCore& s) { return s.agent_dock_pending; }));
  }
  auto lines = shell_log.lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       "info the local service predates the agent dock's event: showing its workbench"),
            1);
  // An unknown id: nothing.
  app.window("main")->scripts.clear();
  show_agent_in_dock(state, "nobody");
  EXPECT_TRUE(app.window("main")->scripts.empty());
}

}  // namespace
}  // namespace tessmerel::testing
