// The Debian package of this build (made by CPack beforehand, see CMakeLists.txt): its control
// fields, its files and maintainer scripts as dpkg-deb reads them, and the program unpacked
// from it started under Xvfb with openbox. An installed program has no control channel: it is
// watched from outside, through its window (a screenshot compared with the test build's own
// welcome page), the X server (xdotool) and its log.
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/harness.h"
#include "e2e/workbench_fixture.h"

namespace tessmerel::e2e {
namespace {

struct Ran {
  int code = -1;
  std::string out;
};

// A shell command's standard output (standard error joined to it) and exit code.
Ran sh(const std::string& command) {
  Ran r;
  if (FILE* p = ::popen((command + " 2>&1").c_str(), "r")) {
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) r.out.append(buf, n);
    const int status = ::pclose(p);
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  return r;
}

std::string quoted(const fs::path& path) { return "'" + path.string() + "'"; }

// The one .deb the package step left in its folder.
fs::path the_package() {
  std::vector<fs::path> found;
  if (fs::is_directory(TESSMEREL_PACKAGE_DIR))
    for (const auto& entry : fs::directory_iterator(TESSMEREL_PACKAGE_DIR))
      if (entry.path().extension() == ".deb") found.push_back(entry.path());
  return found.size() == 1 ? found.front() : fs::path();
}

class PackageE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    deb = the_package();
    ASSERT_FALSE(deb.empty()) << "no single .deb in " << TESSMEREL_PACKAGE_DIR << " (the package step runs first)";
    sandbox = std::make_unique<Sandbox>();
  }

