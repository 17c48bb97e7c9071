// The application's own update for the end-to-end tests: the application run as an AppImage
// would hold it (a small, stripped copy of this build in a folder of its own, named by
// APPIMAGE) and a newer build of it, signed with a test key, on an HTTPS feed on 127.0.0.1.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/harness.h"
#include "platform/updater/feed_fixture.h"
#include "platform/updater/signer.h"

namespace tessmerel::e2e {

inline constexpr const char* kNewVersion = "9.9.9";

class SignedUpdate {
 public:
  using FeedRoute = tessmerel::testing::FeedRoute;

  // Makes the copy under <root>/apps and points the application at the feed and the test key.
  void prepare(Sandbox& sandbox) {
    root_ = sandbox.root();
    apps = root_ / "apps";
    std::filesystem::create_directories(apps);
    appimage = apps / "Tessmerel.AppImage";
    const std::string strip = "strip -o '" + appimage.string() + "' '" TESSMEREL_DESKTOP_BIN "'";
    ASSERT_EQ(std::system(strip.c_str()), 0);
    ::chmod(appimage.c_str(), 0755);
    old_bytes = tessmerel::testing::read_whole(appimage);
    // The new build: the same program with a few more bytes.
    new_bytes = old_bytes + "\n# Tessmerel " + kNewVersion + "\n";
    sandbox.set_env("TESSMEREL_RELEASES_URL", feed.base());
    sandbox.set_env("TESSMEREL_UPDATER_PUBKEY", signer.public_key_config());
    sandbox.set_env("TESSMEREL_UPDATER_CA_FILE", tessmerel::testing::FeedServer::ca_file().string());
  }

  // Later starts run the copy, as the AppImage runtime starts it.
  void run_from_appimage(Sandbox& sandbox) const {
    sandbox.set_program(appimage);
    sandbox.set_env("APPIMAGE", appimage.string());
  }

  // Serves the new version, signed over `signed_bytes`, with `build` as the file.
  void publish(const std::string& signed_bytes, const FeedRoute& build) {
    const std::string signature =
        signer.sign(signed_bytes, {true, std::string("timestamp:1\tfile:Tessmerel.AppImage\tversion:") + kNewVersion,
                                   "signature from the release key"});
    feed.set(kFeedPath,
             {.body = tessmerel::testing::manifest_json(kNewVersion, arch_key(), feed.url("/build"), signature)});
    feed.set("/build", build);
  }
  // The new build, served whole.
  void publish() { publish(new_bytes, {.body = new_bytes}); }

  // The new build, its transfer held part way until resume_gate() exists (however long the
  // notice takes to come up on a loaded machine), 100 s at most: the application gives up on a
  // transfer that sends nothing for 120 s.
  FeedRoute build_held_part_way() const {
    return {.body = new_bytes, .pause_after = 1 << 20, .pause_seconds = 100, .resume_when = resume_gate()};
  }
  std::filesystem::path resume_gate() const { return root_ / "resume-the-transfer"; }

  std::filesystem::path update_cache() const { return root_ / "cache" / "io.tessmerel.workbench" / "updates"; }

  // After a restart asked of the process `pid`: the same process now runs the new file, which
  // holds the signed bytes, after one quit sequence; nothing is left beside the application or
  // in the download cache.
  void expect_restarted_into_new_build(const AppProcess& app, pid_t pid) const {
    EXPECT_EQ(app.pid(), pid);
    EXPECT_TRUE(process_alive(pid)) << app.log();
    std::error_code ec;
    EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec), appimage);
    EXPECT_TRUE(tessmerel::testing::read_whole(appimage) == new_bytes) << "the installed file is not the signed build";
    const std::string log = app.log();
    EXPECT_EQ(count_of(log, std::string("Tessmerel ") + kNewVersion + " installed; restarting"), 1u) << log;
    EXPECT_EQ(count_of(log, "restarting into " + appimage.string()), 1u) << log;
    EXPECT_EQ(count_of(log, "] quitting\n"), 1u) << log;
    EXPECT_EQ(names_in(apps), std::vector<std::string>{"Tessmerel.AppImage"});
    EXPECT_TRUE(names_in(update_cache()).empty()) << ::testing::PrintToString(names_in(update_cache()));
  }
  // Nothing was installed and no restart asked: the old file stays, the process runs on.
  void expect_not_restarted(const AppProcess& app, pid_t pid) const {
    EXPECT_EQ(app.pid(), pid);
    EXPECT_TRUE(process_alive(pid)) << app.log();
    EXPECT_TRUE(tessmerel::testing::read_whole(appimage) == old_bytes) << "replaced although the restart was held";
    const std::string log = app.log();
    EXPECT_EQ(log.find("installing Tessmerel"), std::string::npos) << log;
    EXPECT_EQ(log.find("restarting into"), std::string::npos) << log;
  }

  // The names in a folder, sorted (none when it cannot be read).
  static std::vector<std::string> names_in(const std::filesystem::path& dir) {
    std::vector<std::string> out;
    for (const auto& p : tessmerel::testing::files_in(dir)) out.push_back(p.filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  static std::size_t count_of(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
    return n;
  }

  tessmerel::testing::FeedServer feed;
  tessmerel::testing::TestSigner signer;
  std::filesystem::path apps;
  std::filesystem::path appimage;
  std::string old_bytes;
  std::string new_bytes;

 private:
  static constexpr const char* kFeedPath = "/desktop/stable/latest.json";
  static std::string arch_key() {
#if defined(__x86_64__)
    return "linux-x86_64-appimage";
#elif defined(__aarch64__)
    return "linux-aarch64-appimage";
#else
#error "no release key for this architecture"
#endif
  }
  std::filesystem::path root_;
};

}  // namespace tessmerel::e2e
