// build_page_state for every window label, checked byte for byte against the page fixtures
// that the pages are tested with, and the derived pages' edge cases.
#include <gtest/gtest.h>

#include "shell/pages/page_push.h"
#include "shell/pages/page_state.h"
#include "shell/pages/page_state_fixture.h"

namespace tessmerel {
namespace {

using testing::page_fixture;

// Builds the greeting the tests store in ShellCore::hello. `theme` has no default, so each caller
// states whether there is one; leaving out `telemetry` gives a hello without a telemetry part.
cli::DesktopHello hello(std::optional<std::string> theme, std::string cli_version = "1.8.0",
                        std::optional<cli::TelemetrySummary> telemetry = std::nullopt) {
  cli::DesktopHello h;
  h.preferences.theme = std::move(theme);
  h.cli.version = std::move(cli_version);
  h.telemetry = telemetry;
  return h;
}

// The last four parameters share one type, so the compiler accepts them in the wrong order: space,
// context, project, ref. The first two decide the group of an agent, the last two the text of its
// row.
cli::RunningAgent agent(std::string id, std::string label, std::string started, std::optional<std::string> space,
                        std::optional<std::string> context, std::optional<std::string> project,
                        std::optional<std::string> ref) {
  cli::RunningAgent a;
  a.id = std::move(id);
  a.label = std::move(label);
  a.started_at = std::move(started);
  a.space = std::move(space);
  a.context = std::move(context);
  a.project = std::move(project);
  a.ref = std::move(ref);
  return a;
}

class PageStateBuild : public testing::PageModelTest {
 protected:
  // Builds and serializes afresh at each call, so a test can change the core and call it again to
  // see the new text.
  std::string built(std::string_view label) { return serialize_page_state(build_page_state(*state, label)); }
  // The lock handle is a temporary that lives until the full expression ends, so `fn` runs wholly
  // under the lock. The tests here call built() and build_updates_view() after set_core has
  // returned, not from inside `fn`.
  void set_core(const std::function<void(ShellCore&)>& fn) { fn(*lock_shell_state(*state)); }
};

TEST_F(PageStateBuild, NothingHeldGivesTheBlankPageWithNullTheme) {
  EXPECT_EQ(built("main"), page_fixture("blank"));
  // The same page spelled out, which pins the fixture too: an edit to the fixture and the
  // serializer together would still fail here.
  EXPECT_EQ(built("main"), R"({"theme":null,"platform":"linux","appVersion":"0.4.2","view":{"page":"blank"}})");
  // Derived windows with nothing to show are blank too.
  EXPECT_EQ(built("notice"), page_fixture("blank"));
  // No current_notice and no agents_window_hold are set, and that is what leaves these two windows
  // blank.
  EXPECT_EQ(built("agents"), page_fixture("blank"));
}

TEST_F(PageStateBuild, MainAndEveryOtherLabelGetTheStoredMainPage) {
  set_core([](ShellCore& c) {
    c.hello = hello("paper");
    c.main_page = WelcomeView{ExistingCli{"1.7.3", "npm"}};
  });
  // Labels are matched exactly. "Settings", "NOTICE" and "agents " with its trailing space are not
  // the derived windows, so they get the welcome page like any unknown label.
  for (std::string_view label : {"main", "Settings", "NOTICE", "agents ", "no-such-window", ""}) {
    SCOPED_TRACE(label);
    EXPECT_EQ(built(label), page_fixture("welcome"));
  }
}

TEST_F(PageStateBuild, MainPageIsACopyOfTheStoredView) {
  set_core([](ShellCore& c) {
    c.hello = hello("indigo");
    c.main_page = OpenFolderView{OpenFolderState::Consent, "web-app", std::nullopt};
  });
  PageState first = build_page_state(*state, "main");
  // The stored view is replaced after `first` was built and before it is serialized. A PageState
  // that referred into the core would now print the blank page.
  set_core([](ShellCore& c) { c.main_page = BlankView{}; });
  EXPECT_EQ(serialize_page_state(first), page_fixture("open-folder"));
}

// Pushes write the state where it is kept; the text must be the built state's, for the labels
// that write `main_page` in place and for the derived ones, with and without a theme.
TEST_F(PageStateBuild, TheTextWrittenInPlaceIsThatOfTheBuiltState) {
  // The text carries curly quotes, straight quotes, an apostrophe and angle brackets, so the two
  // ways of writing must also agree on escaping.
  AgentsView agents;
  agents.hold = AgentsHoldKindView::Finish;
  agents.version = "0.5.0";
  agents.spaces.push_back(AgentSpace{"Workspace “a”", {AgentRow{"a1", "Planner", "web-app/x", "2026-12-14T05:00:00.000Z", AgentRowState::Stopping}}});
  agents.error = "It's <b>\"odd\"</b>";
  const std::vector<std::pair<std::optional<std::string>, PageView>> cases = {
      {std::nullopt, BlankView{}},
      {"paper", WelcomeView{ExistingCli{"1.7.3", "npm"}}},
      {"indigo", agents},
  };
  for (const auto& [theme, view] : cases) {
    // The core lives on from one case to the next, so a case without a theme has to clear the
    // hello; otherwise its result would depend on the order of the cases.
    set_core([&](ShellCore& c) {
      if (theme) c.hello = hello(theme);
      else c.hello.reset();
      c.main_page = view;
    });
    // "main" and "Settings" take the stored view, the other three are derived. "agents" is blank
    // here even when main_page holds an AgentsView, because no window hold is set.
    for (std::string_view label : {"main", "Settings", "settings", "notice", "agents"}) {
      SCOPED_TRACE(std::string(label) + " " + theme.value_or("no theme"));
      // The text starts non-empty to show that append_built_page_state adds to the end and keeps
      // what the caller already wrote.
      std::string text = "kept:";
      append_built_page_state(text, *state, label);
      EXPECT_EQ(text, "kept:" + built(label));
    }
  }
}

TEST_F(PageStateBuild, StartingPageWithTheUpdateBlockOfTheState) {
  // The hello and the update status must be in the core before build_updates_view reads them
  // below; the starting view then carries the block made from them.
  set_core([](ShellCore& c) {
    c.hello = hello("indigo", "1.8.0");
    c.update_status.value = AppUpdateStatus::Ready{"0.5.0"};
  });
  StartingView starting;
  starting.steps = {{"Checking the command-line tool", BootStepState::Done},
                    {"Starting the local service…", BootStepState::Failed},
                    {"Opening the workbench", BootStepState::Pending}};
  starting.error = "`tessmerel daemon start` failed (exit 1).";
  starting.error_detail = "Error: port 4100 is already in use\n    at listen (daemon.js:88)";
  starting.update = build_updates_view(*state);
  set_core([&](ShellCore& c) { c.main_page = starting; });
  EXPECT_EQ(built("main"), page_fixture("starting"));
}

TEST_F(PageStateBuild, SettingsPageFromTheSettingsTheHelloAndTheUpdateStatus) {
  set_core([](ShellCore& c) {
    c.hello = hello("indigo", "1.8.0", cli::TelemetrySummary{true, cli::TelemetrySource::User});
    c.update_status.value = AppUpdateStatus::Available{"0.5.0"};
    c.main_page = ServiceStoppedView{};  // never shown in the settings window
  });
  // A result that tests false means the edit went through. ASSERT stops the test otherwise, since
  // comparing the page with unchanged settings would tell nothing.
  ASSERT_FALSE(edit_settings(*state, [](Settings& s) { s.ui_open = UiOpen::Desktop; }));
  EXPECT_EQ(built("settings"), page_fixture("settings"));
}

TEST_F(PageStateBuild, SettingsPageWithoutHelloHasNoTelemetryNorToolVersion) {
  ASSERT_FALSE(edit_settings(*state, [](Settings& s) {
    s.stop_service_on_quit = true;
    s.auto_download_updates = false;
    s.os_notifications = false;
    s.ui_open = UiOpen::Browser;
  }));
  // appVersion stands twice, for the page and inside the update block. Without a hello there is
  // neither a cliVersion nor a telemetry key, and with no update status set the state is
  // up-to-date.
  EXPECT_EQ(built("settings"),
            R"({"theme":null,"platform":"linux","appVersion":"0.4.2","view":{"page":"settings","settings":{)"
            R"("stopServiceOnQuit":true,"uiOpen":"browser","osNotifications":false,"updates":{)"
            R"("appVersion":"0.4.2","autoDownload":false,"status":{"state":"up-to-date"},"working":false}}}})");

  // A hello without a telemetry part (and without a theme) gives no telemetry key either.
  set_core([](ShellCore& c) { c.hello = hello(std::nullopt, "2.0.0"); });
  auto j = nlohmann::json::parse(built("settings"));
  EXPECT_TRUE(j["theme"].is_null());
  EXPECT_FALSE(j["view"]["settings"].contains("telemetry"));
  EXPECT_EQ(j["view"]["settings"]["updates"]["cliVersion"], "2.0.0");
}

TEST_F(PageStateBuild, TelemetrySourcesAsThePageNamesThem) {
  const std::pair<cli::TelemetrySource, const char*> cases[] = {
      {cli::TelemetrySource::Default, "default"}, {cli::TelemetrySource::User, "user"},
      {cli::TelemetrySource::Env, "env"},         {cli::TelemetrySource::Ci, "ci"},
      {cli::TelemetrySource::Unknown, "unknown"},
  };
  for (auto [source, text] : cases) {
    set_core([&](ShellCore& c) { c.hello = hello("x", "1.0.0", cli::TelemetrySummary{false, source}); });
    auto j = nlohmann::json::parse(built("settings"));
    // The extra parentheses are needed because braces do not shield commas from the macro.
    // Comparing parsed values leaves key order out of the check.
    EXPECT_EQ(j["view"]["settings"]["telemetry"], (nlohmann::json{{"enabled", false}, {"source", text}}));
  }
}

TEST_F(PageStateBuild, UpdateStatusesAsTheUpdateBlockShowsThem) {
  struct Case {
    AppUpdateStatus status;
    bool checking;
    const char* json;
  };
  // The outer braces make the AppUpdateStatus, the inner ones pick its alternative. Just the
  // up-to-date case has a check running, so a download under way must come out as not working.
  const Case cases[] = {
      {{AppUpdateStatus::NotConfigured{}}, false, R"({"state":"not-configured"})"},
      {{AppUpdateStatus::UpToDate{}}, true, R"({"state":"up-to-date"})"},
      {{AppUpdateStatus::Downloading{"0.5.0", 42}}, false, R"({"state":"downloading","version":"0.5.0","percent":42})"},
      {{AppUpdateStatus::Failed{"feed unreachable"}}, false, R"({"state":"failed","message":"feed unreachable"})"},
      // The version of a failed download is not shown.
      {{AppUpdateStatus::DownloadFailed{"0.5.0", "bad signature"}}, false, R"({"state":"failed","message":"bad signature"})"},
      // A failed install names the version it could not install.
      {{AppUpdateStatus::DownloadFailed{"0.5.0", "disk full", true}}, false,
       R"({"state":"failed","message":"disk full","installVersion":"0.5.0"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    set_core([&](ShellCore& core) {
      core.update_status = c.status;
      core.update_check_running = c.checking;
    });
    UpdatesView v = build_updates_view(*state);
    EXPECT_EQ(v.working, c.checking);
    auto j = nlohmann::json::parse(serialize_updates_view(v));
    // Both sides pass through nlohmann::json, which sorts keys, so this checks keys and values but
    // not their order. The failed install gives installVersion, message, state on both sides.
    EXPECT_EQ(j["status"].dump(), nlohmann::json::parse(c.json).dump());
  }
}

TEST_F(PageStateBuild, NoticePageFromTheHeldNotice) {
  Notice n;
  n.title = "Tessmerel 0.5.0 is ready";
  n.body = "Restart to finish updating.";
  n.link = NoticeLink{"Restart now", NoticeRestartToUpdate{}};
  n.stage = NoticeStage::Ready;
  n.kind = NoticeKind::Update;
  n.progress = 100;
  set_core([&](ShellCore& c) {
    c.hello = hello("indigo");
    c.current_notice = n;
  });
  EXPECT_EQ(built("notice"), page_fixture("notice"));

  // A plain note: no link, stage or progress keys.
  set_core([](ShellCore& c) {
    Notice note;
    note.title = "Signed out elsewhere";
    c.current_notice = note;
  });
  // ordered_json keeps the keys as written, so the order is checked too. An untouched Notice gives
  // tone info and kind note, and the unset body has no key.
  EXPECT_EQ(nlohmann::ordered_json::parse(built("notice"))["view"].dump(),
            R"({"page":"notice","title":"Signed out elsewhere","tone":"info","kind":"note"})");
}

TEST_F(PageStateBuild, AgentsPageGroupsBySpaceWithOtherLast) {
  set_core([](ShellCore& c) {
    c.hello = hello("indigo");
    c.agents_window_hold = AgentsHoldRestart{"0.5.0"};
    c.agents_hold = AgentsHold{AgentsHoldRestart{"0.5.0"}};
    // a5 comes first but has no space and a context other than "local", so it lands in Other,
    // after B (a1, a2), A (a3) and This machine (a4). a2 stays in B although its context is
    // "local". a1 shows its ref "web-app" rather than its project "main".
    c.running_agents = {
        agent("a5", "Builder", "2026-12-14T05:29:30Z", std::nullopt, "org:team", std::nullopt, "feature/login"),
        agent("a1", "Planner", "2026-12-14T05:00:00Z", "B", std::nullopt, "main", "web-app"),
        agent("a2", "Reviewer", "2026-12-14T03:59:00Z", "B", "local", std::nullopt, std::nullopt),
        agent("a3", "Fixer", "2026-12-13T05:30:00Z", "A", std::nullopt, "api", std::nullopt),
        agent("a4", "Scout", "not a time", std::nullopt, "local", std::nullopt, std::nullopt),
    };
    // Keyed by agent id: a2 shows as stopping and a3 as failed, while agents without an entry show
    // as running.
    c.stopping_agents = {{"a2", AgentRowState::Stopping}, {"a3", AgentRowState::Failed}};
    c.agent_terminals = 2;
  });
  EXPECT_EQ(built("agents"), page_fixture("agents"));
}

TEST_F(PageStateBuild, FinishHoldShowsTheServiceVersionWhenKnown) {
  set_core([](ShellCore& c) {
    // The hold alone makes the agents page appear, even with no agents: spaces is then an empty
    // list and terminals 0, both still written.
    c.agents_window_hold = AgentsHoldFinish{"0.5.0", "0.4.9"};
    c.stopping_all = true;
    c.confirming_stop_all = true;
    c.agents_error = "Could not stop “Planner”.";
  });
  auto view = [&] { return nlohmann::ordered_json::parse(built("agents"))["view"].dump(); };
  EXPECT_EQ(view(), R"({"page":"agents","hold":"finish","version":"0.5.0","runningVersion":"0.4.9","spaces":[],)"
                    R"("terminals":0,"working":true,"confirmingAll":true,"error":"Could not stop “Planner”."})");
  // The service's own version wins over the one in the hold: 0.4.9 was shown while service_version
  // was unset, 0.4.8 once it is known.
  set_core([](ShellCore& c) { c.service_version = "0.4.8"; });
  EXPECT_EQ(nlohmann::json::parse(view())["runningVersion"], "0.4.8");

  // A restart hold never carries a running version, even with the service's version known.
  set_core([](ShellCore& c) { c.agents_window_hold = AgentsHoldRestart{"0.6.0"}; });
  EXPECT_FALSE(nlohmann::json::parse(view()).contains("runningVersion"));
}

TEST(GroupAgentsBySpace, OrderNamesAndRows) {
  using A = cli::RunningAgent;
  auto make = [](std::string id, std::optional<std::string> space, std::optional<std::string> context) {
    A a;
    a.id = id;
    a.label = "L" + id;
    a.started_at = "t";
    a.space = space;
    a.context = context;
    return a;
  };
  std::vector<A> agents = {
      make("1", std::nullopt, std::nullopt),   // Other
      make("2", "Other", std::nullopt),        // a space really named Other joins that group
      make("3", "B", "local"),                 // a named space wins over the context
      make("4", std::nullopt, "Local"),        // "local" exactly, else Other
      make("5", "A", std::nullopt),
      make("6", std::nullopt, "local"),
      make("7", "B", std::nullopt),
  };
  // Agent 7 takes its state from the map. The entry for "unknown" matches no agent and must add no
  // row.
  auto spaces = group_agents_by_space(agents, {{"7", AgentRowState::Failed}, {"unknown", AgentRowState::Stopping}});
  std::vector<std::string> names;
  std::vector<std::vector<std::string>> ids;
  for (const auto& s : spaces) {
    names.push_back(s.name);
    ids.emplace_back();
    for (const auto& r : s.agents) ids.back().push_back(r.id);
  }
  // Groups stand in the order their first agent appears: B at agent 3, A at 5, This machine at 6.
  // Other is seen first, at agent 1, yet goes last.
  EXPECT_EQ(names, (std::vector<std::string>{"B", "A", "This machine", "Other"}));
  // Within a group the rows keep the order of the input, so 7 follows 3 in B although A and This
  // machine began in between.
  EXPECT_EQ(ids, (std::vector<std::vector<std::string>>{{"3", "7"}, {"5"}, {"6"}, {"1", "2", "4"}}));
  EXPECT_EQ(spaces[0].agents[1].state, AgentRowState::Failed);
  EXPECT_EQ(spaces[0].agents[0].state, AgentRowState::Running);
  EXPECT_TRUE(group_agents_by_space({}, {}).empty());
}

TEST(GroupAgentsBySpace, ManySpacesKeepFirstAgentOrderWithOtherLast) {
  // 4,000 agents over 499 named spaces, interleaved so that the spaces first appear in the
  // order s0, s7, s14, … (mod 499); every 11th agent has no space (Other) and every 13th
  // runs on this machine.
  constexpr std::size_t kSpaces = 499, kAgents = 4000;
  std::vector<cli::RunningAgent> agents;
  std::map<std::string, std::vector<std::string>> expected_rows;
  std::vector<std::string> expected_names;
  std::vector<std::string> other, local;
  for (std::size_t i = 0; i < kAgents; ++i) {
    cli::RunningAgent a;
    a.id = std::to_string(i);
    a.label = "agent " + a.id;
    a.started_at = "t";
    // This test comes first, so an agent that fits both remainders counts as Other: 71 leaves 5 by
    // 11 and 6 by 13.
    if (i % 11 == 5) {
      other.push_back(a.id);
    } else if (i % 13 == 6) {
      a.context = "local";
      // The first local agent is 6, after s0, s7, s14, s21 and s28, so This machine stands sixth
      // among the names instead of at an end.
      if (local.empty()) expected_names.push_back("This machine");
      local.push_back(a.id);
    } else {
      // 7 and 499 share no factor, so 499 agents in a row would step through every space once;
      // agent 72 wraps round to s5. Each space comes up at least eight times and loses at most two
      // to the branches above, so none stays empty.
      const std::string space = "s" + std::to_string((i * 7) % kSpaces);
      a.space = space;
      auto& rows = expected_rows[space];
      if (rows.empty()) expected_names.push_back(space);
      rows.push_back(a.id);
    }
    agents.push_back(std::move(a));
  }
  // Added after the loop because Other goes last, though its first agent is number 5.
  expected_names.push_back("Other");
  expected_rows["This machine"] = local;
  expected_rows["Other"] = other;

  auto spaces = group_agents_by_space(agents, {});
  std::vector<std::string> names;
  for (const auto& s : spaces) {
    names.push_back(s.name);
    std::vector<std::string> ids;
    for (const auto& r : s.agents) ids.push_back(r.id);
    // A group name that was not expected gets an empty list from operator[], so it fails here
    // under its own name.
    EXPECT_EQ(ids, expected_rows[s.name]) << s.name;
  }
  // The 499 named spaces plus This machine and Other, 501 in all.
  EXPECT_EQ(names.size(), kSpaces + 2);
  EXPECT_EQ(names, expected_names);
}

TEST(GroupAgentsBySpace, AboutIsTheRefElseTheProject) {
  cli::RunningAgent a;
  a.id = "x";
  a.project = "web-app";
  a.ref = "main";
  // One agent makes one group with one row, so both [0] exist. The lambda returns `about` by
  // value, because the grouped result is gone when it returns.
  auto about = [](const cli::RunningAgent& agent) { return group_agents_by_space({agent}, {})[0].agents[0].about; };
  EXPECT_EQ(about(a), "main");
  a.ref.reset();
  EXPECT_EQ(about(a), "web-app");
  a.project.reset();
  EXPECT_EQ(about(a), std::nullopt);
}

}  // namespace
}  // namespace tessmerel
