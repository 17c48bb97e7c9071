// The dispatcher of the page commands: what each command does from each window, argument
// errors, the settings patch, and the commands that act at once.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "shell/pages/commands.h"
#include "shell/pages/page_push.h"
#include "shell/pages/page_state.h"
#include "shell/pages/page_state_fixture.h"
#include "settings/held_saves.h"

namespace tessmerel {
namespace {

using platform::Json;

// A page call as code makes it, from the web view of `label`: its arguments come without a text.
platform::InvokeContext code_call(const std::string& label, std::string command, Json args) {
  return platform::InvokeContext{label, label, std::move(command), std::move(args), std::string()};
}

// Kept apart from ok because ok starts out false: without answered, a call still waiting would
// look like a refused one.
struct Answer {
  bool answered = false;
  bool ok = false;
  Json value;
  std::string error;
};

// call() is send() plus the waiting: send() passes one command to the dispatcher and returns the
// shared Answer that the responder's callbacks fill in, and call() runs the main thread's queue
// until it is filled. Use send() when the point is that no answer has come yet.
class Commands : public testing::PageModelTest {
 protected:
  // Calls the dispatcher as the window layer does after its permission check; the answer is
  // read after every copy of the responder is gone (an unanswered call would then be rejected
  // with "Command … was not answered"), or, when a task of the command still holds one, once
  // it has answered.
  Answer call(const std::string& label, const std::string& command, Json args = Json::object()) {
    auto out = send(label, command, std::move(args));
    app.run_pending();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Running out of time is not reported here. The Answer goes back with answered and ok still
    // false, and the caller's own checks fail.
    while (!out->answered && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      app.run_pending();
    }
    return *out;
  }
  // The same without waiting for an answer that is still to come.
  std::shared_ptr<Answer> send(const std::string& label, const std::string& command, Json args = Json::object()) {
    // Shared, because a task of the command may answer after this method has returned.
    auto out = std::make_shared<Answer>();
    {
      // The inner block ends this copy of the responder before send() returns. After that only
      // copies kept by the command can still answer, and a command that kept none and gave no
      // answer is rejected instead of hanging.
      platform::Responder responder(
          command,
          [out](bool ok, Json v) {
            out->answered = true;
            out->ok = ok;
            // A refusal carries its message as a JSON string, so the text is taken out for plain
            // comparison.
            if (ok) out->value = std::move(v);
            else out->error = v.get<std::string>();
          },
          [](std::function<void()> fn) { fn(); },
          [out](std::string text) {
            out->answered = true;
            out->ok = true;
            out->value = Json(text);  // the text as it stands, key order kept
          });
      invoke_handler(state, code_call(label, command, std::move(args)), responder);
    }
    return out;
  }
  // The lock is the temporary returned by lock_shell_state. It lives to the end of the statement,
  // so fn runs wholly under it.
  void set_core(const std::function<void(ShellCore&)>& fn) { fn(*lock_shell_state(*state)); }
};

// What each command starts or does, called from `main` with good arguments.
TEST_F(Commands, EveryCommandFromMainIsAnsweredAndStartsItsOperation) {
  struct Case {
    const char* command;
    Json args;
    std::vector<std::string> started;
  };
  // An empty list means answered ok with nothing started. close_settings has no window to close
  // here and notice_action no held notice. update_cli has no operation of its own: it starts
  // retry_boot.
  const std::vector<Case> cases = {
      {"welcome_continue", {{"addToPath", true}}, {"welcome_continue:true"}},
      {"welcome_continue", {{"addToPath", false}}, {"welcome_continue:false"}},
      {"retry_boot", Json::object(), {"retry_boot"}},
      {"update_cli", Json::object(), {"retry_boot"}},
      {"update_app", Json::object(), {"update_app"}},
      {"repair", Json::object(), {"repair"}},
      {"restart_service", Json::object(), {"restart_service"}},
      {"show_logs", Json::object(), {"open_logs_folder"}},
      {"open_folder", Json::object(), {"open_folder"}},
      {"init_folder", Json::object(), {"init_folder"}},
      {"skip_open_folder", Json::object(), {"skip_open_folder"}},
      {"sign_in", Json::object(), {"sign_in"}},
      {"cancel_sign_in", Json::object(), {"cancel_sign_in"}},
      {"connect", {{"id", "local"}}, {"open_connection:local"}},
      {"retry_connection", Json::object(), {"reconnect_current"}},
      {"set_telemetry", {{"enabled", false}}, {"set_telemetry:false"}},
      {"close_settings", Json::object(), {}},
      {"check_for_updates", Json::object(), {"check_updates:user"}},
      {"download_update", Json::object(), {"run_update_check:download"}},
      {"restart_to_update", Json::object(), {"spawn_restart_to_update"}},
      {"notice_action", Json::object(), {}},
      {"dismiss_notice", Json::object(), {"dismiss_current_notice"}},
      {"close_agents", Json::object(), {"close_agents_window"}},
      // Window-checked commands from another window: arguments read, nothing done.
      {"fit_notice", {{"height", 120}}, {}},
      {"stop_agent", {{"id", "a1"}}, {}},
      {"stop_all_agents", Json::object(), {}},
      {"show_agent", {{"id", "a1"}}, {}},
  };
  for (const Case& c : cases) {
    // The arguments are in the trace because welcome_continue comes twice and differs only in
    // them.
    SCOPED_TRACE(std::string(c.command) + " " + c.args.dump());
    Answer a = call("main", c.command, c.args);
    EXPECT_TRUE(a.answered);
    EXPECT_TRUE(a.ok) << a.error;
    // None of these commands returns a value, so even a started operation is answered with null.
    EXPECT_TRUE(a.value.is_null());
    // take() also empties the record, so each row sees only what its own call started.
    EXPECT_EQ(started->take(), c.started);
  }
}

TEST_F(Commands, WindowCheckedCommandsActFromTheirOwnWindow) {
  struct Case {
    const char* window;
    const char* command;
    Json args;
    std::vector<std::string> started;
  };
  // A call from the wrong window is answered ok and ignored, not refused. Each command has one
  // window: fit_notice belongs to notice, the three agent commands to agents.
  const std::vector<Case> cases = {
      {"notice", "fit_notice", {{"height", 96.5}}, {"fit_notice_height:96"}},
      {"settings", "fit_notice", {{"height", 96}}, {}},
      {"agents", "fit_notice", {{"height", 96}}, {}},
      {"agents", "stop_agent", {{"id", "a1"}}, {"stop_one_agent:a1"}},
      {"notice", "stop_agent", {{"id", "a1"}}, {}},
      {"agents", "show_agent", {{"id", "a2"}}, {"show_agent_in_dock:a2"}},
      {"settings", "show_agent", {{"id", "a2"}}, {}},
      {"agents", "stop_all_agents", Json::object(), {"stop_all_agents"}},
      {"notice", "stop_all_agents", Json::object(), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.window) + " " + c.command);
    Answer a = call(c.window, c.command, c.args);
    EXPECT_TRUE(a.ok) << a.error;
    EXPECT_TRUE(a.value.is_null());
    EXPECT_EQ(started->take(), c.started);
  }
}

TEST_F(Commands, MissingOrMistypedArgumentsFailNamingCommandAndKeyAndDoNothing) {
  struct Case {
    const char* window;
    const char* command;
    Json args;
    const char* error;
  };
  // A missing key and a wrong type give different texts. null counts as a wrong type, not as
  // missing, and a misspelt key such as "ids" is reported as the missing "id". The fit_notice call
  // from main fails on "tall" although main would have been ignored with good arguments.
  const std::vector<Case> cases = {
      {"main", "welcome_continue", Json::object(),
       "invalid args `addToPath` for command `welcome_continue`: command welcome_continue missing required key addToPath"},
      {"main", "welcome_continue", {{"addToPath", "yes"}},
       "invalid args `addToPath` for command `welcome_continue`: invalid type: string \"yes\", expected a boolean"},
      {"main", "connect", {{"id", 5}}, "invalid args `id` for command `connect`: invalid type: integer `5`, expected a string"},
      {"main", "open_link", {{"link", nullptr}}, "invalid args `link` for command `open_link`: invalid type: null, expected a string"},
      {"settings", "set_telemetry", {{"enabled", 1}},
       "invalid args `enabled` for command `set_telemetry`: invalid type: integer `1`, expected a boolean"},
      {"settings", "update_settings", Json::object(),
       "invalid args `patch` for command `update_settings`: command update_settings missing required key patch"},
      // The window check comes after the arguments are read.
      {"main", "fit_notice", {{"height", "tall"}},
       "invalid args `height` for command `fit_notice`: invalid type: string \"tall\", expected f64"},
      {"notice", "fit_notice", Json::object(),
       "invalid args `height` for command `fit_notice`: command fit_notice missing required key height"},
      {"main", "stop_agent", {{"ids", "a1"}}, "invalid args `id` for command `stop_agent`: command stop_agent missing required key id"},
      {"agents", "show_agent", {{"id", Json::array()}}, "invalid args `id` for command `show_agent`: invalid type: sequence, expected a string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.window) + " " + c.command);
    Answer a = call(c.window, c.command, c.args);
    ASSERT_TRUE(a.answered);
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.error, c.error);
    EXPECT_TRUE(started->take().empty());
  }
  // open_link leaves its traces in the opener and the usage queue, not in started, so the check
  // inside the loop would not notice if its bad row had gone through.
  EXPECT_TRUE(opener->opened().empty());
  EXPECT_TRUE(usage_names().empty());
}

TEST_F(Commands, UnknownCommandsAndCallsBeforeTheStateExistAreRefused) {
  Answer a = call("main", "delete_everything");
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.error, "Command delete_everything not found");