  // dpkg-deb -f: the named control field.
  std::string field(const std::string& name) const {
    Ran r = sh("dpkg-deb -f " + quoted(deb) + " " + name);
    while (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
    return r.code == 0 ? r.out : std::string();
  }

  // The package's files unpacked under <sandbox>/root, as dpkg would place them under /.
  fs::path unpack() const {
    const fs::path root = sandbox->root() / "root";
    EXPECT_EQ(sh("dpkg-deb -x " + quoted(deb) + " " + quoted(root)).code, 0);
    return root;
  }

  fs::path deb;
  std::unique_ptr<Sandbox> sandbox;
};

TEST_F(PackageE2E, ControlFieldsNameThePackageAndTheLibrariesItNeeds) {
  EXPECT_EQ(field("Package"), "tessmerel-desktop");
  EXPECT_EQ(field("Version"), TESSMEREL_APP_VERSION);
  EXPECT_EQ(field("Architecture") + "\n", sh("dpkg --print-architecture").out);
  EXPECT_EQ(deb.filename().string(), "tessmerel-desktop_" TESSMEREL_APP_VERSION "_" + field("Architecture") + ".deb");
  EXPECT_FALSE(field("Maintainer").empty());
  EXPECT_FALSE(field("Description").empty());
  // Found by dpkg-shlibdeps from the libraries the program links, each with its lowest version; libcurl4 and
  // libsodium23 are named by the package itself, as the updater loads them only when it first makes a request
  // or checks a signature.
  const std::string depends = field("Depends");
  std::set<std::string> versioned_needs, needs;
  const std::regex entry(R"((?:^|,)\s*([a-z0-9.+-]+)( \(>= [^)]+\))?)");
  for (std::sregex_iterator it(depends.begin(), depends.end(), entry), end; it != end; ++it) {
    needs.insert((*it)[1].str());
    if ((*it)[2].matched) versioned_needs.insert((*it)[1].str());
  }
  for (const char* package : {"libc6", "libstdc++6", "libgtk-3-0", "libwebkit2gtk-4.1-0", "libbrotli1"})
    EXPECT_TRUE(versioned_needs.contains(package)) << package << " missing from: " << depends;
  for (const char* package : {"libcurl4", "libsodium23"}) EXPECT_TRUE(needs.contains(package)) << package << " missing from: " << depends;
  // Nothing of the build's own tools: no development or test packages.
  EXPECT_FALSE(std::regex_search(depends, std::regex(R"(-dev\b|gtest|gmock|benchmark)"))) << depends;
}

TEST_F(PackageE2E, HoldsTheStrippedProgramItsWebProcessExtensionDesktopEntryAndIcons) {
  // Every file, with its mode and owner, as dpkg-deb lists them.
  std::map<std::string, std::string> files;
  std::istringstream listing(sh("dpkg-deb -c " + quoted(deb)).out);
  for (std::string line; std::getline(listing, line);) {
    std::istringstream words(line);
    std::string mode, owner, size, date, time, path;
    words >> mode >> owner >> size >> date >> time >> path;
    if (!mode.starts_with("d")) files[path] = mode + " " + owner;
  }
  const std::string icon = "/apps/io.tessmerel.workbench.png";
  const std::map<std::string, std::string> expected = {
      {"./usr/bin/tessmerel-desktop", "-rwxr-xr-x root/root"},
      {"./usr/lib/tessmerel-desktop/web-process/tessmerel-web-process.so", "-rw-r--r-- root/root"},
      {"./usr/libexec/tessmerel-desktop/tessmerel-log", "-rwxr-xr-x root/root"},
      {"./usr/share/applications/io.tessmerel.workbench.desktop", "-rw-r--r-- root/root"},
      {"./usr/share/icons/hicolor/32x32" + icon, "-rw-r--r-- root/root"},
      {"./usr/share/icons/hicolor/64x64" + icon, "-rw-r--r-- root/root"},
      {"./usr/share/icons/hicolor/128x128" + icon, "-rw-r--r-- root/root"},
      {"./usr/share/icons/hicolor/256x256" + icon, "-rw-r--r-- root/root"},
      {"./usr/share/doc/tessmerel-desktop/copyright", "-rw-r--r-- root/root"},
      {"./usr/share/doc/tessmerel-desktop/changelog.gz", "-rw-r--r-- root/root"},
  };
  // In particular no mimeinfo.cache: the desktop database belongs to the system.
  EXPECT_EQ(files, expected);

  const fs::path root = unpack();
  const fs::path program = root / "usr/bin/tessmerel-desktop";
  // Stripped: neither a symbol table nor debugging information.
  for (const fs::path& binary : {program, root / "usr/libexec/tessmerel-desktop/tessmerel-log"}) {
    const Ran sections = sh("readelf -S --wide " + quoted(binary));
    ASSERT_EQ(sections.code, 0) << sections.out;
    EXPECT_NE(sections.out.find(".text"), std::string::npos) << binary;
    EXPECT_EQ(sections.out.find(".symtab"), std::string::npos) << binary;
    EXPECT_EQ(sections.out.find(".debug_info"), std::string::npos) << binary;
  }
  // The web-process extension is stripped too, and offers the engine its entry point.
  const fs::path extension = root / "usr/lib/tessmerel-desktop/web-process/tessmerel-web-process.so";
  const Ran extension_sections = sh("readelf -S --wide " + quoted(extension));
  EXPECT_EQ(extension_sections.out.find(".debug_info"), std::string::npos) << extension_sections.out;
  EXPECT_NE(sh("readelf --dyn-syms --wide " + quoted(extension)).out.find(" webkit_web_extension_initialize"),
            std::string::npos);
  // Nor does every start load the libraries the updater loads when it first needs them.
  const Ran dynamic = sh("readelf -d --wide " + quoted(program));
  ASSERT_EQ(dynamic.code, 0) << dynamic.out;
  EXPECT_NE(dynamic.out.find("(NEEDED)"), std::string::npos) << dynamic.out;
  for (const char* library : {"libcurl", "libsodium"})
    EXPECT_EQ(dynamic.out.find(library), std::string::npos) << library << " is loaded with the program:\n" << dynamic.out;

  // tessmerel:// links reach the program through its entry.
  const fs::path entry = root / "usr/share/applications/io.tessmerel.workbench.desktop";
  EXPECT_EQ(sh("desktop-file-validate " + quoted(entry)).code, 0);
  const std::string text = read_file(entry);
  EXPECT_NE(text.find("\nExec=tessmerel-desktop %u\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nMimeType=x-scheme-handler/tessmerel;\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nIcon=io.tessmerel.workbench\n"), std::string::npos) << text;

  // Each icon is a PNG of the size its folder names (width and height from the IHDR chunk).
  for (int size : {32, 64, 128, 256}) {
    const std::string png = read_file(root / ("usr/share/icons/hicolor/" + std::to_string(size) + "x" +
                                              std::to_string(size) + icon));
    ASSERT_GE(png.size(), 24u) << size;
    EXPECT_EQ(png.substr(1, 3), "PNG") << size;
    auto be32 = [&](std::size_t at) {
      return (std::uint32_t(std::uint8_t(png[at])) << 24) | (std::uint32_t(std::uint8_t(png[at + 1])) << 16) |
             (std::uint32_t(std::uint8_t(png[at + 2])) << 8) | std::uint32_t(std::uint8_t(png[at + 3]));
    };
    EXPECT_EQ(be32(16), std::uint32_t(size));
    EXPECT_EQ(be32(20), std::uint32_t(size));
  }
}

// The documents Debian asks of every package: the copyright in its machine-readable form, and
// the changelog, compressed without a name or a time, whose latest entry is this version. Where
// lintian is installed, it finds no error in the package.
TEST_F(PackageE2E, CarriesItsCopyrightAndChangelogAsDebianReadsThem) {
  const fs::path root = unpack();
  const fs::path doc = root / "usr/share/doc/tessmerel-desktop";
  const std::string copyright = read_file(doc / "copyright");
  EXPECT_TRUE(copyright.starts_with("Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"))
      << copyright;
  EXPECT_NE(copyright.find("\nUpstream-Name: tessmerel-desktop\n"), std::string::npos) << copyright;
  EXPECT_NE(copyright.find("\nFiles: *\n"), std::string::npos) << copyright;
  // Each licence a paragraph names is written out in the file: after its "License:" line in that
  // paragraph or in a paragraph of its own.
  std::set<std::string> named, written;
  std::istringstream lines(copyright);
  std::string licence;
  for (std::string line; std::getline(lines, line);) {
    if (!licence.empty() && line.starts_with(" ")) written.insert(licence);
    licence = line.starts_with("License: ") ? line.substr(9) : std::string();
    if (!licence.empty()) named.insert(licence);
  }
  EXPECT_FALSE(named.empty());
  EXPECT_EQ(named, written) << copyright;

  const std::string gz = read_file(doc / "changelog.gz");
  ASSERT_GE(gz.size(), 10u);
  EXPECT_EQ(gz.substr(0, 2), "\x1f\x8b") << "not gzip";
  EXPECT_EQ(gz[3] & 0x08, 0) << "the compressed file keeps a name";
  EXPECT_EQ(gz.substr(4, 4), std::string(4, '\0')) << "the compressed file keeps a time";
  const Ran version = sh("dpkg-parsechangelog -l " + quoted(doc / "changelog.gz") + " -S Version");
  EXPECT_EQ(version.code, 0) << version.out;
  EXPECT_EQ(version.out, TESSMEREL_APP_VERSION "\n");
  EXPECT_EQ(sh("dpkg-parsechangelog -l " + quoted(doc / "changelog.gz") + " -S Source").out, "tessmerel-desktop\n");

  if (sh("command -v lintian").code == 0) {
    const Ran lint = sh("lintian --no-cfg " + quoted(deb));
    EXPECT_FALSE(std::regex_search(lint.out, std::regex(R"((^|\n)E: )"))) << lint.out;
  }
}

// The scripts run with stand-ins for the two refresh programs on PATH (which write down how
// they were called), and with neither program there at all.
TEST_F(PackageE2E, MaintainerScriptsRefreshTheDesktopDatabaseAndIconCache) {
  const fs::path control = sandbox->root() / "control";
  ASSERT_EQ(sh("dpkg-deb -e " + quoted(deb) + " " + quoted(control)).code, 0);
  const fs::path stubs = sandbox->root() / "stubs", calls = sandbox->root() / "calls", empty = sandbox->root() / "empty";
  fs::create_directories(stubs);
  fs::create_directories(empty);
  for (const char* name : {"update-desktop-database", "gtk-update-icon-cache"}) {
    std::ofstream(stubs / name) << "#!/bin/sh\necho \"$(basename \"$0\") $*\" >> " << quoted(calls) << "\n";
    fs::permissions(stubs / name, fs::perms::owner_all);
  }
  const bool icon_theme = fs::exists("/usr/share/icons/hicolor/index.theme");
  const std::string refreshed = std::string("update-desktop-database -q /usr/share/applications\n") +
                                (icon_theme ? "gtk-update-icon-cache -q -t -f /usr/share/icons/hicolor\n" : "");
  struct Case {
    const char* script;
    const char* action;
    bool refreshes;
  };
  for (const Case& c : {Case{"postinst", "configure", true}, Case{"postrm", "remove", true},
                        Case{"postrm", "purge", true}, Case{"postrm", "upgrade", false},
                        Case{"postinst", "abort-upgrade", false}}) {
    SCOPED_TRACE(std::string(c.script) + " " + c.action);
    const fs::path script = control / c.script;
    ASSERT_TRUE(fs::exists(script));
    EXPECT_NE(fs::status(script).permissions() & fs::perms::owner_exec, fs::perms::none);
    fs::remove(calls);
    const Ran with = sh("PATH=" + quoted(stubs) + ":/usr/bin:/bin " + quoted(script) + " " + c.action);
    EXPECT_EQ(with.code, 0) << with.out;
    EXPECT_EQ(read_file(calls), c.refreshes ? refreshed : "");
    // Without the programs (a system without desktop-file-utils) the scripts still succeed.
    const Ran without = sh("PATH=" + quoted(empty) + " /bin/sh " + quoted(script) + " " + c.action);
    EXPECT_EQ(without.code, 0) << without.out;
  }
}

// The unpacked program in a desktop session: Xvfb and openbox.
class UnpackedProgramE2E : public PackageE2E {
 protected:
  void SetUp() override {
    for (const char* program : {OPENBOX_PROGRAM, XDOTOOL_PROGRAM})
      if (std::string_view(program).empty()) GTEST_SKIP() << "needs openbox and xdotool";
    if (sh("command -v import && command -v compare").code != 0) GTEST_SKIP() << "needs ImageMagick";
    PackageE2E::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    xvfb = std::make_unique<Xvfb>();
    window_manager = std::make_unique<HelperProcess>(
        *sandbox, xvfb->display(), std::vector<std::string>{OPENBOX_PROGRAM, "--sm-disable"}, "openbox.log");
    ASSERT_TRUE(poll_until([&] { return x("xprop -root _NET_SUPPORTING_WM_CHECK").out.find("window id") !=
                                        std::string::npos; },
                           20s))
        << "openbox did not start (Xvfb on " << xvfb->display() << (xvfb->running() ? " running" : " gone")
        << "): " << read_file(window_manager->log_path());
  }
  void TearDown() override {
    app.reset();
    window_manager.reset();
    xvfb.reset();
  }

