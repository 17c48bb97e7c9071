#include "shell/lifecycle/command_tasks.h"

#include "shell/boot/boot_fixture.h"

namespace tessmerel {
namespace {

using FolderTaskTest = testing::BootTest;
using testing::standin_path;

// Returns a copy, so the lock is free again before the caller compares anything. On another page
// the expectation names the failure first, then std::get throws and ends the test.
OpenFolderView folder_page(ShellState& state) {
  auto core = lock_shell_state(state);
  EXPECT_TRUE(std::holds_alternative<OpenFolderView>(core->main_page));
  return std::get<OpenFolderView>(core->main_page);
}

TEST_F(FolderTaskTest, InitFolderDrawsEveryOutcomeOnTheOpenFolderPage) {
  make_state(settled());
  std::vector<std::string> added;
  state->services.add_project = [&](StatePtr, std::filesystem::path folder, bool initialized) {
    added.push_back(folder.string() + (initialized ? " initialized" : ""));
  };

  // Nothing chosen: back to choosing.
  drive(init_folder_task(state));
  EXPECT_EQ(folder_page(*state), (OpenFolderView{OpenFolderState::Choose, std::nullopt, std::nullopt}));

  // A folder but no tool yet.
  const auto project = dir / "my project";
  std::filesystem::create_directories(project);
  // Set once for the three runs that follow: a run that fails has to leave the pending folder in
  // place, or the next would fall back to choosing.
  lock_shell_state(*state)->pending_folder = project;
  drive(init_folder_task(state));
  EXPECT_EQ(folder_page(*state), (OpenFolderView{OpenFolderState::Error, "my project",
                                                 "The tessmerel command-line tool is not ready yet."}));
  EXPECT_TRUE(added.empty());

  // The tool's init fails: its text on the page.
  *state->cli_handle.write() = cli::CliHandle{standin_path(), {}, std::nullopt, std::nullopt};
  scenario({{"init", {{"error", {{"code", "E_NOPE"}, {"message", "Not a place for a project."}}}}}});
  drive(init_folder_task(state));
  auto page = folder_page(*state);
  EXPECT_EQ(page.state, OpenFolderState::Error);
  ASSERT_TRUE(page.message);
  // A search rather than an equality, so the page may put words of its own around the tool's
  // message.
  EXPECT_NE(page.message->find("Not a place for a project."), std::string::npos) << *page.message;
  EXPECT_TRUE(added.empty());

  // It succeeds: run in the folder itself, then handed on to be added.
  scenario(nlohmann::json::object());
  drive(init_folder_task(state));
  // Exactly one entry: neither failed run handed the folder on, and the suffix shows that it was
  // passed as initialized.
  ASSERT_EQ(added, std::vector<std::string>{project.string() + " initialized"});
  bool ran_in_folder = false;
  for (const auto& call : calls()) {
    // The quotes make this match a whole argument, so a path that merely contains init does not
    // count.
    if (call.value("argv", nlohmann::json::array()).dump().find("\"init\"") != std::string::npos) {
      ran_in_folder = ran_in_folder || call.value("cwd", "") == project.string();
    }
  }
  EXPECT_TRUE(ran_in_folder);
}

}  // namespace
}  // namespace tessmerel