  auto out = std::make_shared<Answer>();
  // The handler asks for the state at each call, so it can be set up before the state exists. A
  // null state must lead to a refusal, not to a dispatch.
  auto handler = make_invoke_handler([] { return StatePtr{}; });
  handler(app, code_call("main", "page_state", Json::object()),
          platform::Responder("page_state", [out](bool ok, Json v) {
            out->ok = ok;
            out->error = v.get<std::string>();
          }, {}));
  EXPECT_FALSE(out->ok);
  EXPECT_EQ(out->error, "the application is still starting");
}

TEST_F(Commands, PageStateAnswersTheCallingWindowsStateWithItsKeyOrder) {
  set_core([](ShellCore& c) { c.main_page = OpenFolderView{}; });
  Answer main = call("main", "page_state");
  ASSERT_TRUE(main.ok);
  // The answer came as text and is compared as text, so a changed key order fails here. Two JSON
  // objects would compare equal whatever their order.
  EXPECT_EQ(main.value, R"({"theme":null,"platform":"linux","appVersion":"0.4.2","view":{"page":"open-folder","state":"choose"}})");
  Answer settings = call("settings", "page_state");
  // Compared with a state built afresh for the settings label, to show that the answer goes by the
  // calling window and not by main's page.
  EXPECT_EQ(settings.value, serialize_page_state(build_page_state(*state, "settings")));
  Answer notice = call("notice", "page_state");
  // No notice is held, so the notice window gets the blank view and not main's open-folder page.
  EXPECT_EQ(notice.value, R"({"theme":null,"platform":"linux","appVersion":"0.4.2","view":{"page":"blank"}})");
}

