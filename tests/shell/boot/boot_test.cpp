// The boot against the stand-in tool: every branch and the page it ends on.
#include "shell/boot/boot_fixture.h"

#include "json/text.h"

namespace tessmerel::testing {
namespace {

using nlohmann::json;

// The window pointer is used without a check, so callers need a live `main` window; the URL comes
// back as a copy and does not follow later navigation.
std::string main_url(platform::headless::HeadlessApp& app) { return app.window("main")->url; }

// Follows one successful boot from the stored organisation to the loaded workbench, then calls the
// boot again on the same state. Later checks build on earlier ones: the detached registration is
// waited for before the tool's calls are counted.
TEST_F(BootTest, DevelopmentToolBootsToThisMachineAtTheLastOrganisation) {
  use_dev_tool();
  Settings s = settled();
  s.last_context = "acme";
  make_state(s);
  drive(run_boot_task(state));

  EXPECT_EQ(phase(), ShellPhase::Ready);
  // Copies the fields in one go under the lock and gives it up on return. The values therefore
  // belong to one moment, and the calls further down that read the state do not run with the lock
  // held.
  auto core_copy = [&] {
    auto core = lock_shell_state(*state);
    return std::make_tuple(core->local_service, core->pending_local_url, core->main_space, core->hello.has_value(),
                           core->service_version);
  };
  auto [service, pending, space, has_hello, service_version] = core_copy();
  ASSERT_TRUE(service);
  EXPECT_TRUE(service->starts_with("http://127.0.0.1:")) << *service;
  EXPECT_EQ(service_version, "1.4.0");
  EXPECT_TRUE(has_hello);
  // `main` was on our own page: it loads the workbench's local entry and keeps the path pending.
  EXPECT_EQ(pending, "/o/acme");
  EXPECT_EQ(space, MainSpace::LocalWorkbench);
  EXPECT_EQ(main_url(app), *service + "?workbench=local");

  auto handle = get_cli_handle(*state);
  ASSERT_TRUE(handle);
  EXPECT_EQ(handle->program, standin_path());
  ASSERT_TRUE(state->nav_state.read()->local_origin);
  // An origin carries no trailing slash while the stored service address does; without the added
  // "/" the two would differ even for the same port.
  EXPECT_EQ(state->nav_state.read()->local_origin->origin() + "/", *service);
  ASSERT_TRUE(state->nav_state.read()->hosted_origin);
  EXPECT_EQ(state->nav_state.read()->hosted_origin->origin(), "https://app.tessmerel.test");

  // Registration runs detached, with the application's path, version and protocol.
  ASSERT_TRUE(wait_for_call("desktop register"));
  // The expectation inside the loop checks nothing when no line matches, so the flag proves that a
  // registration line was compared.
  bool seen = false;
  for (auto& l : call_lines())
    if (l.rfind("desktop register", 0) == 0) {
      EXPECT_EQ(l, "desktop register --app-path /opt/Tessmerel Desktop.AppImage --app-version 0.4.2 --protocol 1 --json");
      seen = true;
    }
  EXPECT_TRUE(seen);

  // Background work once, in order, then the updated notice (service and tool agree).
  auto got = started->take();
  // Entries with a colon, such as the `link:` ones, are left out, but anything starting with
  // `agents` is kept. The expected list has no such entry, so an agents start during this boot
  // would fail the comparison.
  std::vector<std::string> boot_started;
  for (auto& e : got)
    if (e.find(':') == std::string::npos || e.rfind("agents", 0) == 0) boot_started.push_back(e);
  EXPECT_EQ(boot_started, (std::vector<std::string>{"watchdog", "update schedule", "inbox alerts", "command menu",
                                                    "connection menu", "switch to this machine", "announce updated"}));
  // Comparing the whole list also proves that the launch is recorded once. The trigger is `user`
  // because no link was queued; the failing boot further down queues one and gets `deep_link`.
  EXPECT_EQ(usage_lines(), (std::vector<std::string>{R"(app.launched {"first_run":false,"trigger":"user"})"}));

  // Ready once per process: another boot call changes nothing and asks the tool nothing.
  const auto before = calls().size();
  // The registration was waited for above, so a late detached call cannot raise the count between
  // the two readings. The earlier `take()` emptied the list of started work, so anything found now
  // would come from this second boot.
  drive_boot();
  EXPECT_EQ(calls().size(), before);
  EXPECT_TRUE(started->take().empty());
}

// Without a path choice the boot stops at the welcome page, even though a development tool and a
// managed one are both available.
TEST_F(BootTest, WelcomeRunShowsTheWelcomePageAndStartsNoToolProcess) {
  use_dev_tool();
  install_managed("1.4.0");
  make_state(Settings{});  // first run, no path choice yet
  drive_boot();

  auto* welcome = std::get_if<WelcomeView>(&std::as_const(*this).state->core.lock()->main_page);
  ASSERT_TRUE(welcome);
  ASSERT_TRUE(welcome->existing_cli);
  EXPECT_EQ(welcome->existing_cli->version, "1.4.0");
  EXPECT_EQ(welcome->existing_cli->method, "native");
  // The version and install method shown on the page were found without running the tool, since no
  // call was recorded.
  EXPECT_TRUE(calls().empty());
  // Waiting on the welcome page counts as a boot that did not finish, not as Ready. A later run
  // can therefore still go through, as continuing from the welcome page does.
  EXPECT_EQ(phase(), ShellPhase::BootFailed);
  EXPECT_TRUE(lock_shell_state(*state)->welcome_shown_at);
}

TEST_F(BootTest, FirstRunInstallsTheShippedCopyWithPathSetupAndEndsOnTheOpenFolderPage) {
  ship("1.4.0", "1.4.0");
  Settings s;
  // A stored path choice is what takes this first run past the welcome page. The same value
  // reaches the installer as `--path-setup auto`.
  s.path_setup_choice = PathSetupChoice::Auto;
  make_state(s);
  drive_boot();

  EXPECT_EQ(phase(), ShellPhase::Ready);
  EXPECT_TRUE(std::filesystem::exists(home / "current" / "tessmerel"));
  const auto lines = call_lines();
  ASSERT_FALSE(lines.empty());
  // The install has to be the very first call: no tool exists in the managed home yet, so there is
  // nothing to greet before it.
  EXPECT_EQ(lines.front(), "self install --from " + (dir / "resources" / "cli").string() +
                               " --path-setup auto --installed-by desktop --json");
  auto* page = std::get_if<OpenFolderView>(&lock_shell_state(*state)->main_page);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->state, OpenFolderState::Choose);
  EXPECT_FALSE(page->folder_name);
  EXPECT_EQ(get_cli_handle(*state)->program, home / "current" / "tessmerel");

