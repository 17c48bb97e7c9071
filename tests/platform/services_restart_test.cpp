// Restarting into a new build: what the new program is given, and the exec itself.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/services/process.h"

using namespace tessmerel::platform;

TEST(ServicesRestart, ArgumentsLoseLinksAndStartWithTheNewPath) {
  EXPECT_EQ(restart_arguments({"/tmp/.mount_a/AppRun", "--verbose", "tessmerel://local", "TESSMEREL://x", "file.txt"},
                              "/home/u/Tessmerel.AppImage"),
            (std::vector<std::string>{"/home/u/Tessmerel.AppImage", "--verbose", "file.txt"}));
  // A link needs no "//" to be followed ("tessmerel:auth/logout" signs out as the long form
  // does), so it is not carried into the new build either.
  EXPECT_EQ(restart_arguments({"/x/AppRun", "tessmerel:auth/logout", "Tessmerel:local", "tessmerelx://y", "tessmerel"},
                              "/a"),
            (std::vector<std::string>{"/a", "tessmerelx://y", "tessmerel"}));
  // Even with no old arguments the new program gets its path as the first one.
  EXPECT_EQ(restart_arguments({}, "/a"), std::vector<std::string>{"/a"});
}

TEST(ServicesRestart, EnvironmentForgetsTheOldImage) {
  // APPDIR ends with a slash here while one PATH entry is the bare mount, and both must count as
  // the same folder. "/tmp/.mount_abcd/bin" only shares the leading characters, so it has to
  // survive.
  const std::vector<std::string> env = {
      "APPDIR=/tmp/.mount_abc/",     "APPIMAGE=/home/u/T.AppImage", "ARGV0=./T.AppImage", "OWD=/home/u",
      "PATH=/tmp/.mount_abc/usr/bin:/usr/bin:/tmp/.mount_abcd/bin:/tmp/.mount_abc",
      "LD_LIBRARY_PATH=/tmp/.mount_abc/usr/lib", "HOME=/home/u", "XDG_DATA_DIRS=/usr/share:/tmp/.mount_abc/usr/share"};
  // Lists are filtered entry by entry and keep their order. LD_LIBRARY_PATH held nothing but a
  // mount entry, so the variable goes altogether and is not left empty.
  EXPECT_EQ(restart_environment(env), (std::vector<std::string>{"PATH=/usr/bin:/tmp/.mount_abcd/bin", "HOME=/home/u",
                                                               "XDG_DATA_DIRS=/usr/share"}));
  // Without an image nothing but the image's own variables goes.
  EXPECT_EQ(restart_environment({"PATH=/usr/bin", "OWD=/x"}), std::vector<std::string>{"PATH=/usr/bin"});
}