TEST(SettingsPatchReader, AcceptsTheObjectAndArrayFormsAndRefusesBadPatches) {
  struct Case {
    const char* text;
    std::optional<SettingsPatch> patch;
    // Only a part of the message is looked for. It is not used in rows that expect a patch.
    const char* error_part;
  };
  // The array form goes by position: stopServiceOnQuit, uiOpen, autoDownloadUpdates,
  // osNotifications. So [true,"desktop",false,null] sets the first three and leaves the last
  // alone. It must have exactly four entries; 3 and 5 are refused. In both forms null means not
  // given. Unknown keys are skipped, whatever they hold, but a known key given twice is refused.
  const std::vector<Case> cases = {
      {R"({})", SettingsPatch{}, ""},
      {R"({"uiOpen":null})", SettingsPatch{}, ""},
      {R"({"somethingElse":[1,2],"stopServiceOnQuit":true})", SettingsPatch{true, {}, {}, {}}, ""},
      {R"({"uiOpen":"browser","osNotifications":false})", SettingsPatch{{}, UiOpen::Browser, {}, false}, ""},
      {R"([true,"desktop",false,null])", SettingsPatch{true, UiOpen::Desktop, false, {}}, ""},
      {R"([null,null,null,null])", SettingsPatch{}, ""},
      {R"({"uiOpen":"auto","uiOpen":"desktop"})", std::nullopt, "duplicate field `uiOpen`"},
      {R"({"uiOpen":"web"})", std::nullopt, "unknown variant `web`, expected one of `auto`, `desktop`, `browser`"},
      {R"({"uiOpen":1})", std::nullopt, "invalid type: integer `1`"},
      {R"({"autoDownloadUpdates":"yes"})", std::nullopt, "invalid type: string \"yes\", expected a boolean"},
      {R"([true,"auto",false])", std::nullopt, "invalid length 3"},
      {R"([true,"auto",false,true,true])", std::nullopt, "invalid length 5"},
      {R"("stopServiceOnQuit")", std::nullopt, "invalid type: string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = read_settings_patch(c.text);
    // Whether the row has a patch decides which outcome is expected, so an accepted bad patch
    // fails just as a refused good one does.
    if (c.patch) {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(*got, *c.patch);
    } else {
      ASSERT_FALSE(got);
      EXPECT_NE(got.error().find(c.error_part), std::string::npos) << got.error();
    }
  }
}

TEST_F(Commands, UpdateSettingsWritesSavesPushesAndStartsFollowUps) {
  // The window has to be open, as the pushes to it are counted below.
  open_shell_window("settings", "settings");
  Answer a = call("settings", "update_settings", {{"patch", {{"stopServiceOnQuit", true}}}});
  EXPECT_TRUE(a.ok) << a.error;
  EXPECT_TRUE(snapshot_settings(*state).stop_service_on_quit);
  // The file can be read straight away, because call() came back only with the answer, and the
  // answer follows the save.
  auto saved = read_settings_text([&] {
    std::ifstream in(dir / "settings.json");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }());
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_TRUE(saved->stop_service_on_quit);
  auto got = pushes("settings");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_NE(got[0].find(R"("stopServiceOnQuit":true)"), std::string::npos);
  // stopServiceOnQuit is only stored; no operation follows from it.
  EXPECT_TRUE(started->take().empty());

  // uiOpen given: handed to the tool; null: nothing changes, still saved and pushed.
  EXPECT_TRUE(call("settings", "update_settings", {{"patch", {{"uiOpen", "browser"}}}}).ok);
  EXPECT_EQ(started->take(), std::vector<std::string>{"hand_ui_preference_to_cli:browser"});
  EXPECT_EQ(snapshot_settings(*state).ui_open, UiOpen::Browser);
  EXPECT_TRUE(call("settings", "update_settings", {{"patch", {{"uiOpen", nullptr}}}}).ok);
  EXPECT_TRUE(started->take().empty());
  EXPECT_EQ(snapshot_settings(*state).ui_open, UiOpen::Browser);
  // pushes() keeps adding up: one from the first patch and one from each of the two uiOpen
  // patches. The null patch is pushed too, though it changed nothing.
  EXPECT_EQ(pushes("settings").size(), 3u);

  // A patch that cannot be read changes nothing and is not pushed.
  Answer bad = call("settings", "update_settings", {{"patch", {{"uiOpen", "web"}}}});
  EXPECT_FALSE(bad.ok);
  EXPECT_NE(bad.error.find("expected one of `auto`, `desktop`, `browser`"), std::string::npos) << bad.error;
  EXPECT_EQ(snapshot_settings(*state).ui_open, UiOpen::Browser);
  // Still 3: the patch is read in full before anything is changed, so a bad one gives no push.
  EXPECT_EQ(pushes("settings").size(), 3u);
}

// The save flushes the file to disk, which may take long: the main thread does not wait for
// it. The settings change and reach the page at once; the call is answered once the file is
// written.
TEST_F(Commands, UpdateSettingsDoesNotWaitForTheFileToBeWritten) {
  open_shell_window("settings", "settings");
  std::shared_ptr<Answer> answer;
  // Declared outside the block so that it outlives HeldSaves, also when the ASSERT leaves early:
  // the saves are let go first, and a call still running can then finish. answer is declared
  // before it and so lives longer still, as the running call writes to it.
  std::future<void> running;
  {
    // Keeps saves for this folder from finishing until the block ends. Everything checked inside
    // the block therefore happens before the file is written.
    testing::HeldSaves held(dir);
    const bool returned = testing::returns_within(
        [&] { answer = send("settings", "update_settings", {{"patch", {{"osNotifications", false}}}}); },
        std::chrono::seconds(5), running);
    // A command that saved on the calling thread would be stuck here until the hold ends, and so
    // miss the five seconds.
    ASSERT_TRUE(returned) << "the command waited for the settings file";
    EXPECT_FALSE(snapshot_settings(*state).os_notifications);
    // Runs what is queued for the main thread: the push is there, the answer must not be.
    app.run_pending();
    EXPECT_EQ(pushes("settings").size(), 1u);
    EXPECT_FALSE(answer->answered);
    EXPECT_FALSE(std::filesystem::exists(dir / "settings.json"));
  }
  // The hold is over, so the save can finish. The queue has to be run while waiting, as the answer
  // may need the main thread to reach the page.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!answer->answered && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    app.run_pending();
  }
  EXPECT_TRUE(answer->ok) << answer->error;
  // Read back from the disk, to show that an ok answer means a written file and not just a changed
  // setting.
  EXPECT_FALSE(load_settings(dir / "settings.json").settings.os_notifications);
}