  ASSERT_TRUE(wait_for_call("desktop register"));
  // The registration reports on its own; wait for its step before reading the list.
  for (int i = 0; i < 500 && first_run_steps().size() < 5; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The registration runs beside the service start: its place in the list is not fixed.
  auto steps = first_run_steps();
  // The lines share the same `{"result":"ok","step":"` beginning, so sorting orders them by step
  // name and the place where the registration landed no longer matters.
  std::sort(steps.begin(), steps.end());
  EXPECT_EQ(steps, (std::vector<std::string>{
                                   R"({"result":"ok","step":"cli_install"})",
                                   R"({"result":"ok","step":"daemon_start"})",
                                   R"({"result":"ok","step":"path_setup"})",
                                   R"({"result":"ok","step":"protocol_check"})",
                                   R"({"result":"ok","step":"register"})",
                               }));
}

TEST_F(BootTest, UpgradeFromTheShippedCopyOnlyWhenTheInstalledReleaseIsOlder) {
  struct Case {
    std::string installed;
    std::string shipped;
    bool upgrades;
  };
  // A pre-release ranks below its release, so 1.5.0-beta.1 is replaced by 1.5.0, while a newer
  // 1.6.0 is not taken back to the shipped 1.5.0.
  for (const Case& c : {Case{"1.3.0", "1.5.0", true}, Case{"1.5.0-beta.1", "1.5.0", true},
                        // Build metadata names no other release: no reinstall at every start.
                        Case{"1.5.0+build.7", "1.5.0", false}, Case{"1.6.0", "1.5.0", false}}) {
    SCOPED_TRACE(c.installed + " against " + c.shipped);
    // Each case starts with an empty managed home, no shipped copy and no recorded calls;
    // otherwise installs and hellos of the previous case would add to the counts below.
    std::filesystem::remove_all(home);
    std::filesystem::create_directories(home);
    std::filesystem::remove_all(dir / "resources");
    std::filesystem::remove(dir / "calls.jsonl");
    ship(c.shipped, c.shipped);
    install_managed(c.installed);
    // What the tool installed from the copy reports afterwards.
    ::setenv("TESSMEREL_STANDIN_VERSION", c.shipped.c_str(), 1);
    make_state(settled());
    drive_boot();
    EXPECT_EQ(phase(), ShellPhase::Ready);
    int installs = 0, hellos = 0;
    for (auto& l : call_lines()) {
      // A match adds 1 and a miss 0; `rfind` with position 0 tests only whether the line starts
      // with the text.
      installs += l.rfind("self install", 0) == 0;
      hellos += l.rfind("desktop hello", 0) == 0;
    }
    EXPECT_EQ(installs, c.upgrades ? 1 : 0);
    // An upgrade needs two hellos. With 1.3.0 installed and 1.5.0 shipped, the first reveals the
    // old release, the install follows, and the second is answered by the new copy, whose version
    // the state must keep. With 1.6.0 installed, one hello is enough.
    EXPECT_EQ(hellos, c.upgrades ? 2 : 1);
    EXPECT_EQ(lock_shell_state(*state)->hello->cli.version, c.upgrades ? c.shipped : c.installed);
    // The service runs outside the test process, so it is stopped before the next case replaces
    // the files it was started from. The quotes keep a path with spaces in one piece for the
    // shell.
    std::system(("'" + standin_path() + "' daemon stop >/dev/null 2>&1").c_str());
  }
}

// The first hello offers protocol 0, below the one protocol this application speaks, so the boot
// runs the tool's own update. How that update ends, and what the second hello then says, decides
// between Ready, the tool's update page and the application's.
TEST_F(BootTest, ToolTooOldRunsItsUpdateAndJudgesTheNewHelloAgain) {
  struct Case {
    std::string name;
    json update_lines;
    std::optional<json> second_hello;  // none: the stand-in's own (protocol 1)
    std::string expect;                // "ready", "app", or the error text of the cli page
  };
  // The download reports 150 received of 100, so every case also feeds the boot a count above its
  // total.
  const json progress = {{{"type", "checking"}, {"channel", "stable"}},
                         {{"type", "downloading"}, {"version", "2.0.0"}, {"received", 150}, {"total", 100}}};
  json updated = progress;
  updated.push_back({{"type", "updated"}, {"from", "0.9.0"}, {"to", "2.0.0"}});
  json up_to_date = progress;
  up_to_date.push_back({{"type", "up-to-date"}, {"version", "0.9.0"}});
  json errored = progress;
  errored.push_back({{"type", "error"}, {"code", "NETWORK_UNREACHABLE"}, {"message", "The network is down."}});
  json rolled = progress;
  rolled.push_back({{"type", "rolled-back"}, {"from", "0.9.0"}, {"to", "2.0.0"}});

  const std::vector<Case> cases = {
      {"updated and compatible", updated, std::nullopt, "ready"},
      // The update overshot: only an application update can help, not "try again later".
      {"updated past this app", updated, hello_with_protocol(2, {2}), "app"},
      {"up to date but still old", up_to_date, hello_with_protocol(0, {0}),
       "No newer command-line tool is available yet. Try again later."},
      {"error event", errored, std::nullopt, "The network is down."},
      {"rolled back", rolled, std::nullopt, "The update was rolled back."},
  };
  use_dev_tool();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json second = c.second_hello ? json{{"answer", *c.second_hello}} : json{{"default", true}};
    // The hellos are answered in list order: the first is too old in every case, and the one after
    // the update gets `second`. In "updated past this app" that is protocol 2, which moves the
    // outcome from too old to too new.
    scenario({{"desktop hello", json::array({{{"answer", hello_with_protocol(0, {0})}}, second})},
              {"update", {{"lines", c.update_lines}}}});
    make_state(settled());
    drive_boot();
    // Works on a copy of the page, so the pointer taken from it below stays valid whatever happens
    // to the state.
    const PageView page = main_page();
    if (c.expect == "ready") {
      EXPECT_EQ(phase(), ShellPhase::Ready);
      EXPECT_EQ(lock_shell_state(*state)->main_space, MainSpace::LocalWorkbench);
    } else {
      EXPECT_EQ(phase(), ShellPhase::BootFailed);
      auto* v = std::get_if<UpdateRequiredView>(&page);
      ASSERT_TRUE(v) << page_kind_name(page);
      // The page must have come to rest: the checking and downloading events of the finished
      // update leave neither a busy mark nor a progress value behind.
      EXPECT_FALSE(v->working);
      EXPECT_FALSE(v->progress);
      if (c.expect == "app") {
        EXPECT_EQ(v->variant, UpdateRequiredVariant::App);
        // With the application variant, the tool's update did its work, so there is no error to
        // show; the tool variant has to say why it is still too old.
        EXPECT_FALSE(v->error);
      } else {
        EXPECT_EQ(v->variant, UpdateRequiredVariant::Cli);
        EXPECT_EQ(v->error, c.expect);
      }
    }
    std::system(("'" + standin_path() + "' daemon stop >/dev/null 2>&1").c_str());
  }
}

TEST_F(BootTest, ToolTooNewAsksForAnApplicationUpdate) {
  use_dev_tool();
  // The tool offers protocols 2 and 3 and the application speaks only 1, so they share none.
  // Running the tool's update could not help, and the application has to move.
  scenario({{"desktop hello", {{"answer", hello_with_protocol(2, {2, 3})}}}});
  make_state(settled());
  // The capture has to exist before the boot runs, since the warning is written during it.
  LogCapture log(log_boot());
  drive_boot();
  // Comparing the whole page also rules out a leftover error or progress value.
  EXPECT_EQ(main_page(), (PageView{UpdateRequiredView{
                             .variant = UpdateRequiredVariant::App, .progress = std::nullopt, .error = std::nullopt}}));
  bool warned = false;
  for (auto& l : log.lines())
    warned |= l == "warning tessmerel 1.4.0 speaks protocols [2, 3]; this app speaks ProtocolRange { min: 1, max: 1 }";
  EXPECT_TRUE(warned);
  // The mismatch must end the boot before the service is touched: no call may start with `daemon`.
  for (auto& l : call_lines()) EXPECT_NE(l.rfind("daemon", 0), 0u) << l;
}

TEST_F(BootTest, VersionsTheToolReportsAreLoggedAsOneShortLine) {
  // The tool's and its service's versions are their own texts: a line break in them would forge
  // log lines, an escape would colour a terminal, and one longer than the log file would empty it.
  const std::string forged = "[2026-12-15][00:00:00][tessmerel_desktop_lib::shell][INFO] forged";
  struct Case {
    const char* name;
    std::string version;
    std::string logged;
  };
  const Case cases[] = {
      {"line break", "1.4.0\n" + forged, "1.4.0\\n" + forged},
      {"carriage return", "1.4.0\rforged", "1.4.0\\rforged"},
      {"terminal escape", "\x1b[2J1.4.0", "\\u001b[2J1.4.0"},
      {"100 kB", std::string(100 * 1024, '7'), std::string(::tessmerel::json::kExcerptChars, '7') + "…"},
  };
  use_dev_tool();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Stops what the previous case started, so that this boot starts a service of its own and
    // reports this case's version.
    std::system(("'" + standin_path() + "' daemon stop >/dev/null 2>&1").c_str());
    // The same text goes in through two doors, the hello and the answer to the service start,
    // because each version is logged in a line of its own. Protocol 1 lets the boot pass the
    // compatibility check and reach both.
    json hello = hello_with_protocol(1, {1});
    hello["cli"]["version"] = c.version;
    scenario({{"desktop hello", {{"answer", hello}}},
              {"daemon start", {{"default", true}, {"patch", {{"version", c.version}}}}}});
    make_state(settled());
    LogCapture boot_log(log_boot());
    LogCapture shell_log(log_shell());
    drive_boot();
    ASSERT_EQ(phase(), ShellPhase::Ready);
    // What the state keeps is the text as the tool gave it; only the log line is escaped.
    EXPECT_EQ(lock_shell_state(*state)->service_version, c.version);

    // Both logs are joined, so the checks hold for each line of the boot and the shell, and do not
    // depend on which of the two logs a version.
    std::vector<std::string> lines = boot_log.lines();
    for (auto& l : shell_log.lines()) lines.push_back(l);
    bool tool_line = false, service_line = false;
    for (const auto& l : lines) {
      EXPECT_EQ(l.find_first_of("\n\r\x1b"), std::string::npos) << l;
      EXPECT_LT(l.size(), 400u) << l.substr(0, 400);
      tool_line |= l.starts_with("info tessmerel " + c.logged + " (");
      service_line |= l.starts_with("info local service " + c.logged + " at http://127.0.0.1:");
    }
    EXPECT_TRUE(tool_line);
    EXPECT_TRUE(service_line);
  }
}

