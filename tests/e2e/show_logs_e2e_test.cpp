// Help › Show Logs in the real window under openbox, chosen with the pointer: the tool's logs
// folder goes to the system's program for folders, and when it cannot be opened the dialog says
// the problem as its main line and the folder as a path below it.
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "e2e/desktop_session.h"
#include "e2e/recording_opener.h"

namespace tessmerel::e2e {
namespace {

class ShowLogsE2E : public DesktopSessionE2E {
 protected:
  // The one dialog on screen (null while there is none or more than one).
  Json the_dialog() const {
    const Json all = value(Json{{"op", "dialogs"}});
    return all.is_array() && all.size() == 1 ? all[0] : Json();
  }

  // A program of the sandbox's desktop that records each folder it is asked to open.
  void record_opened_folders(const fs::path& opened) {
    const fs::path bin = sandbox->root() / "bin";
    const fs::path apps = sandbox->root() / "data" / "applications";
    fs::create_directories(bin);
    fs::create_directories(apps);
    {
      std::ofstream script(bin / "record-folder");
      script << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << opened.string() << "'\n";
    }
    fs::permissions(bin / "record-folder", fs::perms::owner_all);
    std::ofstream(apps / "record-folder.desktop") << "[Desktop Entry]\nType=Application\nName=Folders\nExec="
                                                  << (bin / "record-folder").string()
                                                  << " %f\nMimeType=inode/directory;\n";
    std::ofstream(sandbox->root() / "config" / "mimeapps.list")
        << "[Default Applications]\ninode/directory=record-folder.desktop\n";
  }
};

TEST_F(ShowLogsE2E, AFolderThatCannotOpenIsSaidAsTheProblemWithItsPathAndOneThatCanOpens) {
  const fs::path opened = sandbox->root() / "opened-folders.txt";
  record_opened_folders(opened);
  write_settings();
  ASSERT_NO_FATAL_FAILURE(start_to_workbench());
  bring_back_main();
  const fs::path logs = tool_home() / "logs";
  ASSERT_TRUE(fs::is_directory(logs));

  // The folder is not there (the tool said where it would be): the dialog says so.
  fs::rename(logs, tool_home() / "logs-away");
  ASSERT_NO_FATAL_FAILURE(choose("Help", "Show Logs"));
  Json dialog;
  ASSERT_TRUE(poll_until([&] { return !(dialog = the_dialog()).is_null(); }, 20s)) << app->log();
  EXPECT_EQ(dialog["title"], "Show Logs");
  EXPECT_EQ(dialog["text"], "Couldn’t open the logs folder: there is no such folder.") << dialog.dump();
  EXPECT_EQ(dialog["secondary"], logs.string()) << dialog.dump();
  EXPECT_EQ(dialog["parent"], "main");
  EXPECT_EQ(dialog["buttons"], Json::array({"_OK"})) << dialog.dump();
  screenshot("show-logs-no-folder");
  // Return answers its one button, as the user would close it.
  ASSERT_EQ(xdotool("key Return"), 0);
  EXPECT_TRUE(poll_until([&] { return the_dialog().is_null(); }, 10s)) << the_dialog().dump();
  EXPECT_FALSE(fs::exists(opened));

  // Back in its place, the folder goes to the program for folders, and no dialog comes.
  fs::rename(tool_home() / "logs-away", logs);
  ASSERT_NO_FATAL_FAILURE(choose("Help", "Show Logs"));
  EXPECT_TRUE(poll_until([&] { return file_lines(opened).size() == 1; }, 20s)) << app->log();
  EXPECT_EQ(file_lines(opened), std::vector<std::string>{fs::canonical(logs).string()});
  EXPECT_TRUE(the_dialog().is_null()) << the_dialog().dump();
}

}  // namespace
}  // namespace tessmerel::e2e
