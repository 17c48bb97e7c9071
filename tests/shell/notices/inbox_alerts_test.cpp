// Inbox alerts: the texts of the six kinds, who is looking, the setting, and the listener's
// restarts with their growing pauses.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "notice_fixture.h"
#include "shell/notices/inbox_alerts.h"

namespace tessmerel::testing {
namespace {

using nlohmann::json;

// Wraps the row in a whole "notification.created" event and sends it through the event reader as
// text, so the text tests see rows as the listener's stream would deliver them. std::get throws if
// the event is read as another kind.
cli::InboxRow row_of(const json& j) {
  auto event = cli::read_notification_event(
      json{{"type", "notification.created"}, {"projectId", "p"}, {"unread", 1}, {"notification", j}}.dump());
  EXPECT_TRUE(event) << (event ? "" : event.error());
  return std::get<cli::NotificationCreated>(event->event).notification;
}

// Builds the row as JSON so that a case can also give wrong types or leave fields out. The id is
// "r1" unless a test replaces it, and the log check of the alert test relies on that.
json row(const std::string& kind, json actor = json::object(), json detail = json::object(),
         json label = json{{"title", "Login page"}}) {
  return json{{"id", "r1"}, {"kind", kind}, {"label", label}, {"actor", actor}, {"detail", detail}};
}

TEST(InboxAlertTexts, AgentNamesFromTheHarness) {
  struct Case {
    std::optional<std::string> harness;
    const char* name;
  };
  // Known harnesses are matched without regard to case and surrounding blanks, and a command-line
  // suffix still finds the name. Only a missing or empty harness gives "The agent": an unknown one
  // such as " My Bot " keeps its blanks, and so does one made of blanks alone.
  const Case cases[] = {
      {std::nullopt, "The agent"},          {"", "The agent"},         {" CLAUDE-CODE ", "Claude"},
      {"CURSOR", "Cursor"},                 {"codex-cli", "Codex"},    {"aider", "Aider"},
      {"gemini", "Gemini"},                 {"copilot", "Copilot"},    {"DeepSeek-CLI", "DeepSeek"},
      {"cursor-agent", "Cursor"},           {"  ", "  "},              {" My Bot ", " My Bot "},
      {"\u00A0claude\u2003", "Claude"},  // Unicode blanks are trimmed too
  };
  for (const Case& c : cases) EXPECT_EQ(agent_display_name(c.harness), c.name) << c.harness.value_or("(none)");
}

TEST(InboxAlertTexts, TitlesAndBodiesOfTheSixKinds) {
  const json claude = {{"harness", "claude"}};
  struct Case {
    json row;
    const char* title;
    const char* body;
  };
  // A count is named only when it is a whole number of zero or more: 2.5, -1, the string "2" and
  // no count at all fall back to "asked you questions". The actor's name wins over "by" even when
  // it is empty, which then gives "A teammate". "handedOff" must be the boolean true, and an empty
  // "ref" is still joined to the title, hence " · Login page".
  const Case cases[] = {
      {row("plan.ready", claude), "Claude finished the plan", "Login page"},
      {row("interview.round", claude, {{"questions", 1}}), "Claude asked 1 question", "Login page"},
      {row("interview.round", claude, {{"questions", 0}}), "Claude asked 0 questions", "Login page"},
      {row("interview.round", claude, {{"questions", 3}}), "Claude asked 3 questions", "Login page"},
      {row("interview.round", claude, {{"questions", 2.5}}), "Claude asked you questions", "Login page"},
      {row("interview.round", claude, {{"questions", -1}}), "Claude asked you questions", "Login page"},
      {row("interview.round", claude, {{"questions", "2"}}), "Claude asked you questions", "Login page"},
      {row("interview.round", claude), "Claude asked you questions", "Login page"},
      {row("interview.agreement"), "The agent proposed the agreement", "Login page"},
      {row("build.check-in", claude, {{"checkInKind", "question"}}), "Claude needs your call", "Login page"},
      {row("build.check-in", claude, {{"checkInKind", "QUESTION"}}), "Claude checked in", "Login page"},
      {row("session.assigned", {{"name", "Grace"}}), "Grace assigned you", "Login page"},
      {row("session.assigned", json::object(), {{"by", "Linus"}}), "Linus assigned you", "Login page"},
      {row("session.assigned", {{"name", ""}}, {{"by", "Linus"}}), "A teammate assigned you", "Login page"},
      {row("session.assigned", {{"name", "Grace"}}, {{"handedOff", true}}), "Grace handed it off to you",
       "Login page"},
      {row("session.assigned", {{"name", "Grace"}}, {{"handedOff", "true"}}), "Grace assigned you", "Login page"},
      {row("session.mentioned", {{"harness", "codex"}}), "A teammate mentioned you", "Login page"},
      {row("plan.ready", claude, json::object(), {{"ref", "TM-12"}, {"title", "Login page"}}),
       "Claude finished the plan", "TM-12 · Login page"},
      {row("plan.ready", claude, json::object(), {{"ref", ""}, {"title", "Login page"}}), "Claude finished the plan",
       " · Login page"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.row.dump());
    EXPECT_EQ(inbox_alert_texts(row_of(c.row)), (InboxAlertTexts{c.title, c.body}));
  }
  // Kinds are compared exactly, so another spelling of a known kind raises no alert.
  EXPECT_TRUE(is_alerting_kind("session.mentioned"));
  EXPECT_FALSE(is_alerting_kind("session.closed"));
  EXPECT_FALSE(is_alerting_kind("Plan.Ready"));
}

TEST(InboxRetryDelay, GrowsForShortRunsAndStartsAgainAfterALongOne) {
  using std::chrono::seconds;
  // Passed by reference: each call both reads and updates the count, so the order of the calls
  // below matters.
  std::uint32_t short_runs = 0;
  std::vector<long> waits;
  for (int i = 0; i < 6; ++i) waits.push_back(inbox_retry_delay(seconds(1), short_runs).count());
  // The pause doubles from 10 s; the fourth would be 80 s and is held at 60 s.
  EXPECT_EQ(waits, (std::vector<long>{10, 20, 40, 60, 60, 60}));
  // A run of exactly 60 s already counts as long: it waits 5 s and clears the count. That is why
  // the 59 s run after it waits 10 s again and not 60 s.
  EXPECT_EQ(inbox_retry_delay(seconds(60), short_runs).count(), 5);
  EXPECT_EQ(short_runs, 0u);
  EXPECT_EQ(inbox_retry_delay(seconds(59), short_runs).count(), 10);
  short_runs = 0xFFFFFFFFu;  // the count wraps: a wrapped count waits 5 s
  EXPECT_EQ(inbox_retry_delay(seconds(1), short_runs).count(), 5);
}

class InboxAlerts : public StandinNoticeTest {
 protected:
  // The base fixture opens "main" focused, which would hold back every alert.
  InboxAlerts() { away(); }
  // The listener never gets joined: its coroutine keeps the state alive, and the fixture's
  // destructor waits until it sleeps on the manual clock before that clock goes.
  void start() { boost::asio::co_spawn(runtime::global().executor(), run_inbox_alerts(state), boost::asio::detached); }
  // Waits until the listener sleeps between attempts.
  bool resting() { return pump_until([&] { return clock.sleepers() == 1; }); }
  LogCapture inbox_log{log::target("tessmerel_desktop_lib::shell::inbox_alerts")};
};

TEST_F(InboxAlerts, AlertsOnlyWhileTheUserLooksElsewhereAndAlertsAreOn) {
  // Of the five lines only the first and the last may alert: the others are a kind without alerts,
  // another event type and text that is no event. The last one also shows that the unreadable line
  // before it does not end the stream. The same lines are played again on each later attempt.
  scenario({{"desktop notifications",
             {{"lines",
               {json{{"type", "notification.created"}, {"projectId", "p"}, {"unread", 2},
                     {"notification", row("plan.ready", {{"harness", "claude"}})}},
                json{{"type", "notification.created"}, {"projectId", "p"}, {"unread", 3},
                     {"notification", row("session.closed")}},
                json{{"type", "project.renamed"}, {"projectId", "p"}},
                "not an event",
                json{{"type", "notification.created"}, {"projectId", "p"}, {"unread", 4},
                     {"notification", row("session.mentioned", {{"name", "Grace"}})}}}}}}});
  start();
  ASSERT_TRUE(resting());
  auto posted_now = posted->posted();
  ASSERT_EQ(posted_now.size(), 2u);
  EXPECT_EQ(posted_now[0].title, "Claude finished the plan");
  EXPECT_EQ(posted_now[0].body, "Login page");
  EXPECT_EQ(posted_now[1].title, "Grace mentioned you");
  const auto logged = inbox_log.lines();
  EXPECT_NE(std::find(logged.begin(), logged.end(), "info system notification for inbox row r1"), logged.end());

  // In front: nothing. Alerts off: nothing.
  app.window("main")->focused = true;
  // The manual clock stands still while an attempt runs, so each counts as a short run. The pauses
  // to step over in this test are therefore 10, 20 and 40 s.
  clock.advance(std::chrono::seconds(10));
  ASSERT_TRUE(pump_until([&] { return calls_of("desktop notifications") == 2; }));
  ASSERT_TRUE(resting());
  // The window loses focus again, so that in the third attempt the setting alone holds the alerts
  // back.
  app.window("main")->focused = false;
  (void)edit_settings(*state, [](Settings& s) { s.os_notifications = false; });
  clock.advance(std::chrono::seconds(20));
  ASSERT_TRUE(pump_until([&] { return calls_of("desktop notifications") == 3; }));
  ASSERT_TRUE(resting());
  EXPECT_EQ(posted->posted().size(), 2u);

  // A failing service: warned, and the stream goes on.
  (void)edit_settings(*state, [](Settings& s) { s.os_notifications = true; });
  posted->fail_with("No notification server is running on the session bus.");
  clock.advance(std::chrono::seconds(40));
  ASSERT_TRUE(pump_until([&] { return calls_of("desktop notifications") == 4; }));
  ASSERT_TRUE(resting());
  int warned = 0;
  for (const auto& l : inbox_log.lines())
    warned += l == "warning could not post a system notification: No notification server is running on the session bus.";
  // One warning for each of the two alerting rows: the first failure did not keep the second from
  // being tried.
  EXPECT_EQ(warned, 2);
}

TEST_F(InboxAlerts, ARowIdIsLoggedAsOneShortLine) {
  // The id is the stream's: one with line breaks could forge log lines, and one longer than the
  // log file would empty it.
  json hostile = row("plan.ready");
  hostile["id"] = "r9\n[2026-12-15][00:00:00][tessmerel_desktop_lib::shell][INFO] forged" + std::string(50000, 'x');
  scenario({{"desktop notifications",
             {{"lines", {json{{"type", "notification.created"}, {"projectId", "p"}, {"unread", 1},
                              {"notification", hostile}}}}}}});
  start();
  ASSERT_TRUE(resting());
  ASSERT_EQ(posted->posted().size(), 1u);
  const auto logged = inbox_log.lines();
  const auto line = std::find_if(logged.begin(), logged.end(), [](const std::string& l) {
    // Found by its fixed beginning, since the id after it is expected to be cut and escaped.
    return l.rfind("info system notification for inbox row ", 0) == 0;
  });
  ASSERT_NE(line, logged.end());
  EXPECT_EQ(line->find('\n'), std::string::npos) << *line;
  EXPECT_LT(line->size(), 200u);
  // The line break of the id shows up as a backslash and an "n", so the forged text stays inside
  // the one line.
  EXPECT_EQ(line->rfind("info system notification for inbox row r9\\n[2026-12-15]", 0), 0u) << *line;
}

TEST_F(InboxAlerts, ShortRunsWaitLongerEachTimeALongRunStartsAgainSoon) {
  // One entry for each attempt, in order: an empty object ends at once, and the sixth stays open
  // for two real seconds.
  scenario({{"desktop notifications", json::array({json::object(), json::object(), json::object(), json::object(),
                                                   json::object(), {{"hang", 2}}, json::object()})}});
  start();
  using std::chrono::seconds;
  const long expected[] = {10, 20, 40, 60, 60};
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(resting());
    ASSERT_EQ(calls_of("desktop notifications"), i + 1);
    // Stops one second short of the pause to show that no attempt starts early; the last second
    // then starts it. With i = 2, 39 s leave three calls and the 40th brings the fourth.
    clock.advance(seconds(expected[i] - 1));
    settle();
    EXPECT_EQ(calls_of("desktop notifications"), i + 1);
    clock.advance(seconds(1));
    ASSERT_TRUE(pump_until([&] { return calls_of("desktop notifications") == i + 2; }));
  }
  // The sixth attempt runs (2 s of real time) while a minute passes on the application's clock.
  clock.advance(seconds(60));
  ASSERT_TRUE(resting());
  // The sixth run lasted 60 s on the manual clock, so its pause is 5 s. The count was cleared as
  // well: the short seventh run is followed by 10 s, not 60 s.
  clock.advance(seconds(5));
  ASSERT_TRUE(pump_until([&] { return calls_of("desktop notifications") == 7; }));
  ASSERT_TRUE(resting());
  clock.advance(seconds(10));
  ASSERT_TRUE(pump_until([&] { return calls_of("desktop notifications") == 8; }));
  // Ended attempts log nothing: the tool closed its output and exited.
  for (const auto& l : inbox_log.lines()) EXPECT_EQ(l.find("listener stopped"), std::string::npos) << l;
}

TEST_F(InboxAlerts, NoToolYetWaitsTheSameWithoutALineAndABrokenToolIsLogged) {
  *state->cli_handle.write() = std::nullopt;
  start();
  ASSERT_TRUE(resting());
  clock.advance(std::chrono::seconds(9));
  settle();
  EXPECT_EQ(clock.sleepers(), 1u);
  *state->cli_handle.write() = cli::CliHandle{dir / "missing-tool", {}, std::nullopt, std::nullopt};
  clock.advance(std::chrono::seconds(1));
  // The reason in brackets comes from the failed start, so only the text before it is compared.
  ASSERT_TRUE(pump_until([&] {
    for (const auto& l : inbox_log.lines())
      if (l.rfind("info inbox alerts: the listener stopped (", 0) == 0) return true;
    return false;
  }));
  // The missing program cannot write to the call log, so the failed start leaves no call.
  EXPECT_EQ(calls_of("desktop notifications"), 0u);
  ASSERT_TRUE(resting());
  // The attempt without a tool counted as a short run too, so the pause after the failed start has
  // grown from 10 to 20 s, and 19 s do not end it.
  clock.advance(std::chrono::seconds(19));
  settle();
  EXPECT_EQ(clock.sleepers(), 1u) << "the third wait is 20 s";
}

}  // namespace
}  // namespace tessmerel::testing