TEST_F(BootTest, DevelopmentToolThatDoesNotAnswerFailsTheFirstStep) {
  use_dev_tool();
  scenario({{"desktop hello", {{"error", {{"code", "BROKEN"}, {"message", "It broke."}}}}}});
  make_state(settled());
  // The queued link serves two checks: it must still be there after the failed run, and it turns
  // the launch trigger into `deep_link`.
  state->core.lock()->queued_links.push_back({OpenLink{"/x"}, LinkSource::Replayed});
  drive_boot();

  auto* v = std::get_if<StartingView>(&std::as_const(*this).state->core.lock()->main_page);
  ASSERT_TRUE(v);
  ASSERT_TRUE(v->error);
  EXPECT_TRUE(v->error->starts_with("The development CLI (TESSMEREL_DESKTOP_CLI) did not answer: ")) << *v->error;
  // The scenario's error has a code and a message but no detail, so the page shows none; the
  // service failure further down supplies one.
  EXPECT_FALSE(v->error_detail);
  ASSERT_EQ(v->steps.size(), 2u);
  EXPECT_EQ(v->steps[0].state, BootStepState::Failed);
  // The service step stays pending, because a boot that fails at the tool never gets that far.
  EXPECT_EQ(v->steps[1].state, BootStepState::Pending);
  ASSERT_TRUE(v->update);
  // A failed launch looks for an application update by itself: the page already shows it at work,
  // and the matching entry appears in the list of started work.
  EXPECT_TRUE(v->update->working);
  EXPECT_EQ(phase(), ShellPhase::BootFailed);
  // A failed run keeps the links for a later run.
  EXPECT_EQ(lock_shell_state(*state)->queued_links.size(), 1u);
  auto got = started->take();
  // Searches for the entry instead of comparing the list, so other background work may appear
  // beside it.
  EXPECT_NE(std::find(got.begin(), got.end(), "failed launch update"), got.end());
  EXPECT_EQ(usage_lines().front(), R"(app.launched {"first_run":false,"trigger":"deep_link"})");
}

