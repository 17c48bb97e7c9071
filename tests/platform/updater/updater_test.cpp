// The update service against a real HTTPS feed on 127.0.0.1: the feed check, the download
// with its caps, stall limit and signature checks, and the install that replaces a file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "platform/updater/feed_fixture.h"
#include "platform/updater/minisign.h"
#include "platform/updater/signer.h"
#include "platform/updater/updater.h"

namespace tessmerel::platform::updater {
namespace {

using testing::FeedRoute;
using testing::FeedServer;
using testing::TestSigner;
using testing::files_in;
using testing::read_whole;

// The most specific platform key for the arch set in the fixture; the feed check also takes the
// plain "linux-x86_64".
constexpr const char* kKey = "linux-x86_64-appimage";


// Gives each test its own HTTPS server, signing key and cache folder, with settings that match
// them. A test then changes one thing, such as a route, a signature or a limit, and looks at how
// check_feed or download_release answers.
class UpdaterFeed : public ::testing::Test {
 protected:
  FeedServer server;
  TestSigner signer;
  // Only the parent exists at first. The "updates" folder is left for the download to create,
  // which is how its mode can be tested, and the destructor removes the parent with everything in
  // it.
  std::filesystem::path cache = testing::make_temp_dir("cache") / "updates";
  UpdaterSettings settings;

  UpdaterFeed() {
    settings.pubkey = signer.public_key_config();
    // The server's certificate is signed by the test authority, so without this file the TLS
    // handshake is refused, as TransportRefusals shows.
    settings.tls.extra_ca_file = FeedServer::ca_file();
    settings.cache_dir = cache;
    settings.arch = "x86_64";
  }
  ~UpdaterFeed() override { std::filesystem::remove_all(cache.parent_path()); }