// APPIMAGE is ours only when the running program is that file or lies in the image's mount
// (APPDIR); an AppImage hands both on to every program it starts.
TEST(ServicesRestart, TheAppImageIsOursOnlyWhenWeRunFromIt) {
  namespace fs = std::filesystem;
  // mkdtemp writes the final name over the X characters, so it needs a string it can change; the
  // path is built only afterwards.
  std::string made = (fs::temp_directory_path() / "appimage-XXXXXX").string();
  ASSERT_NE(::mkdtemp(made.data()), nullptr);
  const fs::path dir = made;
  const fs::path image = dir / "Tessmerel.AppImage", mount = dir / "mount_a", other = dir / "mount_b";
  fs::create_directories(mount / "usr" / "bin");
  fs::create_directories(other);
  std::ofstream(image) << "image";
  std::ofstream(mount / "usr" / "bin" / "tessmerel-desktop") << "program";
  std::ofstream(dir / "outside") << "program";
  // A second name for the same file: the paths differ, so the match has to rest on the file's
  // identity and not on its name.
  fs::create_hard_link(image, dir / "running-image");
  fs::create_symlink(mount, dir / "link-to-mount");
  // One program path and one APPDIR value, unset where there is none, with the answer expected for
  // them; the image is the same in every case.
  struct Case {
    const char* name;
    fs::path exe;
    std::optional<std::string> appdir;
    bool ours;
  };
  const fs::path in_mount = mount / "usr" / "bin" / "tessmerel-desktop";
  // A mount counts only if it is an absolute folder other than the root and the program lies below
  // it, compared by whole path components: "mount" is no parent of "mount_a". Links and a trailing
  // slash do not matter, but a program that no longer exists is not ours.
  for (const Case& c : std::vector<Case>{
           {"the image run as itself", dir / "running-image", std::nullopt, true},
           {"a program in its mount", in_mount, mount.string(), true},
           {"the mount named through a link, with a trailing slash", in_mount, (dir / "link-to-mount").string() + "/", true},
           {"a program outside the mount", dir / "outside", mount.string(), false},
           {"a program that is gone", dir / "gone", mount.string(), false},
           {"another image's mount", in_mount, other.string(), false},
           {"no mount", in_mount, std::nullopt, false},
           {"a relative mount", in_mount, "mount_a", false},
           {"the root as mount", in_mount, "/", false},
           {"the mount itself as program", mount, mount.string(), false},
           {"a mount whose name starts the same", in_mount, (dir / "mount").string(), false},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(runs_from_appimage(image, c.appdir, c.exe), c.ours);
  }
  // This test program is not the image.
  EXPECT_FALSE(runs_from_appimage(image, std::nullopt));
  fs::remove_all(dir);
}

TEST(ServicesRestart, FinishExecsTheNewBuildWithOnlyTheStandardDescriptors) {
  const auto dir = std::filesystem::temp_directory_path() / ("tm-restart-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto script = dir / "new-build";
  // The script records its arguments, environment and descriptors for the parent to read. The
  // temporary stream closes here, which matters because Linux refuses to execute a file that is
  // still open for writing.
  std::ofstream(script) << "#!/bin/sh\n"
                           "echo \"$0 $*\" > '" << (dir / "args").string() << "'\n"
                           "env > '" << (dir / "env").string() << "'\n"
                           "ls /proc/self/fd > '" << (dir / "fds").string() << "'\n";
  ::chmod(script.c_str(), 0755);

  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // Everything here happens in the child, so the changed environment and the exec leave the test
  // program alone. If finish returns, the exit code is 97 and the status check in the parent
  // fails.
  if (pid == 0) {
    ::setenv("APPDIR", "/tmp/.mount_old", 1);
    ::setenv("APPIMAGE", script.c_str(), 1);
    ::setenv("PATH", "/tmp/.mount_old/usr/bin:/usr/bin:/bin", 1);
    const int stray = ::open("/dev/null", O_RDONLY);  // not close-on-exec
    (void)stray;
    auto p = make_process([](int) {}, {"/tmp/.mount_old/AppRun", "--flag", "tessmerel://updates/check"});
    // restart_into only notes the target, and the exec follows in finish. There is no loop to end
    // here, so the exit callback is empty.
    p->restart_into(script.string());
    p->finish(0);
    ::_exit(97);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  auto read = [&](const char* name) {
    std::ifstream in(dir / name);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  };
  // For a "#!" script, $0 is the script's path as handed to the shell. The flag is carried over,
  // while the old AppRun path and the link are not.
  EXPECT_EQ(read("args"), script.string() + " --flag\n");
  const std::string env = read("env");
  EXPECT_EQ(env.find("APPDIR="), std::string::npos);
  EXPECT_EQ(env.find("APPIMAGE="), std::string::npos);
  // The child's PATH was "/tmp/.mount_old/usr/bin:/usr/bin:/bin", and only the entry under the old
  // APPDIR is taken out.
  EXPECT_NE(env.find("PATH=/usr/bin:/bin\n"), std::string::npos) << env;
  // ls itself holds one descriptor on the folder it lists.
  std::istringstream fds(read("fds"));
  std::vector<int> open_fds;
  for (std::string line; std::getline(fds, line);) open_fds.push_back(std::stoi(line));
  // Descriptors 0 to 2 are the standard ones and 3 is the one ls opens. Had a descriptor leaked at
  // 3, ls would have been given 4 and the check would fail.
  for (int fd : open_fds) EXPECT_TRUE(fd <= 3) << "descriptor " << fd << " reached the new build";
  std::filesystem::remove_all(dir);
}

// The running program's path as the system reads it: a program replaced while it runs reads
// as "<path> (deleted)", and the path is what a new start would run.
TEST(ServicesRestart, TheRunningProgramsPathIsTheFileAtItsPlace) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / ("running-path-" + std::to_string(::getpid()));
  // Clears what an earlier run with the same process id may have left behind.
  fs::remove_all(dir);
  fs::create_directories(dir);
  std::ofstream(dir / "tessmerel-desktop") << "new build";
  std::ofstream(dir / "kept (deleted)") << "a program really named so";
  struct Case {
    const char* name;
    std::string target;  // what the link reads
    std::optional<fs::path> path;
  };
  // The ending is taken off only where a file exists under the shorter name. For "gone" there is
  // none, so the text stays as read, and "kept (deleted)" is itself a file and keeps its full
  // name.
  const std::vector<Case> cases = {
      {"as it is", (dir / "tessmerel-desktop").string(), dir / "tessmerel-desktop"},
      {"replaced while running", (dir / "tessmerel-desktop (deleted)").string(), dir / "tessmerel-desktop"},
      {"deleted and not replaced", (dir / "gone (deleted)").string(), dir / "gone (deleted)"},
      {"a name that ends so", (dir / "kept (deleted)").string(), dir / "kept (deleted)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path link = dir / "exe";
    // create_symlink fails if the name is taken, so the link of the previous case has to go first.
    // The new link may point at nothing, since its text is what counts.
    fs::remove(link);
    fs::create_symlink(c.target, link);
    EXPECT_EQ(running_program_path(link), c.path);
  }
  // A link that cannot be read gives no path at all, unlike a target that is missing.
  EXPECT_EQ(running_program_path(dir / "no-link"), std::nullopt);
  EXPECT_TRUE(running_program_path().has_value());
  fs::remove_all(dir);
}