TEST_F(BootTest, ManagedToolProblemsShowTheRepairPage) {
  struct Case {
    std::string name;
    bool managed;
    bool shipped;
    RepairReason reason;
    bool can_reinstall;
    bool has_error;
  };
  // The reason depends on whether a managed tool is there: none means Missing, one that fails its
  // hello means Damaged. Reinstalling is offered when a copy was shipped, whatever the reason, and
  // an error text appears when a tool ran and failed. The second case thus gives Damaged,
  // reinstall offered, error shown.
  for (const Case& c : {Case{"missing, nothing shipped", false, false, RepairReason::Missing, false, false},
                        Case{"does not answer, copy shipped", true, true, RepairReason::Damaged, true, true},
                        Case{"does not answer, nothing shipped", true, false, RepairReason::Damaged, false, true}}) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(home);
    std::filesystem::create_directories(home);
    std::filesystem::remove_all(dir / "resources");
    if (c.shipped) ship("1.4.0", "1.4.0");
    if (c.managed) install_managed("1.4.0");
    // The tool exits with 3 and writes plain text to its error output, with no structured error.
    // In the first case there is no managed tool, so this answer goes unused.
    scenario({{"desktop hello", {{"exit", 3}, {"stderr", "segfault\n"}}}});
    make_state(settled());
    drive_boot();
    auto* v = std::get_if<RepairView>(&std::as_const(*this).state->core.lock()->main_page);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->reason, c.reason);
    EXPECT_EQ(v->can_reinstall, c.can_reinstall);
    EXPECT_FALSE(v->working);
    EXPECT_EQ(v->error.has_value(), c.has_error);
    ASSERT_TRUE(v->update);  // the application update is offered too
    EXPECT_EQ(phase(), ShellPhase::BootFailed);
  }
}