namespace tessmerel {
namespace {

using AppTaskTest = testing::BootTest;

// Takes the status by value because a coroutine keeps its parameters in its own frame; a reference
// could outlive the temporary passed in.
runtime::Task<AppUpdateStatus> answer_status(AppUpdateStatus status) { co_return status; }

UpdateRequiredView update_page(ShellState& state) {
  auto core = lock_shell_state(state);
  EXPECT_TRUE(std::holds_alternative<UpdateRequiredView>(core->main_page));
  return std::get<UpdateRequiredView>(core->main_page);
}

TEST_F(AppTaskTest, UpdateAppDrawsEachCheckOutcomeOrInstallsAReadyBuild) {
  make_state(settled());
  std::vector<std::string> seen;  // what the task asked of the updater, and the page meanwhile
  AppUpdateStatus next;
  // Called in the middle of the task, so the page it reads is the one drawn before the check
  // answers. The noted text joins mode, working flag and progress, as in "check user working
  // Checking for a newer app…".
  state->services.run_update_check = [&](StatePtr st, UpdateCheckMode mode) {
    const auto page = update_page(*st);
    seen.push_back(std::string("check") + (mode == UpdateCheckMode::UserCheck ? " user" : " other") +
                   (page.working ? " working " : " idle ") + page.progress.value_or("-"));
    return answer_status(next);
  };
  bool installs = false;
  state->services.install_update_and_restart = [&](StatePtr) {
    seen.push_back("install");
    return installs;
  };

  using S = AppUpdateStatus;
  const std::string no_newer = "No newer app is available yet. Download the latest from tessmerel.dev.";
  // Failures show their own reason, without the version for a failed download. The last three
  // statuses share one text because none of them has a build ready to install.
  const std::vector<std::pair<S, std::string>> cases = {
      {S{S::NotConfigured{}}, "This build can’t update itself. Download the latest from tessmerel.dev."},
      {S{S::Failed{"The release feed answered 500."}}, "The release feed answered 500."},
      {S{S::DownloadFailed{"1.3.0", "The signature does not match."}}, "The signature does not match."},
      {S{S::UpToDate{}}, no_newer},
      {S{S::Available{"1.3.0"}}, no_newer},
      {S{S::Downloading{"1.3.0", 40}}, no_newer},
  };
  for (const auto& [status, text] : cases) {
    next = status;
    seen.clear();
    drive(update_app_task(state));
    // A single entry also proves that no install was asked for.
    EXPECT_EQ(seen, std::vector<std::string>{"check user working Checking for a newer app…"});
    EXPECT_EQ(update_page(*state), (UpdateRequiredView{UpdateRequiredVariant::App, false, std::nullopt, text}));
  }

  // A ready build is installed; when the install comes back the page is usable again.
  next = S{S::Ready{"1.3.0"}};
  seen.clear();
  drive(update_app_task(state));
  EXPECT_EQ(seen, (std::vector<std::string>{"check user working Checking for a newer app…", "install"}));
  EXPECT_EQ(update_page(*state), (UpdateRequiredView{UpdateRequiredVariant::App, false, std::nullopt,
                                                     update_app_install_failed_text()}));

  // An install that took ends the application: the page keeps saying it is at work.
  installs = true;
  seen.clear();
  drive(update_app_task(state));
  EXPECT_EQ(seen, (std::vector<std::string>{"check user working Checking for a newer app…", "install"}));
  // Here a working page with no error is the right end, unlike the false answer above, which
  // cleared the flag and set an error.
  EXPECT_TRUE(update_page(*state).working);
  EXPECT_FALSE(update_page(*state).error);
}

TEST_F(AppTaskTest, UpdateAppWithAnUnconfiguredUpdaterSaysThisBuildCannotUpdateItself) {
  make_state(settled());
  state->services.run_update_check = [](StatePtr, UpdateCheckMode) {
    return answer_status(AppUpdateStatus{AppUpdateStatus::NotConfigured{}});
  };
  drive(update_app_task(state));
  const auto page = update_page(*state);
  EXPECT_FALSE(page.working);
  ASSERT_TRUE(page.error);
  EXPECT_TRUE(page.error->starts_with("This build can’t update itself.")) << *page.error;
}

TEST_F(AppTaskTest, CancelSignInFiresTheWaitingCancelOnceAndShowsThisMachine) {
  use_dev_tool();
  make_state(settled());
  *state->cli_handle.write() = cli::CliHandle{standin_path(), {}, std::nullopt, std::nullopt};
  int cancelled = 0;
  {
    // The block limits the lock's life: it must be released before the task runs on the same
    // state.
    auto core = lock_shell_state(*state);
    core->local_path = "/o/acme";
    PendingSignIn pending;
    pending.cancel = [&] { ++cancelled; };
    core->pending_sign_in = std::move(pending);
  }
  drive(cancel_sign_in_task(state));
  EXPECT_EQ(cancelled, 1);
  EXPECT_FALSE(lock_shell_state(*state)->pending_sign_in);
  EXPECT_EQ(lock_shell_state(*state)->main_space, MainSpace::LocalWorkbench);
  // The local path set above has become the address for the workbench to open.
  EXPECT_EQ(lock_shell_state(*state)->pending_local_url, "/o/acme");

  // No sign-in waiting: the workbench is shown all the same, and nothing fires again.
  drive(cancel_sign_in_task(state));
  EXPECT_EQ(cancelled, 1);
  EXPECT_EQ(lock_shell_state(*state)->main_space, MainSpace::LocalWorkbench);
}

// A second click on "Set up" (or the page sending init_folder again) while the set-up runs
// starts no second init beside it; once it has ended, the command works again.
TEST_F(FolderTaskTest, InitFolderRunsOnceAtATime) {
  make_state(settled());
  install_command_task_services(state->services);
  // Atomic because the set-up runs in the background and may count on another thread while the
  // test polls.
  std::atomic<int> added{0};
  state->services.add_project = [&](StatePtr, std::filesystem::path, bool) { ++added; };
  const auto project = dir / "project";
  std::filesystem::create_directories(project);
  lock_shell_state(*state)->pending_folder = project;
  *state->cli_handle.write() = cli::CliHandle{standin_path(), {}, std::nullopt, std::nullopt};
  // The delay keeps the first init running while the second and third calls arrive.
  scenario({{"init", {{"delay", 1}}}});
  auto init_calls = [&] {
    int n = 0;
    for (const auto& call : calls())
      if (call.value("argv", nlohmann::json::array()).dump().find("\"init\"") != std::string::npos) ++n;
    return n;
  };
  // Polls every 20 ms for up to 30 s, and fails on too many as well as too few. The ASSERT leaves
  // only this lambda, so the test itself goes on after a failure.
  auto wait_added = [&](int want) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (added < want && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(added, want);
  };

  for (int i = 0; i < 3; ++i) state->services.init_folder(state);
  wait_added(1);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // a second init would have ended by now
  EXPECT_EQ(init_calls(), 1);
  EXPECT_EQ(added, 1);

  scenario(nlohmann::json::object());
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The folder can be added shortly before the running flag is cleared. A call made in that gap
  // would be ignored as a repeat, and wait_added(2) would then time out.
  while (state->init_folder_running && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  state->services.init_folder(state);
  wait_added(2);
  // The count covers the whole test: one init from the first three calls and one from the last, so
  // the ignored calls were not saved up for later.
  EXPECT_EQ(init_calls(), 2);
}

}  // namespace
}  // namespace tessmerel