  Ran x(const std::string& command) const { return sh("DISPLAY=" + xvfb->display() + " " + command); }

  // The visible window "Tessmerel" of a process (`main`); 0 while there is none.
  std::uint64_t main_window_of(pid_t pid) const {
    std::istringstream ids(x(std::string(XDOTOOL_PROGRAM) + " search --onlyvisible --pid " + std::to_string(pid)).out);
    for (std::uint64_t id; ids >> id;)
      if (x(std::string(XDOTOOL_PROGRAM) + " getwindowname " + std::to_string(id)).out == "Tessmerel\n") return id;
    return 0;
  }

  bool capture(std::uint64_t window, const fs::path& png) const {
    return x("import -window " + std::to_string(window) + " " + quoted(png)).code == 0 && fs::exists(png);
  }

  // How many pixels of two captures differ beyond a small colour tolerance; -1 when they cannot
  // be compared (other sizes). ImageMagick writes large counts as floating point ("1.02e+06").
  static double differing_pixels(const fs::path& a, const fs::path& b) {
    const Ran r = sh("compare -metric AE -fuzz 2% " + quoted(a) + " " + quoted(b) + " null:");
    if (r.code > 1) return -1;
    try {
      return std::stod(r.out);
    } catch (...) {
      return -1;
    }
  }