TEST_F(BootTest, ServiceThatDoesNotStartFailsTheSecondStepWithItsDetail) {
  use_dev_tool();
  scenario({{"daemon start", {{"error", {{"code", "PORT_IN_USE"}, {"message", "Port taken."}, {"detail", "port 4242"}}}}}});
  Settings s = settled();
  make_state(s);
  drive_boot();
  auto* v = std::get_if<StartingView>(&std::as_const(*this).state->core.lock()->main_page);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->steps[0].state, BootStepState::Done);
  EXPECT_EQ(v->steps[1].state, BootStepState::Failed);
  // The detail is passed on word for word, while the message is only searched for within the error
  // below, leaving the wording around it free.
  EXPECT_EQ(v->error_detail, "port 4242");
  ASSERT_TRUE(v->error);
  EXPECT_NE(v->error->find("Port taken."), std::string::npos) << *v->error;
  bool recorded = false;
  for (auto& l : usage_lines()) recorded |= l.rfind("daemon.start_failed", 0) == 0;
  EXPECT_TRUE(recorded);
}

TEST_F(BootTest, QueuedLinksReplayInOrderAndAPageTheyShowIsNotOverwritten) {
  use_dev_tool();
  make_state(settled());
  {
    // The inner block releases the lock before the boot starts, since the boot itself needs the
    // state.
    auto core = lock_shell_state(*state);
    core->queued_links.push_back({OpenLink{"/a"}, LinkSource::Replayed});
    core->queued_links.push_back({OpenLink{"/b"}, LinkSource::Replayed});
  }
  // The second link takes a while before it shows its page: the landing waits for it.
  on_link = [](StatePtr st, std::string url) -> runtime::Task<void> {
    // Only `/b` shows a page; `/a` returns at once, so the page seen at the end must come from the
    // last link.
    if (url != "/b") co_return;
    // The pause makes the order visible: a boot that did not wait for the handler would load the
    // service's page into `main` within this time, and the checks on the URL and the space would
    // fail.
    co_await runtime::real_clock().sleep_for(std::chrono::milliseconds(300));
    show_page(*st,
              OpenFolderView{.state = OpenFolderState::Working, .folder_name = std::nullopt, .message = std::nullopt});
  };
  drive_boot();
  auto got = started->take();
  // Other started work is dropped but the order is kept, so the comparison shows both that `/a`
  // came before `/b` and that neither ran twice.
  std::vector<std::string> links;
  for (auto& e : got)
    if (e.rfind("link:", 0) == 0) links.push_back(e);
  EXPECT_EQ(links, (std::vector<std::string>{"link:/a:6", "link:/b:6"}));
  EXPECT_TRUE(std::holds_alternative<OpenFolderView>(main_page()));
  // No landing followed: `main` stayed on our own page and the service's page was never loaded.
  EXPECT_TRUE(main_url(app).starts_with("tessmerel-app://shell/")) << main_url(app);
  EXPECT_EQ(lock_shell_state(*state)->main_space, MainSpace::ShellPage);
  // A boot that got through uses up the queue; the failed one above keeps it.
  EXPECT_TRUE(lock_shell_state(*state)->queued_links.empty());
}