TEST_F(Commands, AutomaticDownloadStartsOnlyWhenTurnedOnWhileAnUpdateIsAvailable) {
  struct Case {
    AppUpdateStatus status;
    bool value;
    bool starts;
  };
  // Both conditions are needed. Available with false starts nothing, and neither does true while
  // up to date or with the update already at Ready.
  const Case cases[] = {
      {{AppUpdateStatus::Available{"0.5.0"}}, true, true},
      {{AppUpdateStatus::Available{"0.5.0"}}, false, false},
      {{AppUpdateStatus::UpToDate{}}, true, false},
      {{AppUpdateStatus::Ready{"0.5.0"}}, true, false},
  };
  for (const Case& c : cases) {
    set_core([&](ShellCore& core) { core.update_status = c.status; });
    EXPECT_TRUE(call("settings", "update_settings", {{"patch", {{"autoDownloadUpdates", c.value}}}}).ok);
    EXPECT_EQ(started->take(), c.starts ? std::vector<std::string>{"auto_download_task"} : std::vector<std::string>{});
    // The setting is stored in every row, whether or not a download follows.
    EXPECT_EQ(snapshot_settings(*state).auto_download_updates, c.value);
  }
}

TEST_F(Commands, UpdateSettingsWhoseSaveFailsKeepsTheChangeButReportsTheError) {
  // The settings file's folder is a plain file: every save fails.
  std::filesystem::path blocker = dir / "blocked";
  // The temporary stream is closed at the end of this statement, so the plain file is in place
  // before a state is built on a path beneath it.
  std::ofstream(blocker) << "x";
  ShellStateInit init;
  init.settings_path = blocker / "settings.json";
  // The same recorder as before, so started keeps working with the new state.
  init.services = testing::recording_services(started);
  state = std::make_shared<ShellState>(app, std::move(init));
  open_shell_window("settings", "settings");

  Answer a = call("settings", "update_settings", {{"patch", {{"osNotifications", false}}}});
  EXPECT_FALSE(a.ok);
  // rfind with position 0 tests for a prefix. What follows comes from the system and can differ
  // from one machine to another.
  EXPECT_EQ(a.error.rfind("Couldn’t save the settings: ", 0), 0u) << a.error;
  // A failed save does not undo the change: the new value stays in memory and was pushed to the
  // page, and only the answer tells of the failure.
  EXPECT_FALSE(snapshot_settings(*state).os_notifications);
  ASSERT_EQ(pushes("settings").size(), 1u);
  EXPECT_NE(pushes("settings")[0].find(R"("osNotifications":false)"), std::string::npos);
}