  // True when a capture is one colour throughout (a window not drawn yet, a blank page).
  static bool plain(const fs::path& png) {
    const Ran r = sh("identify -format '%[fx:standard_deviation]' " + quoted(png));
    try {
      return r.code != 0 || std::stod(r.out) < 0.01;
    } catch (...) {
      return true;
    }
  }

  // The test build's own welcome page in `main`, drawn and still, captured: what the unpacked
  // program must show.
  fs::path reference_welcome() {
    Sandbox reference;
    AppProcess build_app(reference, xvfb->display(), {}, "reference.log");
    const Json page = eval_until(reference.control_socket(), kShownPage, "welcome|Welcome to Tessmerel", 60s);
    EXPECT_EQ(page, "welcome|Welcome to Tessmerel") << build_app.log();
    const fs::path shot = fs::path(TESSMEREL_BINARY_DIR) / "e2e-package-reference.png";
    const fs::path again = sandbox->root() / "again.png";
    std::uint64_t window = 0;
    const bool still = poll_until(
        [&] {
          window = window ? window : main_window_of(build_app.pid());
          if (!window || !capture(window, shot) || plain(shot)) return false;
          std::this_thread::sleep_for(300ms);
          return capture(window, again) && differing_pixels(shot, again) == 0;
        },
        30s);
    EXPECT_TRUE(still) << "the test build's welcome page was not drawn, or did not settle: " << shot;
    return shot;
  }

