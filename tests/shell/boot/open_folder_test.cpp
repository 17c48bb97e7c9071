// Opening a folder: the picker, "projects add" against the stand-in tool, and the page drawn
// for each answer.
#include "shell/boot/open_folder.h"

#include "config/paths.h"
#include "platform/headless/dialog_headless.h"
#include "shell/boot/boot_fixture.h"

namespace tessmerel {
namespace {

using testing::standin_path;

class OpenFolderTest : public testing::BootTest {
 protected:
  void SetUp() override {
    use_dev_tool();
    app.services().dialogs = dialogs;
    std::filesystem::create_directories(project);
  }
  void with_tool() { *state->cli_handle.write() = cli::CliHandle{standin_path(), {}, std::nullopt, std::nullopt}; }
  OpenFolderView folder_page() {
    auto core = lock_shell_state(*state);
    EXPECT_TRUE(std::holds_alternative<OpenFolderView>(core->main_page));
    auto* v = std::get_if<OpenFolderView>(&core->main_page);
    return v ? *v : OpenFolderView{};
  }
  std::vector<std::string> project_events() {
    std::vector<std::string> out;
    for (auto& l : usage_lines())
      if (l.rfind("project.added", 0) == 0) out.push_back(l);
    return out;
  }

  std::shared_ptr<platform::HeadlessDialogs> dialogs = std::make_shared<platform::HeadlessDialogs>();
  std::filesystem::path project = dir / "my project";
};

TEST_F(OpenFolderTest, PickedFolderIsAddedAndItsSessionsOpenOnThisMachine) {
  make_state(Settings{});  // a first run, on the open-folder page
  with_tool();
  show_open_folder_page(*state, OpenFolderState::Choose, "", std::nullopt);
  dialogs->auto_folder(std::optional<std::filesystem::path>(project));

  drive(pick_and_add_folder(state));

  ASSERT_EQ(dialogs->shown().size(), 1u);
  EXPECT_EQ(dialogs->shown()[0].title, "Open a folder");
  EXPECT_EQ(dialogs->shown()[0].parent, "main");
  // The first picker opens in the home folder, with nothing selected.
  EXPECT_EQ(dialogs->shown()[0].start_folder, config::home_dir());
  EXPECT_EQ(dialogs->shown()[0].selected, std::nullopt);
  EXPECT_EQ(lock_shell_state(*state)->pending_folder, project);
  auto projects = nlohmann::json::parse(testing::read_file(home / "projects.json"));
  ASSERT_EQ(projects.size(), 1u);
  const std::string id = projects[0]["id"];
  EXPECT_EQ(lock_shell_state(*state)->main_space, MainSpace::LocalWorkbench);
  EXPECT_EQ(lock_shell_state(*state)->pending_local_url, "/p/" + id + "/sessions");
  EXPECT_EQ(project_events(), std::vector<std::string>{R"(project.added {"initialized":false,"source":"app_folder"})"});
  EXPECT_TRUE(snapshot_settings(*state).first_run_done);
  EXPECT_EQ(first_run_steps(), std::vector<std::string>{R"({"result":"ok","step":"landed"})"});

  // The same folder again: the tool says it is registered already and names it; it opens
  // without a second project.added.
  drive(add_project(state, project, false));
  EXPECT_EQ(lock_shell_state(*state)->pending_local_url, "/p/" + id + "/sessions");
  EXPECT_EQ(project_events().size(), 1u);

  // The next picker shows the folder chosen last, selected beside its siblings.
  dialogs->auto_folder(std::optional<std::filesystem::path>());
  drive(pick_and_add_folder(state));
  ASSERT_EQ(dialogs->shown().size(), 2u);
  EXPECT_EQ(dialogs->shown()[1].selected, project);
}

TEST_F(OpenFolderTest, CancelledPickerChangesNothing) {
  make_state(settled());
  with_tool();
  show_open_folder_page(*state, OpenFolderState::Choose, "", std::nullopt);
  dialogs->auto_folder(std::optional<std::filesystem::path>());
  drive(pick_and_add_folder(state));
  EXPECT_EQ(folder_page(), (OpenFolderView{OpenFolderState::Choose, std::nullopt, std::nullopt}));
  EXPECT_FALSE(lock_shell_state(*state)->pending_folder);
  EXPECT_TRUE(calls().empty());
}

TEST_F(OpenFolderTest, EachFailureIsDrawnOnTheOpenFolderPage) {
  make_state(settled());
  // No tool yet.
  drive(add_project(state, project, false));
  EXPECT_EQ(folder_page(), (OpenFolderView{OpenFolderState::Error, "my project",
                                           "The tessmerel command-line tool is not ready yet."}));
  with_tool();

  struct Case {
    nlohmann::json error;  // an envelope's "error" part, or a whole envelope (no "id") under "error"
    OpenFolderState page;
    std::optional<std::string> message;  // nothing: the tool's own text must appear in it
  };
  const std::vector<Case> cases = {
      {{{"code", "PROJECT_NOT_INITIALIZED"}, {"message", "Not a project yet."}}, OpenFolderState::Consent, std::nullopt},
      {{{"code", "PROJECT_PATH_MISSING"}, {"message", "Gone."}}, OpenFolderState::Error, "That folder no longer exists."},
      {{{"code", "PROJECT_NOT_WRITABLE"}, {"message", "Read-only."}}, OpenFolderState::Error,
       "Tessmerel can’t write to that folder."},
      // Registered already but without the project's id: nothing to open.
      {{{"error", {{"code", "PROJECT_ALREADY_REGISTERED"}, {"message", "Already a project somewhere."}}}},
       OpenFolderState::Error, std::nullopt},
      {{{"code", "project_path_missing"}, {"message", "Codes are compared exactly."}}, OpenFolderState::Error,
       std::nullopt},
  };
  for (const auto& c : cases) {
    scenario({{"projects add", {{"error", c.error}}}});
    drive(add_project(state, project, false));
    const auto page = folder_page();
    EXPECT_EQ(page.state, c.page) << c.error.dump();
    EXPECT_EQ(page.folder_name, "my project");
    if (c.page == OpenFolderState::Consent) {
      EXPECT_FALSE(page.message);
    } else if (c.message) {
      EXPECT_EQ(page.message, c.message);
    } else {
      ASSERT_TRUE(page.message) << c.error.dump();
      const auto& inner = c.error.contains("error") ? c.error["error"] : c.error;
      EXPECT_NE(page.message->find(inner["message"].get<std::string>()), std::string::npos) << *page.message;
    }
  }
  EXPECT_TRUE(project_events().empty());

  // A folder whose name is not UTF-8 never reaches the tool.
  std::filesystem::remove(dir / "calls.jsonl");
  drive(add_project(state, dir / "bad\xff", false));
  const auto page = folder_page();
  EXPECT_EQ(page.state, OpenFolderState::Error);
  ASSERT_TRUE(page.message);
  EXPECT_NE(page.message->find("bad\xef\xbf\xbd is not a UTF-8 path"), std::string::npos) << *page.message;
  EXPECT_TRUE(calls().empty());
}

TEST_F(OpenFolderTest, AnIdThatCannotFormAPathOpensThisMachineWithoutOne) {
  make_state(settled());
  with_tool();
  scenario({{"projects add", {{"answer", {{"id", "../../evil"}, {"name", "p"}, {"directory", project.string()}}}}}});
  drive(add_project(state, project, true));
  EXPECT_EQ(lock_shell_state(*state)->main_space, MainSpace::LocalWorkbench);
  EXPECT_FALSE(lock_shell_state(*state)->pending_local_url);
  EXPECT_EQ(project_events(), std::vector<std::string>{R"(project.added {"initialized":true,"source":"app_folder"})"});
}

TEST_F(OpenFolderTest, AFolderNameIsLoggedOnOneLineAndWhole) {
  // A cloned repository can be named with anything a file name may hold: its path must neither
  // forge log lines nor lose its letters.
  make_state(settled());
  with_tool();
  struct Case {
    std::string name;
    std::string logged;
  };
  const Case cases[] = {
      {"a\n[2026-12-15][00:00:00][tessmerel_desktop_lib::shell][INFO] forged",
       "a\\n[2026-12-15][00:00:00][tessmerel_desktop_lib::shell][INFO] forged"},
      {"b\rforged", "b\\rforged"},
      {"c\x1b[2Jd\x1b]0;title\x07", "c\\u001b[2Jd\\u001b]0;title\\u0007"},
      {"caf\xc3\xa9 \xe2\x80\x94 notes", "caf\xc3\xa9 \xe2\x80\x94 notes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.logged);
    const auto folder = dir / c.name;
    std::filesystem::create_directories(folder);
    testing::LogCapture log(log::target("tessmerel_desktop_lib::shell::folder"));
    drive(add_project(state, folder, false));
    EXPECT_EQ(log.lines(), std::vector<std::string>{"info opened project " + dir.string() + "/" + c.logged});
    // Only the log line is escaped: the tool was handed the folder as it is.
    auto projects = nlohmann::json::parse(testing::read_file(home / "projects.json"));
    ASSERT_FALSE(projects.empty());
    EXPECT_EQ(projects.back()["directory"], folder.string());
  }
}

TEST(PathToText, NamesTheLastComponentOrTheWholePath) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/home/ada/work", "work"}, {"/home/ada/work/", "work"}, {"/", "/"}, {"/srv/caf\xc3\xa9", "café"},
      {"/srv/bad\xff", "bad\xef\xbf\xbd"},
  };
  for (const auto& [path, text] : cases) EXPECT_EQ(path_to_text(path), text) << path;
}

}  // namespace
}  // namespace tessmerel