TEST_F(Commands, OpenLinkOpensTheProductSitesPagesAndRefusesOthers) {
  EXPECT_TRUE(call("settings", "open_link", {{"link", "telemetry"}}).ok);
  EXPECT_TRUE(call("main", "open_link", {{"link", "download"}}).ok);
  // Links go by fixed names, not by address, and "docs" is not one of them, even though the
  // telemetry page lies under /docs.
  Answer docs = call("settings", "open_link", {{"link", "docs"}});
  EXPECT_FALSE(docs.ok);
  EXPECT_EQ(docs.error, "unknown link docs");
  EXPECT_EQ(opener->opened(),
            (std::vector<std::string>{"https://tessmerel.dev/docs/telemetry", "https://tessmerel.dev/download"}));
  // The usage name is not the name the page sent: "telemetry" is recorded as "docs", "download" as
  // itself. The refused link leaves no record.
  EXPECT_EQ(usage_names(), (std::vector<std::string>{R"(link.opened {"link":"docs"})", R"(link.opened {"link":"download"})"}));
}

TEST_F(Commands, SignInRecordsTheCallToActionFirst) {
  EXPECT_TRUE(call("main", "sign_in").ok);
  // The page sends no arguments, so the placement status_retry comes from the command itself.
  EXPECT_EQ(usage_names(),
            std::vector<std::string>{R"(cta.clicked {"cta":"sign_in","placement":"status_retry"})"});
  EXPECT_EQ(started->take(), std::vector<std::string>{"sign_in"});
}