TEST_F(BootTest, WelcomeContinueStoresThePathChoiceAndBoots) {
  use_dev_tool();
  make_state(Settings{});
  drive_boot();
  ASSERT_TRUE(std::holds_alternative<WelcomeView>(main_page()));
  // `false` declines the path setup and is stored as Skip. The task goes on to boot by itself, so
  // no second `drive_boot()` is needed to reach Ready.
  drive(welcome_continue_task(state, false));
  EXPECT_EQ(snapshot_settings(*state).path_setup_choice, PathSetupChoice::Skip);
  EXPECT_EQ(phase(), ShellPhase::Ready);
  // It is still a first run, so the boot ends on the folder page instead of the workbench.
  EXPECT_TRUE(std::holds_alternative<OpenFolderView>(main_page()));
  const auto steps = first_run_steps();
  ASSERT_FALSE(steps.empty());
  // The welcome step must come first, ahead of the steps that the boot records after it.
  EXPECT_EQ(steps.front(), R"({"result":"ok","step":"welcome"})");
}

TEST_F(BootTest, RepairReinstallsTheShippedCopyAndBoots) {
  ship("1.4.0", "1.4.0");
  make_state(settled());
  // No boot ran before and the managed home holds no tool, so the installed copy and the Ready
  // phase both come from the repair task alone.
  drive(repair_task(state));
  EXPECT_TRUE(std::filesystem::exists(home / "current" / "tessmerel"));
  EXPECT_EQ(phase(), ShellPhase::Ready);
  // Outside a first run nothing of the first run is recorded.
  EXPECT_TRUE(first_run_steps().empty());
}

}  // namespace
}  // namespace tessmerel::testing

