/*
 * Checks how the config, data and log folders are derived from HOME and the XDG variables, with
 * the home folder as fallback. Each test changes the real process environment through a ScopedEnv,
 * whose destructor restores it, so that object must outlive the calls it affects.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

#include "config/paths.h"

namespace tessmerel::config {
namespace {

// Sets or clears environment variables for one test and puts the old values back.
class ScopedEnv {
 public:
  void set(const char* name, const char* value) {
    // Only the first change of a name saves its value; a second set() would otherwise save the
    // test's own value as the old one.
    if (!saved_.count(name)) {
      const char* old = std::getenv(name);
      // nullopt means the variable was unset, which is restored differently from an empty value.
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) ::setenv(name, value, 1);
    else ::unsetenv(name);
  }
  ~ScopedEnv() {
    for (auto& [name, value] : saved_) {
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

TEST(Folders, FollowTheXdgVariables) {
  ScopedEnv env;
  env.set("HOME", "/home/tess");
  env.set("XDG_CONFIG_HOME", "/cfg");
  env.set("XDG_DATA_HOME", "/data");
  EXPECT_EQ(config_dir(), "/cfg/io.tessmerel.workbench");
  EXPECT_EQ(local_data_dir(), "/data/io.tessmerel.workbench");
  EXPECT_EQ(log_dir(), "/data/io.tessmerel.workbench/logs");
}

TEST(Folders, FallBackToTheHomeFolderWhenXdgIsUnsetEmptyOrRelative) {
  // The cast lets the list deduce one element type; a bare nullptr beside string literals would
  // not compile.
  for (const char* xdg : {static_cast<const char*>(nullptr), "", "relative/dir"}) {
    SCOPED_TRACE(xdg ? xdg : "(unset)");
    ScopedEnv env;
    env.set("HOME", "/home/tess");
    env.set("XDG_CONFIG_HOME", xdg);
    env.set("XDG_DATA_HOME", xdg);
    EXPECT_EQ(config_dir(), "/home/tess/.config/io.tessmerel.workbench");
    EXPECT_EQ(local_data_dir(), "/home/tess/.local/share/io.tessmerel.workbench");
    EXPECT_EQ(log_dir(), "/home/tess/.local/share/io.tessmerel.workbench/logs");
  }
}

TEST(Folders, WithoutHomeUseTheUsersEntryAndStayAbsolute) {
  ScopedEnv env;
  // The resulting home depends on the machine, so only its form is checked.
  env.set("HOME", nullptr);
  env.set("XDG_CONFIG_HOME", nullptr);
  env.set("XDG_DATA_HOME", nullptr);
  EXPECT_TRUE(home_dir().is_absolute());
  EXPECT_TRUE(config_dir().is_absolute());
  EXPECT_EQ(config_dir().filename(), "io.tessmerel.workbench");
  EXPECT_EQ(log_dir(), local_data_dir() / "logs");
}

}  // namespace
}  // namespace tessmerel::config