TEST_F(Commands, NoticeActionPerformsTheHeldNoticesAction) {
  struct Case {
    const char* name;
    std::optional<NoticeAction> action;
    std::vector<std::string> started;
    std::vector<std::string> opened;
    std::vector<std::string> usage;
  };
  // What an action that ends the notice starts first, in this order. Its own operation comes after
  // these two, so a notice raised by that operation is not wiped by the clearing.
  const std::string cleared[] = {"clear_notice", "show_pending_updated_notice"};
  auto after_clear = [&](std::vector<std::string> more) {
    std::vector<std::string> all(std::begin(cleared), std::end(cleared));
    all.insert(all.end(), more.begin(), more.end());
    return all;
  };
  // Reviewing the agents is the one action that leaves the notice up, so its row lacks the
  // clearing. A refused address still clears the notice but opens and records nothing. The
  // changelog is recognised with its "#0.5.0" at the end.
  const std::vector<Case> cases = {
      {"link-less notice", std::nullopt, {}, {}, {}},
      {"review agents", NoticeAction{NoticeReviewAgents{}}, {"open_agents_window"}, {}, {}},
      {"restart", NoticeAction{NoticeRestartToUpdate{}}, after_clear({"spawn_restart_to_update"}), {}, {}},
      {"download", NoticeAction{NoticeDownload{}}, after_clear({"notice_download_task"}), {}, {}},
      {"check again", NoticeAction{NoticeCheckAgain{}}, after_clear({"notice_update_task"}), {}, {}},
      {"download page", NoticeAction{NoticeOpenUrl{"https://tessmerel.dev/download"}}, after_clear({}),
       {"https://tessmerel.dev/download"}, {R"(link.opened {"link":"download"})"}},
      {"release notes", NoticeAction{NoticeOpenUrl{"https://tessmerel.dev/changelog#0.5.0"}}, after_clear({}),
       {"https://tessmerel.dev/changelog#0.5.0"}, {R"(link.opened {"link":"changelog"})"}},
      // Addresses from a feed or the tool never reach the opener unless they are http(s).
      {"file address", NoticeAction{NoticeOpenUrl{"file:///etc/passwd"}}, after_clear({}), {}, {}},
      {"script address", NoticeAction{NoticeOpenUrl{"javascript:alert(1)"}}, after_clear({}), {}, {}},
      {"mail address", NoticeAction{NoticeOpenUrl{"mailto:a@b.test"}}, after_clear({}), {}, {}},
      {"own scheme", NoticeAction{NoticeOpenUrl{"tessmerel://connect?id=x"}}, after_clear({}), {}, {}},
  };
  std::size_t opened_before = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Put into the state directly, not through show_notice, so the rules about which notice wins
    // do not apply and each row has exactly its own notice.
    set_core([&](ShellCore& core) {
      Notice n;
      n.title = "Update";
      if (c.action) n.link = NoticeLink{"Go", *c.action};
      core.current_notice = n;
    });
    // The usage queue is not emptied by reading it, so the records of the row before are dropped
    // here.
    usage->with_state([](UsageRecorder::Inner& in) { in.queue.clear(); });
    Answer a = call("notice", "notice_action");
    EXPECT_TRUE(a.ok);
    EXPECT_TRUE(a.value.is_null());
    EXPECT_EQ(started->take(), c.started);
    // The opener keeps all it was given. Only the entries past the earlier count belong to this
    // row.
    std::vector<std::string> opened(opener->opened().begin() + opened_before, opener->opened().end());
    opened_before = opener->opened().size();
    EXPECT_EQ(opened, c.opened);
    EXPECT_EQ(usage_names(), c.usage);
  }
}

