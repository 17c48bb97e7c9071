/*
 * Drives the folder-init task through four outcomes in turn on one shell state, so each run starts
 * from what the one before left. A stubbed add service records what is handed on, and the page is
 * read back after the runs that should stay on it.
 */
#include "shell/command_tasks.h"

#include "shell/boot_fixture.h"

namespace tessmerel {
namespace {

using FolderTaskTest = testing::BootTest;
using testing::boot_standin;

// Returns a copy, so the caller compares the page after the lock is released. On another page the
// failed expectation doesn't stop the function, and std::get then throws.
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
  // Set only here: the two later runs need the folder to survive a failed one.
  lock_shell_state(*state)->pending_folder = project;
  drive(init_folder_task(state));
  // The page names just the last path component, not the full path.
  EXPECT_EQ(folder_page(*state), (OpenFolderView{OpenFolderState::Error, "my project",
                                                 "The tessmerel command-line tool is not ready yet."}));
  EXPECT_TRUE(added.empty());

  // The tool's init fails: its text on the page.
  *state->cli_handle.write() = cli::CliHandle{boot_standin(), {}, std::nullopt, std::nullopt};
  scenario({{"init", {{"error", {{"code", "E_NOPE"}, {"message", "Not a place for a project."}}}}}});
  drive(init_folder_task(state));
  auto page = folder_page(*state);
  EXPECT_EQ(page.state, OpenFolderState::Error);
  ASSERT_TRUE(page.message);
  EXPECT_NE(page.message->find("Not a place for a project."), std::string::npos) << *page.message;
  EXPECT_TRUE(added.empty());

  // It succeeds: run in the folder itself, then handed on to be added.
  scenario(nlohmann::json::object());
  drive(init_folder_task(state));
  ASSERT_EQ(added, std::vector<std::string>{project.string() + " initialized"});
  bool ran_in_folder = false;
  for (const auto& call : calls()) {
    // The quotes match a whole argument: "init" counts, "/tmp/init-x" does not.
    if (call.value("argv", nlohmann::json::array()).dump().find("\"init\"") != std::string::npos) {
      ran_in_folder = ran_in_folder || call.value("cwd", "") == project.string();
    }
  }
  EXPECT_TRUE(ran_in_folder);
}

}  // namespace
}  // namespace tessmerel