  // Starts the unpacked program with a fresh home and waits until its window shows what
  // `reference` shows; the last capture is kept in the build folder either way.
  ::testing::AssertionResult start_unpacked(const fs::path& reference) {
    sandbox->set_program(unpack() / "usr/bin/tessmerel-desktop");
    app = std::make_unique<AppProcess>(*sandbox, xvfb->display());
    const fs::path shot = fs::path(TESSMEREL_BINARY_DIR) / "e2e-package-welcome.png";
    double differing = -2;
    const bool drawn = poll_until(
        [&] {
          const std::uint64_t window = main_window_of(app->pid());
          if (!window || !capture(window, shot)) return false;
          differing = differing_pixels(reference, shot);
          // A few pixels of tolerance for the text's anti-aliasing; a blank or other page differs
          // in many thousands.
          return differing >= 0 && differing < 200;
        },
        60s);
    if (drawn) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "the unpacked program's window (" << shot << ") differs from "
                                         << reference << " in " << differing << " pixels\n"
                                         << app->log();
  }

  std::unique_ptr<Xvfb> xvfb;
  std::unique_ptr<HelperProcess> window_manager;
  std::unique_ptr<AppProcess> app;
};

// The test switches stay off: the sandbox hands the program a control socket, which an
// installed program never opens.
TEST_F(UnpackedProgramE2E, DrawsTheWelcomePageAndIgnoresTheTestSettings) {
  const fs::path reference = reference_welcome();
  ASSERT_FALSE(HasFailure());
  ASSERT_TRUE(start_unpacked(reference));
  EXPECT_FALSE(fs::exists(sandbox->control_socket())) << "the installed program opened the test control socket";
  // Its log file is written by the writer installed beside it.
  const fs::path log_file = sandbox->root() / "data" / "io.tessmerel.workbench" / "logs" / "Tessmerel.log";
  EXPECT_TRUE(poll_until([&] { return read_file(log_file).find("showing the welcome page") != std::string::npos; }, 30s))
      << read_file(log_file) << app->log();
  EXPECT_FALSE(app->wait_exit(0ms)) << app->log();
  // It found its web-process extension where the package put it.
  EXPECT_EQ(app->log().find("extension that refuses link pings is not in"), std::string::npos) << app->log();
}

// Installed from a package the program is not an AppImage: "Check for Updates…" from the
// menu bar says updates are unavailable. (The notice window
// waits for the end of the first run; the notice is read in the log, as the user reads it.)
TEST_F(UnpackedProgramE2E, CannotUpdateItself) {
  sandbox->set_program(unpack() / "usr/bin/tessmerel-desktop");
  app = std::make_unique<AppProcess>(*sandbox, xvfb->display());
  const fs::path log_file = sandbox->root() / "app.log";
  std::uint64_t main_window = 0;
  ASSERT_TRUE(poll_until(
      [&] {
        main_window = main_window_of(app->pid());
        return main_window && read_file(log_file).find("showing the welcome page") != std::string::npos;
      },
      60s))
      << read_file(log_file);
  const std::string told =
      "notice: Updates unavailable. This build can’t update itself. Get new versions from tessmerel.dev/download.";
  // F10 opens the first menu: About, then Check for Updates…. Pressed again should the menu
  // bar not have taken the first presses yet.
  EXPECT_TRUE(poll_until(
      [&] {
        x(std::string(XDOTOOL_PROGRAM) + " windowactivate --sync " + std::to_string(main_window));
        x(std::string(XDOTOOL_PROGRAM) + " key --delay 150 Escape F10 Down Down Return");
        return poll_until([&] { return read_file(log_file).find(told) != std::string::npos; }, 5s);
      },
      30s))
      << read_file(log_file);
  const std::string log = read_file(log_file);
  EXPECT_NE(log.find("this build cannot update itself: APPIMAGE is not set"), std::string::npos) << log;
  EXPECT_FALSE(app->wait_exit(0ms)) << log;
}

}  // namespace
}  // namespace tessmerel::e2e