TEST(WebAddressCheck, OnlyHttpAndHttpsWithAHost) {
  const std::pair<const char*, bool> cases[] = {
      {"https://tessmerel.dev/download", true},
      {"HTTP://Example.test/a?b=c", true},
      {"http://127.0.0.1:4100/", true},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"mailto:someone@example.test", false},
      {"tessmerel-app://shell/index.html", false},
      {"https:///nohost", false},
      {"https://exa mple.test/", false},
      {"/relative/path", false},
      {"", false},
  };
  for (auto [url, ok] : cases) EXPECT_EQ(static_cast<bool>(check_web_address(url)), ok) << url;
}

TEST_F(Commands, SetTelemetryAnswersOnlyWhenTheSwitchCallsBack) {
  std::function<void(std::optional<std::string>)> pending;
  // Stores the callback without calling it, so the test decides when the switch is done and with
  // what result.
  state->services.set_telemetry = [&](StatePtr, bool, std::function<void(std::optional<std::string>)> done) {
    pending = std::move(done);
  };
  auto out = std::make_shared<Answer>();
  platform::Responder responder("set_telemetry", [out](bool ok, Json v) {
    out->answered = true;
    out->ok = ok;
    if (!ok) out->error = v.get<std::string>();
  }, {});
  invoke_handler(state, code_call("settings", "set_telemetry", {{"enabled", true}}), responder);
  // responder is still in scope here, so the call cannot have been rejected for want of a copy. It
  // is simply waiting.
  EXPECT_FALSE(out->answered);
  ASSERT_TRUE(pending);
  // A text means failure and reaches the page unchanged; an empty optional, used further down,
  // means success.
  pending(std::string("`tessmerel telemetry enable` failed (exit 1)."));
  EXPECT_TRUE(out->answered);
  EXPECT_FALSE(out->ok);
  EXPECT_EQ(out->error, "`tessmerel telemetry enable` failed (exit 1).");

  // Emptied so that the check after the second call proves a new callback was stored, and not the
  // one left from the first.
  pending = nullptr;
  Answer later;
  auto second = std::make_shared<Answer>();
  invoke_handler(state, code_call("settings", "set_telemetry", {{"enabled", false}}),
                 platform::Responder("set_telemetry", [second](bool ok, Json) {
                   second->answered = true;
                   second->ok = ok;
                 }, {}));
  ASSERT_TRUE(pending);
  // The responder of this call was a temporary and is gone by now. The answer can arrive only
  // through the copy that the command kept with its callback.
  pending(std::nullopt);
  EXPECT_TRUE(second->answered);
  EXPECT_TRUE(second->ok);
}

TEST_F(Commands, ShowLogsAnswersTheFolderError) {
  // Replaces the recording service with one that fails. Its text must reach the page as it is,
  // with nothing put before it.
  state->services.open_logs_folder = [](StatePtr) -> Result<bool, std::string> {
    return Err{std::string("Couldn’t open the logs folder: no such folder")};
  };
  Answer a = call("settings", "show_logs");
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.error, "Couldn’t open the logs folder: no such folder");
}

