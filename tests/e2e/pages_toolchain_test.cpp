// scripts/pages-toolchain.sh, which scripts/setup.sh (and so run-app.sh and test.sh) runs at
// every start: `npm ci` only when the pages' lock file or the installed packages changed, or none
// are installed. Run on a small pages folder with an `npm` of the test's own first on PATH, which
// installs as `npm ci` does (node_modules made anew, npm's record of it in
// node_modules/.package-lock.json) and writes down each call.
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "e2e/workbench_fixture.h"

namespace tessmerel::e2e {
namespace {

class PagesToolchain : public ::testing::Test {
 protected:
  void SetUp() override {
    sandbox = std::make_unique<Sandbox>();
    fs::create_directories(pages());
    fs::create_directories(bin());
    write(pages() / "package.json", R"({"name": "pages", "private": true})");
    write(pages() / "package-lock.json", R"({"name": "pages", "lockfileVersion": 3, "packages": {"": {}}})");
    write(bin() / "npm",
          "#!/bin/sh\n"
          "echo \"$*\" >> '" + calls_file().string() + "'\n"
          "if [ -f '" + failing_file().string() + "' ]; then echo 'npm failed' >&2; exit 1; fi\n"
          "if [ \"$1\" = ci ]; then\n"
          "  rm -rf node_modules && mkdir -p node_modules/vite && cp package-lock.json node_modules/.package-lock.json\n"
          "fi\n");
    fs::permissions(bin() / "npm", fs::perms::owner_all);
  }

  static void write(const fs::path& path, const std::string& text) { std::ofstream(path) << text; }

  fs::path pages() const { return sandbox->root() / "pages"; }
  fs::path bin() const { return sandbox->root() / "bin"; }
  fs::path calls_file() const { return sandbox->root() / "npm-calls"; }
  fs::path failing_file() const { return sandbox->root() / "npm-fails"; }

  // Runs the script on the pages folder: its exit code, and the npm calls it made.
  struct Ran {
    int code = -1;
    std::string output;
    std::string npm_calls;
  };
  Ran run() const {
    fs::remove(calls_file());
    Ran r;
    const std::string command = "PATH='" + bin().string() + "':\"$PATH\" bash '" + TESSMEREL_SOURCE_DIR +
                                "/scripts/pages-toolchain.sh' '" + pages().string() + "' 2>&1";
    if (FILE* p = ::popen(command.c_str(), "r")) {
      char buf[4096];
      for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) r.output.append(buf, n);
      const int status = ::pclose(p);
      r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    r.npm_calls = read_file(calls_file());
    return r;
  }

  std::unique_ptr<Sandbox> sandbox;
};

struct Change {
  const char* name;
  std::function<void(const fs::path& pages)> apply;
  bool runs_npm_ci;
};

// After one install, a start runs `npm ci` again only when what is installed may differ from
// what the lock file says.
TEST_F(PagesToolchain, NpmCiRunsOnlyWhenTheLockOrTheInstalledPackagesChanged) {
  const Change changes[] = {
      {"nothing changed", [](const fs::path&) {}, false},
      {"the pages' sources changed", [](const fs::path& p) { write(p / "index.html", "<p>new</p>"); }, false},
      {"the lock file changed",
       [](const fs::path& p) {
         write(p / "package-lock.json", R"({"name": "pages", "lockfileVersion": 3, "packages": {"": {"x": 1}}})");
       },
       true},
      {"a package was installed by hand",
       [](const fs::path& p) { write(p / "node_modules" / ".package-lock.json", R"({"packages": {"extra": {}}})"); },
       true},
      {"npm's record of the installed packages is gone",
       [](const fs::path& p) { fs::remove(p / "node_modules" / ".package-lock.json"); }, true},
      {"node_modules was removed", [](const fs::path& p) { fs::remove_all(p / "node_modules"); }, true},
  };
  for (const Change& change : changes) {
    SCOPED_TRACE(change.name);
    fs::remove_all(pages() / "node_modules");
    const Ran first = run();
    ASSERT_EQ(first.code, 0) << first.output;
    ASSERT_EQ(first.npm_calls, "ci --no-audit --no-fund\n") << first.output;
    ASSERT_TRUE(fs::exists(pages() / "node_modules" / "vite"));

    change.apply(pages());
    const Ran second = run();
    EXPECT_EQ(second.code, 0) << second.output;
    EXPECT_EQ(second.npm_calls, change.runs_npm_ci ? "ci --no-audit --no-fund\n" : "") << second.output;
    // And once it has run, the next start needs none.
    if (change.runs_npm_ci) {
      const Ran third = run();
      EXPECT_EQ(third.code, 0) << third.output;
      EXPECT_EQ(third.npm_calls, "") << third.output;
    }
  }
}

// A failed `npm ci` fails the set-up, and the next start tries it again rather than taking a
// half-made node_modules for installed.
TEST_F(PagesToolchain, AFailedNpmCiIsTriedAgainAtTheNextStart) {
  ASSERT_EQ(run().code, 0);
  write(pages() / "package-lock.json", R"({"name": "pages", "lockfileVersion": 3, "packages": {"": {"y": 2}}})");
  write(failing_file(), "");
  const Ran failed = run();
  EXPECT_NE(failed.code, 0) << failed.output;
  EXPECT_NE(failed.output.find("npm failed"), std::string::npos) << failed.output;

  fs::remove(failing_file());
  const Ran again = run();
  EXPECT_EQ(again.code, 0) << again.output;
  EXPECT_EQ(again.npm_calls, "ci --no-audit --no-fund\n") << again.output;
  EXPECT_EQ(run().npm_calls, "");
}

// Without a lock file there is nothing to pin to: npm install, every time.
TEST_F(PagesToolchain, WithoutALockFileNpmInstallRunsEachTime) {
  fs::remove(pages() / "package-lock.json");
  for (int start = 0; start < 2; ++start) {
    const Ran r = run();
    EXPECT_EQ(r.code, 0) << r.output;
    EXPECT_EQ(r.npm_calls, "install --no-audit --no-fund\n") << r.output;
  }
}

}  // namespace
}  // namespace tessmerel::e2e