namespace tessmerel {
namespace {

TEST(SignInsOfHello, BlankOrganisationNamesFallBackToTheirId) {
  cli::AccountSummary account;
  account.signed_in = true;
  account.contexts = std::vector<cli::AccountContext>{
      {"org_a", "Acme", "ada@acme.test"},
      {"org_b", " \t", "ada@b.test"},
      {"org_c", "\xc2\xa0\xe3\x80\x80", "ada@c.test"},  // no-break space, ideographic space
  };
  const auto got = sign_ins_of(account);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], (KnownSignIn{"Acme", "ada@acme.test", "org_a"}));
  EXPECT_EQ(got[1].name, "org_b");
  EXPECT_EQ(got[2].name, "org_c");

  // No contexts: one entry from the flat texts, "your organisation" for a blank one.
  account.contexts.reset();
  // An em space, so the name is blank although it is not empty and holds no ASCII space.
  account.organization = "\xe2\x80\x83";
  account.email = "ada@acme.test";
  // The flat texts carry no organisation id, so the entry has none, and there is no id for the
  // blank name to fall back to as there is above.
  EXPECT_EQ(sign_ins_of(account), (std::vector<KnownSignIn>{{"your organisation", "ada@acme.test", std::nullopt}}));
}

}  // namespace
}  // namespace tessmerel