TEST_F(Commands, CloseSettingsClosesTheSettingsWindowWhenOpen) {
  EXPECT_TRUE(call("settings", "close_settings").ok);  // not open: nothing to do
  open_shell_window("settings", "settings");
  // Main is opened too, to show that only the settings window is closed.
  open_shell_window("main");
  EXPECT_TRUE(call("settings", "close_settings").ok);
  EXPECT_FALSE(app.has_window("settings"));
  EXPECT_TRUE(app.has_window("main"));
}

TEST_F(Commands, CallsThroughTheWindowLayerReachTheDispatcher) {
  // The state is looked up through this at each call, not copied when the handler is made.
  app.set_command_handler(make_invoke_handler([this] { return state; }));
  open_shell_window("main", "open-folder");
  auto out = app.page_call("main", "page_state");
  ASSERT_TRUE(out.ok) << out.error;
  // The view comes from the state's main page, which is blank, and not from the "open-folder"
  // given when the window was opened.
  EXPECT_EQ(out.value["view"]["page"], "blank");
  auto refused = app.page_call("main", "open_link", {{"link", "docs"}});
  EXPECT_FALSE(refused.ok);
  // A refusal has to come through the window layer with its text unchanged, the same as from the
  // dispatcher called directly.
  EXPECT_EQ(refused.error, "unknown link docs");
}

// A page's own text reaches the patch reader: a key given twice is refused by name (the
// generic JSON layer would keep the last copy), whichever window layer carried it.
TEST_F(Commands, PatchWithARepeatedKeyIsRefusedThroughTheWindowLayer) {
  app.set_command_handler(make_invoke_handler([this] { return state; }));
  open_shell_window("settings", "settings");
  // A raw message has to bring the window's own token, which page_call did not ask of its caller.
  const std::string token = *app.bridge().token_of("settings");
  // The message is put together as text on purpose. Built as a Json value, the repeated key would
  // be gone before it was sent.
  auto post = [&](const std::string& args) {
    return app.post_message("settings",
                            R"({"cmd":"update_settings","args":)" + args + R"(,"token":")" + token + R"("})");
  };
  auto twice = post(R"({"patch":{"uiOpen":"browser","uiOpen":"desktop"}})");
  EXPECT_FALSE(twice.ok);
  // The message goes on with the column, which depends on the text around the patch, so only the
  // beginning is compared.
  EXPECT_TRUE(twice.error.starts_with("duplicate field `uiOpen` at line 1 column")) << twice.error;
  // The repeat is now one level up, in the arguments themselves. It has to be refused there as
  // well, before either patch is applied.
  auto patch_twice = post(R"({"patch":{"osNotifications":false},"patch":{"osNotifications":true}})");
  EXPECT_FALSE(patch_twice.ok);
  EXPECT_TRUE(patch_twice.error.starts_with("duplicate field `patch`")) << patch_twice.error;
  // Both settings still have their starting values, so neither the first copy nor the last was
  // used.
  EXPECT_EQ(snapshot_settings(*state).ui_open, UiOpen::Auto);
  EXPECT_TRUE(snapshot_settings(*state).os_notifications);
  EXPECT_TRUE(pushes("settings").empty());

  // The same text without the repeat is read as usual (and answered once the file is written,
  // which may come after the window layer's call has returned).
  auto once = post(R"({ "patch" : { "uiOpen" : "desktop" } })");
  // Fails only on a refusal. An answer that is not there yet is fine, as the save may still be
  // running.
  EXPECT_FALSE(once.answered && !once.ok) << once.error;
  EXPECT_EQ(snapshot_settings(*state).ui_open, UiOpen::Desktop);
  // The setting changes in memory at once, but the file follows later, so the queue of saves must
  // be empty before the file is read.
  ASSERT_TRUE(state->current_settings.wait_for_queued_saves(std::chrono::seconds(20)));
  EXPECT_EQ(load_settings(dir / "settings.json").settings.ui_open, UiOpen::Desktop);
  // The command's task answers the page after the save, on a worker, through the window layer.
  EXPECT_TRUE(app.wait_for_answers(std::chrono::seconds(20))) << "the command was never answered";
}

}  // namespace
}  // namespace tessmerel
