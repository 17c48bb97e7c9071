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
  EXPECT_EQ(restart_arguments({}, "/a"), std::vector<std::string>{"/a"});
}

TEST(ServicesRestart, EnvironmentForgetsTheOldImage) {
  const std::vector<std::string> env = {
      "APPDIR=/tmp/.mount_abc/",     "APPIMAGE=/home/u/T.AppImage", "ARGV0=./T.AppImage", "OWD=/home/u",
      "PATH=/tmp/.mount_abc/usr/bin:/usr/bin:/tmp/.mount_abcd/bin:/tmp/.mount_abc",
      "LD_LIBRARY_PATH=/tmp/.mount_abc/usr/lib", "HOME=/home/u", "XDG_DATA_DIRS=/usr/share:/tmp/.mount_abc/usr/share"};
  EXPECT_EQ(restart_environment(env), (std::vector<std::string>{"PATH=/usr/bin:/tmp/.mount_abcd/bin", "HOME=/home/u",
                                                               "XDG_DATA_DIRS=/usr/share"}));
  // Without an image nothing but the image's own variables goes.
  EXPECT_EQ(restart_environment({"PATH=/usr/bin", "OWD=/x"}), std::vector<std::string>{"PATH=/usr/bin"});
}

TEST(ServicesRestart, FinishExecsTheNewBuildWithOnlyTheStandardDescriptors) {
  const auto dir = std::filesystem::temp_directory_path() / ("tm-restart-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto script = dir / "new-build";
  std::ofstream(script) << "#!/bin/sh\n"
                           "echo \"$0 $*\" > '" << (dir / "args").string() << "'\n"
                           "env > '" << (dir / "env").string() << "'\n"
                           "ls /proc/self/fd > '" << (dir / "fds").string() << "'\n";
  ::chmod(script.c_str(), 0755);

  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::setenv("APPDIR", "/tmp/.mount_old", 1);
    ::setenv("APPIMAGE", script.c_str(), 1);
    ::setenv("PATH", "/tmp/.mount_old/usr/bin:/usr/bin:/bin", 1);
    const int stray = ::open("/dev/null", O_RDONLY);  // not close-on-exec
    (void)stray;
    auto p = make_process([](int) {}, {"/tmp/.mount_old/AppRun", "--flag", "tessmerel://updates/check"});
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
  EXPECT_EQ(read("args"), script.string() + " --flag\n");
  const std::string env = read("env");
  EXPECT_EQ(env.find("APPDIR="), std::string::npos);
  EXPECT_EQ(env.find("APPIMAGE="), std::string::npos);
  EXPECT_NE(env.find("PATH=/usr/bin:/bin\n"), std::string::npos) << env;
  // ls itself holds one descriptor on the folder it lists.
  std::istringstream fds(read("fds"));
  std::vector<int> open_fds;
  for (std::string line; std::getline(fds, line);) open_fds.push_back(std::stoi(line));
  for (int fd : open_fds) EXPECT_TRUE(fd <= 3) << "descriptor " << fd << " reached the new build";
  std::filesystem::remove_all(dir);
}
