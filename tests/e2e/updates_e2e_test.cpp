// The application's own update end to end: the real application started from a copy at
// APPIMAGE, a signed build on an HTTPS feed on 127.0.0.1, the page commands of the settings
// page, and the restart into the new file in the same process.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "e2e/harness.h"
#include "platform/updater/feed_fixture.h"
#include "platform/updater/signer.h"

namespace tessmerel::e2e {
namespace {

namespace fs = std::filesystem;
using tessmerel::testing::FeedRoute;
using tessmerel::testing::FeedServer;
using tessmerel::testing::TestSigner;

constexpr const char* kFeedPath = "/desktop/stable/latest.json";
constexpr const char* kNewVersion = "9.9.9";

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}

std::string arch_key() {
#if defined(__x86_64__)
  return "linux-x86_64-appimage";
#elif defined(__aarch64__)
  return "linux-aarch64-appimage";
#else
#error "no release key for this architecture"
#endif
}

class UpdatesE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    xvfb = std::make_unique<Xvfb>();
    sandbox = std::make_unique<Sandbox>();
    // The application as an AppImage would hold it: a small (stripped) copy of this build in
    // a folder of its own, and the new build the same program with a few more bytes.
    apps = sandbox->root() / "apps";
    fs::create_directories(apps);
    appimage = apps / "Tessmerel.AppImage";
    const std::string strip = "strip -o '" + appimage.string() + "' '" TESSMEREL_DESKTOP_BIN "'";
    ASSERT_EQ(std::system(strip.c_str()), 0);
    ::chmod(appimage.c_str(), 0755);
    old_bytes = read_file(appimage);
    new_bytes = old_bytes + "\n# Tessmerel " + kNewVersion + "\n";

    sandbox->set_env("TESSMEREL_RELEASES_URL", feed.base());
    sandbox->set_env("TESSMEREL_UPDATER_PUBKEY", signer.public_key_config());
    sandbox->set_env("TESSMEREL_UPDATER_CA_FILE", FeedServer::ca_file().string());
  }
  void TearDown() override {
    app.reset();
    sandbox.reset();
    xvfb.reset();
  }

  // Serves the new version, signed over `signed_bytes`, with `served` as the file.
  void publish(const std::string& signed_bytes, FeedRoute build) {
    const std::string signature =
        signer.sign(signed_bytes, {true, std::string("timestamp:1\tfile:Tessmerel.AppImage\tversion:") + kNewVersion,
                                   "signature from the release key"});
    feed.set(kFeedPath, {.body = tessmerel::testing::manifest_json(kNewVersion, arch_key(), feed.url("/build"), signature)});
    feed.set("/build", build);
  }

  void start_from_appimage() {
    sandbox->set_program(appimage);
    sandbox->set_env("APPIMAGE", appimage.string());
    start();
  }
  void start() {
    app = std::make_unique<AppProcess>(*sandbox, xvfb->display());
    wait_for_bridge();
  }
  void wait_for_bridge() {
    Json ready = eval_until(sock(), "return typeof window.__TESSMEREL__", "object", 60s);
    ASSERT_EQ(ready, "object") << app->log();
  }
  fs::path sock() const { return sandbox->control_socket(); }

  // What the settings page's "Check for updates" sends.
  void check_for_updates() {
    Json r = eval(sock(), "await window.__TESSMEREL__.invoke('check_for_updates'); return true");
    ASSERT_TRUE(r.value("ok", false)) << r.dump();
  }
  bool log_shows(const std::string& text, std::chrono::milliseconds limit = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (app->log().find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(50ms);
    }
    return true;
  }
  fs::path update_cache() const { return sandbox->root() / "cache" / "io.tessmerel.workbench" / "updates"; }

  std::unique_ptr<Xvfb> xvfb;
  std::unique_ptr<Sandbox> sandbox;
  std::unique_ptr<AppProcess> app;
  FeedServer feed;
  TestSigner signer;
  fs::path apps;
  fs::path appimage;
  std::string old_bytes;
  std::string new_bytes;
};

TEST_F(UpdatesE2E, CheckDownloadsThenRestartRunsTheSignedBuildInTheSameProcess) {
  publish(new_bytes, {.body = new_bytes});
  start_from_appimage();
  const pid_t pid = app->pid();

  check_for_updates();
  ASSERT_TRUE(log_shows(std::string("Tessmerel ") + kNewVersion + " downloaded; installs on restart or quit", 60s))
      << app->log();
  EXPECT_TRUE(read_file(appimage) == old_bytes) << "replaced before the restart was asked for";

  // What the settings page's "Restart" sends.
  Json clicked = eval(sock(), "window.__TESSMEREL__.invoke('restart_to_update'); return true");
  ASSERT_TRUE(clicked.value("ok", false)) << clicked.dump();
  ASSERT_TRUE(log_shows("restarting into " + appimage.string())) << app->log();

  // The same process now runs the new file, which holds the signed bytes.
  wait_for_bridge();
  EXPECT_FALSE(app->wait_exit(0ms));
  EXPECT_EQ(app->pid(), pid);
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(pid) + "/exe"), appimage);
  EXPECT_TRUE(read_file(appimage) == new_bytes) << "the installed file is not the signed build";
  const std::string log = app->log();
  EXPECT_NE(log.find(std::string("Tessmerel ") + kNewVersion + " installed; restarting"), std::string::npos) << log;
  EXPECT_EQ(count_of(log, "] quitting\n"), 1u) << log;
  // Nothing is left beside the application or in the download cache.
  EXPECT_EQ(names_in(apps), std::vector<std::string>{"Tessmerel.AppImage"});
  EXPECT_TRUE(names_in(update_cache()).empty());

  ASSERT_TRUE(control(sock(), Json{{"op", "close"}, {"window", "main"}})["ok"]);
  auto code = app->wait_exit(30s);
  ASSERT_TRUE(code.has_value()) << app->log();
  EXPECT_EQ(*code, 0) << app->log();
}

TEST_F(UpdatesE2E, QuittingWithADownloadedBuildInstallsItAndDoesNotRestart) {
  publish(new_bytes, {.body = new_bytes});
  start_from_appimage();

  check_for_updates();
  ASSERT_TRUE(log_shows(std::string("Tessmerel ") + kNewVersion + " downloaded; installs on restart or quit", 60s))
      << app->log();
  ASSERT_TRUE(control(sock(), Json{{"op", "close"}, {"window", "main"}})["ok"]);
  auto code = app->wait_exit(30s);
  ASSERT_TRUE(code.has_value()) << app->log();
  EXPECT_EQ(*code, 0) << app->log();

  const std::string log = app->log();
  EXPECT_NE(log.find(std::string("Tessmerel ") + kNewVersion + " installed; it starts next time"), std::string::npos)
      << log;
  EXPECT_EQ(log.find("restarting"), std::string::npos) << log;
  EXPECT_EQ(count_of(log, "] quitting\n"), 1u) << log;
  EXPECT_TRUE(read_file(appimage) == new_bytes);
  EXPECT_EQ(names_in(apps), std::vector<std::string>{"Tessmerel.AppImage"});
}

TEST_F(UpdatesE2E, WithoutAnAppImageUpdatesAreUnavailable) {
  publish(new_bytes, {.body = new_bytes});
  start();  // the build's own binary, no APPIMAGE

  check_for_updates();
  ASSERT_TRUE(log_shows("this build cannot update itself: ")) << app->log();
  EXPECT_TRUE(feed.requests().empty()) << "the feed was asked although nothing could be installed";
}

}  // namespace
}  // namespace tessmerel::e2e