  // Puts the version into the trusted comment, where the signature covers it. The download
  // compares this version with the announced one, so both must agree for a download to succeed.
  std::string signed_for(const std::string& bytes, const std::string& version, bool prehashed = true) {
    return signer.sign(bytes, {prehashed, "timestamp:1\tfile:build\tversion:" + version, "test"});
  }
  // Builds a release without a feed check, so that a test can pair an announced version, an
  // address and a signature that do not belong together.
  Release release(const std::string& version, const std::string& path, const std::string& signature) {
    return Release{version, server.url(path), signature, std::nullopt, false};
  }
};

// The installed version is 1.2.4 throughout. A check ends in one of three ways: an error, success
// with a release, or success with an empty optional when the feed has nothing newer.
TEST_F(UpdaterFeed, FeedCheckOutcomes) {
  struct Case {
    const char* name;
    FeedRoute route;
    std::optional<std::string> found;  // version found
    std::optional<ErrorKind> error;
  };
  // Too short to hold a minisign signature, yet the checks below succeed with it: the signature is
  // not judged until the download.
  const std::string sig = "c2ln";
  // "1.2.4+2" counts as newer than 1.2.4 because the build part takes part in the order. The
  // nested case is well-formed JSON with a valid version and an empty platform list, so
  // NoValidManifest there comes from its 1000 levels; a manifest that was read but has no entry
  // for this platform gives FallbacksNotFound instead.
  std::vector<Case> cases = {
      {"newer", {.body = testing::manifest_json("1.3.0", kKey, "https://x/b", sig)}, "1.3.0", {}},
      {"plain platform key", {.body = testing::manifest_json("1.3.0", "linux-x86_64", "https://x/b", sig)}, "1.3.0", {}},
      {"same version", {.body = testing::manifest_json("1.2.4", kKey, "https://x/b", sig)}, std::nullopt, {}},
      {"older", {.body = testing::manifest_json("1.2.3", kKey, "https://x/b", sig)}, std::nullopt, {}},
      {"newer build part", {.body = testing::manifest_json("1.2.4+2", kKey, "https://x/b", sig)}, "1.2.4+2", {}},
      {"no entry for us", {.body = testing::manifest_json("1.3.0", "darwin-aarch64", "https://x/b", sig)}, {},
       ErrorKind::FallbacksNotFound},
      {"not found", {.status = 404, .body = "nope"}, {}, ErrorKind::NoValidManifest},
      {"not json", {.body = "<html>"}, {}, ErrorKind::NoValidManifest},
      {"over a mebibyte", {.body = std::string((1 << 20) + 1, ' ')}, {}, ErrorKind::NoValidManifest},
      {"over a mebibyte, no length", {.body = std::string((1 << 20) + 1, ' '), .content_length = false}, {},
       ErrorKind::NoValidManifest},
      {"nested too deep",
       {.body = R"({"version":"1.3.0","platforms":{},"notes":)" + std::string(1000, '[') + std::string(1000, ']') + "}"},
       {}, ErrorKind::NoValidManifest},
      {"version no semver", {.body = testing::manifest_json("latest", kKey, "https://x/b", sig)}, {}, ErrorKind::Other},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case replaces the same route, so the address stays the same and only the answer
    // differs.
    server.set("/latest.json", c.route);
    auto found = check_feed(settings, server.url("/latest.json"), "1.2.4");
    if (c.error) {
      ASSERT_FALSE(found);
      EXPECT_EQ(found.error().kind, *c.error) << found.error().message;
      continue;
    }
    ASSERT_TRUE(found) << found.error().message;
    // Compares presence before the value, because the release below may be read only when there is
    // one.
    ASSERT_EQ(found->has_value(), c.found.has_value());
    if (c.found) {
      EXPECT_EQ((*found)->version, *c.found);
    }
  }
  // No route was set for this path, so this is the server's answer to an unknown address.
  EXPECT_EQ(check_feed(settings, server.url("/missing"), "1.2.4").error().message,
            "Could not fetch a valid release JSON from the remote");
  // The feed's own text in a message is one short line: a line break in it cannot forge a log
  // line, and a long one cannot fill the settings page.
  server.set("/latest.json",
             {.body = testing::manifest_json("1.3.0\n[forged] " + std::string(2000, 'x'), kKey, "https://x/b", sig)});
  // The text is cut at 80 characters, counted before escaping: "1.3.0" is 5, the line break 1,
  // "[forged]" 8 and the space 1, which leaves 65 of the x's. The line break is then shown as a
  // backslash and an n.
  EXPECT_EQ(check_feed(settings, server.url("/latest.json"), "1.2.4").error().message,
            "The release version 1.3.0\\n[forged] " + std::string(65, 'x') + "… is not a semantic version.");
}

TEST_F(UpdaterFeed, TransportRefusals) {
  server.set("/latest.json", {.body = testing::manifest_json("1.3.0", kKey, "https://x/b", "c2ln")});
  // Without the test authority the server's certificate is not trusted.
  UpdaterSettings untrusted = settings;
  // Everything else stays equal to the working settings, so the refusal can come only from the
  // missing authority.
  untrusted.tls.extra_ca_file.reset();
  auto tls = check_feed(untrusted, server.url("/latest.json"), "1.2.4");
  ASSERT_FALSE(tls);
  EXPECT_EQ(tls.error().kind, ErrorKind::Http);
  // Plain http to another host, and other schemes, are refused before any request.
  for (const std::string& url : std::vector<std::string>{"http://example.invalid/latest.json", "file:///etc/passwd", "ftp://127.0.0.1/x"}) {
    auto r = check_feed(settings, url, "1.2.4");
    ASSERT_FALSE(r) << url;
    EXPECT_EQ(r.error().message, "The configured updater endpoint must use a secure protocol like `https`.");
  }
  // Redirects: to https they are followed, to http (even on this machine) and file: never.
  FeedServer plain(false);
  plain.set("/latest.json", {.body = testing::manifest_json("1.3.0", kKey, "https://x/b", "c2ln")});
  server.set("/to-https", {.status = 302, .redirect = server.url("/latest.json")});
  server.set("/to-http", {.status = 302, .redirect = plain.url("/latest.json")});
  server.set("/to-file", {.status = 302, .redirect = "file:///etc/passwd"});
  // The same kind of redirect to an https address succeeds, so the two refusals below are about
  // the target and not about redirects as such.
  EXPECT_TRUE(check_feed(settings, server.url("/to-https"), "1.2.4"));
  EXPECT_FALSE(check_feed(settings, server.url("/to-http"), "1.2.4"));
  EXPECT_FALSE(check_feed(settings, server.url("/to-file"), "1.2.4"));
  // An empty log shows that the redirect was refused before a request went out, not after the
  // answer came back.
  EXPECT_TRUE(plain.requests().empty());
  // A refused download address from the feed is named in one short line.
  for (const std::string& url : {"ftp://evil.example/\n[forged] " + std::string(2000, 'x'),
                                 "not an address\n[forged] " + std::string(2000, 'x')}) {
    SCOPED_TRACE(url.substr(0, 20));
    // The signature itself is well formed, which leaves the address as the reason for the refusal.
    auto r = download_release(settings, Release{"1.3.0", url, signed_for("x", "1.3.0"), std::nullopt, false}, {});
    ASSERT_FALSE(r);
    // Both addresses carry a line break and 2000 filler characters, so an unescaped or uncut
    // address would break one of the two checks below.
    EXPECT_EQ(r.error().message.find('\n'), std::string::npos) << r.error().message;
    EXPECT_LT(r.error().message.size(), 300u) << r.error().message;
  }
}

TEST_F(UpdaterFeed, LoopbackHttpFeedAndItsDownloads) {
  FeedServer plain(false);
  const std::string build = "plain build";
  plain.set("/b", {.body = build});
  plain.set("/latest.json", {.body = testing::manifest_json("1.3.0", kKey, plain.url("/b"), signed_for(build, "1.3.0"))});
  auto found = check_feed(settings, plain.url("/latest.json"), "1.2.4");
  // There are two layers to test: the call may fail, and a successful call may hold no release.
  // The error text is read only in the first case, since a successful result has none.
  ASSERT_TRUE(found && *found) << (found ? "" : found.error().message);
  auto file = download_release(settings, **found, {});
  ASSERT_TRUE(file) << file.error().message;
  EXPECT_EQ(read_whole(file->path), build);
  // A feed over https may not hand out plain http downloads.
  Release https_feed = **found;
  // This flag is the one thing changed from the release that was just downloaded, so it alone
  // decides whether plain http to this machine is allowed.
  https_feed.allow_http_loopback = false;
  EXPECT_EQ(download_release(settings, https_feed, {}).error().kind, ErrorKind::Other);
}

TEST_F(UpdaterFeed, DownloadKeepsAPrivateVerifiedFile) {
  // 3 << 20 is 3145728 bytes, a body large enough to need more than a single small read.
  const std::string build(3 << 20, 'q');
  server.set("/b", {.body = build});
  std::uint64_t seen = 0;
  std::optional<std::uint64_t> total;
  auto file = download_release(settings, release("1.3.0", "/b", signed_for(build, "1.3.0")),
                               [&](std::uint64_t n, std::optional<std::uint64_t> t) {
                                 // The callback gets the bytes added since the last call, not a
                                 // running sum, so the test adds them up and expects the full size
                                 // at the end.
                                 seen += n;
                                 total = t;
                               });
  ASSERT_TRUE(file) << file.error().message;
  EXPECT_EQ(read_whole(file->path), build);
  EXPECT_EQ(file->size, build.size());
  EXPECT_EQ(seen, build.size());
  EXPECT_EQ(total, build.size());
  // The digest in the result must match the file as it lies on disk, because the install relies on
  // it to notice a later change.
  EXPECT_EQ(file->digest, *file_digest(file->path));
  struct stat st {};
  ASSERT_EQ(::stat(file->path.c_str(), &st), 0);
  // Only the user may read or write the file, and only the user may enter the folder, whatever the
  // umask would have allowed.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(cache.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(server.requests().back(), "/b");

  // Without a Content-Length the progress has no total; the legacy form verifies too.
  server.set("/c", {.body = build, .content_length = false});
  // Starts from a value so that the empty total seen below must have come from the callback.
  total = 1;
  auto unsized = download_release(settings, release("1.3.0", "/c", signed_for(build, "1.3.0", false)),
                                  [&](std::uint64_t, std::optional<std::uint64_t> t) { total = t; });
  ASSERT_TRUE(unsized) << unsized.error().message;
  EXPECT_EQ(total, std::nullopt);
}

// A cache folder, or the application's folder above it, that is a symbolic link leads to
// somebody else's files (the configuration folder, the program's own folder): the start's
// clearing and a download refuse it, and nothing there is removed or has its mode changed.
// A cache home that the user made a link is followed.
TEST_F(UpdaterFeed, ACacheFolderReachedThroughALinkIsRefused) {
  const auto root = testing::make_temp_dir("linked");
  const auto config = root / "config";
  const auto program = root / "program";
  std::filesystem::create_directories(config);
  std::filesystem::create_directories(program);
  ::chmod(config.c_str(), 0750);
  ::chmod(program.c_str(), 0755);
  struct File {
    std::filesystem::path path;
    std::string text;
    mode_t mode;
  };
  // Each folder holds one file with a download's name. Clearing that followed the link would
  // delete it, and a changed mode or text in the others would show as well.
  const std::vector<File> files = {{config / "settings.json", "{\"telemetry\":false}", 0600},
                                   {config / "download-0123456789ab.part", "named like a download", 0600},
                                   {program / "Tessmerel.AppImage", "the program", 0755},
                                   {program / "download-ffffffffffff.part", "named like a download", 0644}};
  for (const auto& f : files) {
    std::ofstream(f.path, std::ios::binary) << f.text;
    ::chmod(f.path.c_str(), f.mode);
  }
  // The link is made at one path and the cache folder is asked for at another, which may be the
  // link itself or a folder below it.
  struct Case {
    const char* name;
    std::filesystem::path link;    // the link made
    std::filesystem::path target;  // where it points
    std::filesystem::path cache;   // the cache folder asked for
  };
  const std::vector<Case> cases = {
      {"the cache folder a link to the configuration folder", root / "home1" / "app" / "updates", config,
       root / "home1" / "app" / "updates"},
      {"the application's folder a link to the program's folder", root / "home2" / "app", program,
       root / "home2" / "app" / "updates"},
  };
  // Makes the second case's cache path lead to a folder that exists. If the link were followed,
  // that folder would go from 0755 to the private 0700, which the mode check at the end of the
  // loop would catch.
  std::filesystem::create_directories(program / "updates");
  ::chmod((program / "updates").c_str(), 0755);
  const std::string build = "signed bytes";
  server.set("/b", {.body = build});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::create_directories(c.link.parent_path());
    std::filesystem::create_symlink(c.target, c.link);
    // The result is empty on success and otherwise holds the reason as text.
    auto why = clear_cache(c.cache);
    ASSERT_TRUE(why);
    EXPECT_NE(why->find("symbolic link"), std::string::npos) << *why;
    settings.cache_dir = c.cache;
    // The signature and version are right for the served body, so the folder is all there is to
    // refuse.
    auto file = download_release(settings, release("1.3.0", "/b", signed_for(build, "1.3.0")), {});
    ASSERT_FALSE(file);
    EXPECT_EQ(file.error().kind, ErrorKind::Io);
    EXPECT_NE(file.error().message.find("symbolic link"), std::string::npos) << file.error().message;
    for (const auto& f : files) {
      EXPECT_EQ(read_whole(f.path), f.text) << f.path;
      struct stat st {};
      ASSERT_EQ(::stat(f.path.c_str(), &st), 0) << f.path;
      // 07777 also covers the setuid, setgid and sticky bits, not just the permissions.
      EXPECT_EQ(st.st_mode & 07777, f.mode) << f.path;
    }
    // The two files from the setup and nothing more: the refused download left no new file behind
    // the link.
    EXPECT_EQ(files_in(config).size(), 2u);
    struct stat st {};
    ASSERT_EQ(::stat(config.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0750u);
    ASSERT_EQ(::stat(program.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    ASSERT_EQ(::stat((program / "updates").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
  }

  // A cache home that is a link the user made is followed: the folders below it are ours.
  std::filesystem::create_directories(root / "real-home");
  // Here the link lies above the application's folder, and "app" and "updates" do not exist yet,
  // so the download creates them as real folders on the other side of the link.
  std::filesystem::create_symlink(root / "real-home", root / "home-link");
  settings.cache_dir = root / "home-link" / "app" / "updates";
  auto file = download_release(settings, release("1.3.0", "/b", signed_for(build, "1.3.0")), {});
  ASSERT_TRUE(file) << file.error().message;
  // Looks the file up by the real path, which proves that it was written through the link.
  EXPECT_TRUE(std::filesystem::exists(root / "real-home" / "app" / "updates" / file->path.filename()));
  std::filesystem::remove_all(root);
}

// Every refused download ends with its kind and text, and leaves nothing in the cache.
TEST_F(UpdaterFeed, RefusedDownloadsLeaveNothingBehind) {
  const std::string build(200000, 'z');
  std::string changed = build;
  changed[1000] = 'y';
  TestSigner other;
  const std::string good_sig = signed_for(build, "1.3.0");
  // 300000 bytes lie between the 200000 of the normal build and the 400000 of the two oversized
  // cases, so the cap stays out of the way elsewhere.
  settings.download_cap = 100000 * 3;
  // Well below the 4-second pause of the stalling case, so that the limit ends the download and
  // not the end of the pause.
  settings.stall_limit = std::chrono::milliseconds(1500);

  struct Case {
    const char* name;
    FeedRoute route;
    std::string signature;
    std::string announced;
    ErrorKind kind;
    std::string message;  // empty: not checked
  };
  // Some pairs look alike but end differently. A complete answer of 1000 bytes arrives intact and
  // fails on its signature, while a connection closed after 5000 of 200000 bytes is a transport
  // error. One oversized case is refused for the length it claims, though its body would fit; the
  // other sends no length, so the bytes have to be counted as they arrive. "no version signed"
  // calls the signer directly, because signed_for would add the version.
  const std::vector<Case> cases = {
      {"changed byte", {.body = changed}, good_sig, "1.3.0", ErrorKind::SignatureRejected, ""},
      {"another key", {.body = build}, other.sign(build, {true, "version:1.3.0", "x"}), "1.3.0",
       ErrorKind::SignatureRejected, "The signature was created with a different key than the one provided"},
      {"no version signed", {.body = build}, signer.sign(build, {true, "timestamp:1\tfile:build", "x"}), "1.3.0",
       ErrorKind::SignedVersionMissing, ""},
      {"feed announces another version", {.body = build}, good_sig, "1.4.0", ErrorKind::SignedVersionMismatch,
       "The update was signed for version 1.3.0 but the update endpoint announced version 1.4.0. The endpoint "
       "response may have been tampered with to force installing a different release."},
      {"signature not base64", {.body = build}, "%%%", "1.3.0", ErrorKind::SignatureUndecodable, ""},
      {"short body", {.body = build.substr(0, 1000)}, good_sig, "1.3.0", ErrorKind::SignatureRejected, ""},
      {"early close", {.body = build, .close_after = 5000}, good_sig, "1.3.0", ErrorKind::Http, ""},
      {"not found", {.status = 404, .body = "gone"}, good_sig, "1.3.0", ErrorKind::Network,
       "`Download request failed with status: 404 Not Found`"},
      // The reason phrase is the server's own text: it reaches the notice, the settings page
      // and the log as one short line of text, whatever bytes the server sent.
      {"reason phrase that is not text",
       {.status = 404, .body = "gone", .reason = std::string("Nicht gefunden \xff\x1b[2J")}, good_sig, "1.3.0",
       ErrorKind::Network, "`Download request failed with status: 404 Nicht gefunden \\xff\\u001b[2J`"},
      {"reason phrase of 5000 characters", {.status = 503, .body = "busy", .reason = std::string(5000, 'w')}, good_sig,
       "1.3.0", ErrorKind::Network, "`Download request failed with status: 503 " + std::string(80, 'w') + "…`"},
      {"announced too large", {.body = build, .claimed_length = 400000}, good_sig, "1.3.0", ErrorKind::TooLarge, ""},
      {"body too large", {.body = std::string(400000, 'z'), .content_length = false}, good_sig, "1.3.0",
       ErrorKind::TooLarge, ""},
      {"stalls", {.body = build, .pause_after = 1000, .pause_seconds = 4}, good_sig, "1.3.0", ErrorKind::Network,
       "`The download stopped receiving data. Try again.`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.set("/b", c.route);
    auto file = download_release(settings, release(c.announced, "/b", c.signature), {});
    ASSERT_FALSE(file);
    EXPECT_EQ(file.error().kind, c.kind) << file.error().message;
    if (!c.message.empty()) {
      EXPECT_EQ(file.error().message, c.message);
    }
    // Holds whether the refusal came before the cache folder was made or after, as files_in
    // returns nothing for a folder it cannot read.
    EXPECT_TRUE(files_in(cache).empty());
  }
}

TEST_F(UpdaterFeed, AbortEndsADownloadAtOnce) {
  // Ten bytes arrive and then the server is silent for up to 30 seconds, so the download is
  // waiting for data when the flag is set.
  server.set("/b", {.body = std::string(100000, 'a'), .pause_after = 10, .pause_seconds = 30});
  // Atomic because the stopper thread writes it while the download reads it.
  std::atomic<bool> abort{false};
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    abort = true;
  });
  // The signature is for other content, which does not matter: the download ends before there is a
  // whole file to verify.
  auto file = download_release(settings, release("1.3.0", "/b", signed_for("x", "1.3.0")), {}, &abort);
  // Joined before the first assertion, since a failed ASSERT returns from the test and destroying
  // a thread that is still joinable ends the program.
  stopper.join();
  ASSERT_FALSE(file);
  // An abort has the kind Other, which tells it apart from a stall, reported as Network.
  EXPECT_EQ(file.error().kind, ErrorKind::Other);
  EXPECT_TRUE(files_in(cache).empty());
}

// The install needs no feed or signature: it takes a VerifiedFile, which these tests make by hand
// in the same folder as the target.
class UpdaterInstall : public ::testing::Test {
 protected:
  std::filesystem::path dir = testing::make_temp_dir("install");
  ~UpdaterInstall() override { std::filesystem::remove_all(dir); }

  // Stands in for a finished download by recording the true digest and size of the bytes. The name
  // is fixed, so a second call overwrites the first file.
  VerifiedFile verified(const std::string& bytes) {
    auto path = dir / "cache-file";
    // The temporary stream closes at the end of this statement, so the digest on the next line
    // reads the complete file.
    std::ofstream(path, std::ios::binary) << bytes;
    return VerifiedFile{path, *file_digest(path), bytes.size()};
  }
  // The mode is set after writing because the umask would limit the one given at creation.
  void write(const std::filesystem::path& p, const std::string& text, mode_t mode) {
    std::ofstream(p, std::ios::binary) << text;
    ::chmod(p.c_str(), mode);
  }
};

TEST_F(UpdaterInstall, ReplacesTheFileKeepingItsMode) {
  auto target = dir / "Tessmerel.AppImage";
  // 0751 is an unlikely default, so finding it again later means that it was carried over from the
  // old file.
  write(target, "old build", 0751);
  auto file = verified("new build");
  auto done = install_file(file, target);
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_EQ(read_whole(target), "new build");
  struct stat st {};
  ::stat(target.c_str(), &st);
  EXPECT_EQ(st.st_mode & 07777, 0751u);
  EXPECT_EQ(files_in(dir).size(), 2u);  // the target and the cache file, no temporary
}

TEST_F(UpdaterInstall, CopiesLeftByAnInstallCutShortAreRemovedAndNothingElse) {
  auto target = dir / "Tessmerel.AppImage";
  write(target, "old build", 0755);
  // A copy's name is a dot, the target's name, ".update-" and twelve lowercase hex digits. The
  // names in the next list each break one part of this and must stay, because they may belong to
  // someone else.
  const std::vector<std::string> leftovers = {".Tessmerel.AppImage.update-0123456789ab",
                                              ".Tessmerel.AppImage.update-ffffffffffff"};
  const std::vector<std::string> others = {
      ".Tessmerel.AppImage.update-0123456789AB",   // not a name an install gives
      ".Tessmerel.AppImage.update-0123456789",     // too short
      ".Tessmerel.AppImage.update-0123456789abc",  // too long
      ".Other.AppImage.update-0123456789ab",       // another file's copy
      "Tessmerel.AppImage.update-0123456789ab",    // not hidden
      "notes.txt"};
  for (const auto& name : leftovers) write(dir / name, "half a build", 0600);
  for (const auto& name : others) write(dir / name, "someone's", 0600);
  // The name fits in full, but only files are removed.
  std::filesystem::create_directory(dir / ".Tessmerel.AppImage.update-aaaaaaaaaaaa");  // a folder stays

  auto done = install_file(verified("new build"), target);
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_EQ(read_whole(target), "new build");
  for (const auto& name : leftovers) EXPECT_FALSE(std::filesystem::exists(dir / name)) << name;
  // Reads the content and not just the presence, so a file that was emptied or replaced would also
  // be noticed.
  for (const auto& name : others) EXPECT_EQ(read_whole(dir / name), "someone's") << name;
  EXPECT_TRUE(std::filesystem::is_directory(dir / ".Tessmerel.AppImage.update-aaaaaaaaaaaa"));
}

TEST_F(UpdaterInstall, FailuresLeaveTheOldFileAndNoTemporary) {
  auto target = dir / "Tessmerel.AppImage";
  struct Case {
    const char* name;
    // A function and not a ready value, because the folder is emptied before each case and the
    // files must be made after that.
    std::function<VerifiedFile()> prepare;
  };
  // In the second case the VerifiedFile keeps the digest of "new build" while the file on disk now
  // says "evil build", so the install has to check the bytes again before it replaces the target.
  const std::vector<Case> cases = {
      {"target is a folder",
       [&] {
         std::filesystem::create_directory(target);
         std::ofstream(target / "inside") << "kept";
         return verified("new build");
       }},
      {"cache file changed after verification",
       [&] {
         write(target, "old build", 0755);
         auto f = verified("new build");
         std::ofstream(f.path, std::ios::binary) << "evil build";
         return f;
       }},
      {"cache file gone",
       [&] {
         write(target, "old build", 0755);
         auto f = verified("new build");
         std::filesystem::remove(f.path);
         return f;
       }},
      {"target missing", [&] { return verified("new build"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    // Runs before the state is recorded, since this step creates the target; what is compared
    // afterwards is the state just before the install.
    auto file = c.prepare();
    const bool was_folder = std::filesystem::is_directory(target);
    const bool existed = std::filesystem::exists(target);
    const std::string before = existed && !was_folder ? read_whole(target) : "";
    auto done = install_file(file, target);
    ASSERT_FALSE(done);
    EXPECT_EQ(std::filesystem::is_directory(target), was_folder);
    if (was_folder) {
      EXPECT_EQ(read_whole(target / "inside"), "kept");
    } else if (existed) {
      EXPECT_EQ(read_whole(target), before);
    }
    // Looks for the marker that temporary copies carry in their names, so it works for every case
    // regardless of what else the folder holds.
    for (const auto& p : files_in(dir)) EXPECT_EQ(p.filename().string().find(".update-"), std::string::npos) << p;
  }
}

TEST_F(UpdaterInstall, WhichAppImageCanBeReplaced) {
  auto file = dir / "Tessmerel.AppImage";
  write(file, "x", 0755);
  std::filesystem::create_symlink(file, dir / "link.AppImage");
  // An absolute path to a regular file comes back unchanged.
  EXPECT_EQ(*appimage_target(file.c_str()), file);
  // In order: no path at all, a relative path, a missing file, a folder and a symbolic link, even
  // though the link leads to the file accepted above.
  for (const std::string& bad : std::vector<std::string>{std::string(), std::string("relative/Tessmerel.AppImage"), (dir / "missing").string(),
                                dir.string(), (dir / "link.AppImage").string()}) {
    // The function takes a C string that may be null; the empty entry of the list is turned into
    // that null.
    auto r = appimage_target(bad.empty() ? nullptr : bad.c_str());
    EXPECT_FALSE(r) << bad;
  }
}

// Only this user's downloads go; whatever else is in the folder stays.
TEST_F(UpdaterInstall, CacheClearingRemovesOnlyDownloads) {
  const auto cache = dir / "app" / "updates";
  std::filesystem::create_directories(cache);
  // A download's name is "download-", twelve lowercase hex digits and ".part". The names below
  // miss this by letter case, length or ending.
  const std::vector<std::string> downloads = {"download-0123456789ab.part", "download-ffffffffffff.part"};
  const std::vector<std::string> others = {
      "download-0123456789AB.part",   // not a name a download gets
      "download-0123456789a.part",    // too short
      "download-0123456789abc.part",  // too long
      "download-0123456789ab.partx",  // another ending
      "notes.txt"};
  for (const auto& name : downloads) write(cache / name, "half a build", 0600);
  for (const auto& name : others) write(cache / name, "someone's", 0600);
  write(dir / "elsewhere", "the link's target", 0600);
  // The name matches, but the entry is a link and not a file made by a download, so neither the
  // link nor its target may go.
  std::filesystem::create_symlink(dir / "elsewhere", cache / "download-aaaaaaaaaaaa.part");
  std::filesystem::create_directory(cache / "download-bbbbbbbbbbbb.part");
  write(cache / "download-cccccccccccc.part", "kept", 0600);

  // The second argument names a file to keep, although its name matches like those that are
  // removed.
  EXPECT_EQ(clear_cache(cache, cache / "download-cccccccccccc.part"), std::nullopt);
  for (const auto& name : downloads) EXPECT_FALSE(std::filesystem::exists(cache / name)) << name;
  for (const auto& name : others) EXPECT_EQ(read_whole(cache / name), "someone's") << name;
  // is_symlink looks at the entry itself; exists would follow the link and report on the target.
  EXPECT_TRUE(std::filesystem::is_symlink(cache / "download-aaaaaaaaaaaa.part"));
  EXPECT_EQ(read_whole(dir / "elsewhere"), "the link's target");
  EXPECT_TRUE(std::filesystem::is_directory(cache / "download-bbbbbbbbbbbb.part"));
  EXPECT_EQ(read_whole(cache / "download-cccccccccccc.part"), "kept");
  // Without a folder there is nothing to clear, and no failure.
  EXPECT_EQ(clear_cache(dir / "none" / "app" / "updates"), std::nullopt);
}

// Semantic versioning leaves the build part out of the order, but here it breaks ties, so a
// rebuild of the same version can be offered as an update.
TEST(UpdaterVersions, OrderIncludesTheBuildPart) {
  struct Case {
    const char* a;
    const char* b;
    bool ahead;
  };
  // Numeric parts compare as numbers, so +10 is ahead of +9 and 10.0.0 ahead of 2.0.0, where text
  // order would say the opposite. A build part with letters ranks above a numeric one. Equal
  // versions are not ahead, and text that is no version gives false on either side.
  for (const auto& c : std::vector<Case>{{"1.3.0", "1.3.0-beta.1", true},
                                         {"1.3.0", "1.3.0", false},
                                         {"1.3.0+2", "1.3.0+1", true},
                                         {"1.3.0+1", "1.3.0", true},
                                         {"1.3.0", "1.3.0+1", false},
                                         {"1.3.0+10", "1.3.0+9", true},
                                         {"1.3.0+a", "1.3.0+9", true},
                                         {"2.0.0", "10.0.0", false},
                                         {"nope", "1.0.0", false},
                                         {"1.0.0", "nope", false}}) {
    EXPECT_EQ(version_ahead(c.a, c.b), c.ahead) << c.a << " over " << c.b;
  }
}

}  // namespace
}  // namespace tessmerel::platform::updater
