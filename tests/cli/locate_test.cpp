// Locating the tool: the development override, the home folder, native and npm installs, and
// the search for a tool the user already has, against temporary homes built per test.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "cli/locate.h"
#include "cli/paths.h"

namespace fs = std::filesystem;
using namespace tessmerel::cli;

namespace {

// The closure from lookup() holds a pointer to this object, so a FakeEnv must outlive every lookup
// taken from it; the tests therefore keep it in a named local. A name missing from the map gives
// nothing, while one mapped to "" gives an empty string.
struct FakeEnv {
  // The transparent std::less<> lets find() take the string_view as it is, without building a
  // std::string.
  std::map<std::string, std::string, std::less<>> vars;
  EnvLookup lookup() const {
    return [this](std::string_view name) -> std::optional<std::string> {
      auto it = vars.find(name);
      if (it == vars.end()) return std::nullopt;
      return it->second;
    };
  }
};

// Gives each test an empty folder of its own. The helpers take paths relative to it and make the
// parent folders, so a test only names the files and links that matter.
class LocateTree : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array, and root
    // can be set only after the call.
    char tmpl[] = "/tmp/locate-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code overload keeps a failed clean-up from throwing out of TearDown. Symbolic
    // links are removed themselves, not followed.
    fs::remove_all(root, ec);
  }
  // Creates a file (and its folders) holding the text.
  fs::path file(const fs::path& rel, const std::string& text = "#!/bin/sh\n") {
    // An absolute `rel` would replace root in this join and put the file outside the temporary
    // folder.
    const fs::path p = root / rel;
    fs::create_directories(p.parent_path());
    // The unnamed stream closes at the end of this statement, so the text is on file before the
    // caller looks. No execute bit is set, and detection is expected to succeed without one.
    std::ofstream(p, std::ios::binary) << text;
    return p;
  }
  fs::path package(const fs::path& folder_rel, const std::string& json) {
    return file(folder_rel / "package.json", json);
  }
  // The target is stored as written, so a relative one counts from the link's own folder, not from
  // root: "versions/0.5.0" at "home/current" leads to home/versions/0.5.0.
  void link(const fs::path& target, const fs::path& rel) {
    fs::create_directories((root / rel).parent_path());
    fs::create_symlink(target, root / rel);
  }
  fs::path root;
};

}  // namespace

TEST(DevCliOverride, SplitsAtUnicodeWhiteSpaceWithoutQuoting) {
  struct Case {
    std::string value;
    std::optional<std::string> program;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {"  node   cli.js\t --flag  ", "node", {"cli.js", "--flag"}},
      {"/opt/tm/tessmerel", "/opt/tm/tessmerel", {}},
      {"node\u00A0cli.js\u3000--x\n", "node", {"cli.js", "--x"}},  // no-break and ideographic space
      {"\"/my tools/tm\" a", "\"/my", {"tools/tm\"", "a"}},          // quotes are plain characters
      {"   ", std::nullopt, {}},
      {"", std::nullopt, {}},
      {"node \xFF", std::nullopt, {}},  // not UTF-8
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    const auto h = parse_dev_cli_override(c.value);
    // A mismatch ends the whole test here, so past the next line both optionals hold a value and
    // can be dereferenced.
    ASSERT_EQ(h.has_value(), c.program.has_value());
    if (!h) continue;
    EXPECT_EQ(h->program, fs::path(*c.program));
    EXPECT_EQ(h->args, c.args);
    EXPECT_FALSE(h->path_env);
    EXPECT_FALSE(h->remote);
  }
  FakeEnv unset;
  EXPECT_FALSE(dev_cli_override(unset.lookup()));
  FakeEnv set{{{"TESSMEREL_DESKTOP_CLI", "python3 standin.py"}}};
  ASSERT_TRUE(dev_cli_override(set.lookup()));
  EXPECT_EQ(dev_cli_override(set.lookup())->args, std::vector<std::string>{"standin.py"});
}

TEST(CliHome, FromTessmerelHomeElseProfile) {
  struct Case {
    std::map<std::string, std::string, std::less<>> vars;
    fs::path expected;
  };
  // TESSMEREL_HOME is the folder itself, while HOME gets ".tessmerel" appended. An empty
  // TESSMEREL_HOME counts as unset.
  const Case cases[] = {
      {{{"TESSMEREL_HOME", "/srv/tm"}, {"HOME", "/home/ada"}}, "/srv/tm"},
      {{{"TESSMEREL_HOME", " /srv/tm "}, {"HOME", "/home/ada"}}, " /srv/tm "},  // not trimmed
      {{{"TESSMEREL_HOME", ""}, {"HOME", "/home/ada"}}, "/home/ada/.tessmerel"},
      {{{"HOME", "/home/ada"}}, "/home/ada/.tessmerel"},
  };
  for (const auto& c : cases) {
    FakeEnv env{c.vars};
    EXPECT_EQ(cli_home(env.lookup()), std::optional<fs::path>(c.expected)) << c.expected;
  }
  // Without HOME the account's home folder is used.
  FakeEnv none;
  const auto home = cli_home(none.lookup());
  ASSERT_TRUE(home);
  // The account's folder differs between machines, so only the last component can be checked.
  EXPECT_EQ(home->filename(), ".tessmerel");
  EXPECT_EQ(managed_cli_exe("/srv/tm"), fs::path("/srv/tm/current/tessmerel"));
}

TEST(SearchPath, SplitsAtColonKeepingEmptyEntries) {
  // Three colons make four entries: the second lies between the adjacent colons and the fourth
  // follows the last one.
  EXPECT_EQ(split_search_path("/a::/b:"),
            (std::vector<fs::path>{"/a", "", "/b", ""}));
  EXPECT_EQ(split_search_path("/usr/bin"), std::vector<fs::path>{"/usr/bin"});
}

// The version comes from the folder holding the executable, which must sit in a folder spelled
// exactly "versions". "1.4.0" and "2.0.0-beta.1" pass as versions; "latest" and "v1.2.3" do not.
TEST_F(LocateTree, DetectsNativeInstallsByTheirVersionFolder) {
  file("home/versions/1.4.0/tessmerel");
  file("home/versions/latest/tessmerel");
  file("home/Versions/1.4.0/tessmerel");
  file("home/versions/v1.2.3/tessmerel");
  file("home/versions/2.0.0-beta.1/tessmerel");
  link("versions/2.0.0-beta.1", "home/current");

  const auto native = detect_cli_install(root / "home/versions/1.4.0/tessmerel");
  ASSERT_TRUE(native);
  EXPECT_EQ(*native, (InstalledCli{"1.4.0", root / "home/versions/1.4.0/tessmerel", "native"}));

  // The managed link resolves to its versioned folder; the path given is kept.
  const fs::path managed = managed_cli_exe(root / "home");
  const auto through_link = detect_cli_install(managed);
  ASSERT_TRUE(through_link);
  EXPECT_EQ(*through_link, (InstalledCli{"2.0.0-beta.1", managed, "native"}));

  // No package.json lies near these paths, so they cannot be taken for npm installs either.
  for (const char* rel : {"home/versions/latest/tessmerel", "home/Versions/1.4.0/tessmerel",
                          "home/versions/v1.2.3/tessmerel", "home/missing/tessmerel", "tessmerel"}) {
    EXPECT_FALSE(detect_cli_install(root / rel)) << rel;
  }
}

TEST_F(LocateTree, DetectsNpmInstallsByThePackageJson) {
  // A Unix prefix: bin/tessmerel links into lib/node_modules/@tessmerel/cli.
  package("prefix/lib/node_modules/@tessmerel/cli", R"({"name":"@tessmerel/cli","version":"1.2.3"})");
  file("prefix/lib/node_modules/@tessmerel/cli/bin/tessmerel.js");
  link("../lib/node_modules/@tessmerel/cli/bin/tessmerel.js", "prefix/bin/tessmerel");
  // A shim script (no link) in a prefix's bin.
  package("shim/lib/node_modules/@tessmerel/cli", R"({"version":"1.3.0"})");
  file("shim/bin/tessmerel");
  // A launcher beside node_modules; a "versions/latest" folder goes on to this test.
  package("npmdir/node_modules/@tessmerel/cli", R"({"version":"1.2.4"})");
  file("npmdir/tessmerel");
  package("home/versions/latest/node_modules/@tessmerel/cli", R"({"version":"0.9.0"})");
  // The same relative path is refused in the native test; the package.json beside it makes the
  // difference here.
  file("home/versions/latest/tessmerel");

  struct Case {
    const char* rel;
    const char* version;
  };
  for (const Case c : {Case{"prefix/bin/tessmerel", "1.2.3"}, Case{"shim/bin/tessmerel", "1.3.0"},
                       Case{"npmdir/tessmerel", "1.2.4"},
                       Case{"home/versions/latest/tessmerel", "0.9.0"}}) {
    const auto found = detect_cli_install(root / c.rel);
    ASSERT_TRUE(found) << c.rel;
    // The path is expected as it was asked for, so prefix/bin/tessmerel is reported and not the
    // tessmerel.js it links to.
    EXPECT_EQ(*found, (InstalledCli{c.version, root / c.rel, "npm"}));
  }
}

TEST_F(LocateTree, RefusesPackagesThatDoNotReadOrDoNotMatch) {
  // Each text goes into the layout that works for "npmdir" above, so only its content can cause
  // the refusal. "deep" and "twovalues" begin with a valid version, which catches a reader that
  // stops at the first one it meets.
  const std::pair<const char*, std::string> bad[] = {
      {"number", R"({"version": 123})"},
      {"missing", R"({"name": "@tessmerel/cli"})"},
      {"notjson", "version = 1.2.3"},
      {"array", R"(["1.2.3"])"},
      {"notutf8", "{\"version\": \"1.2.\xFF\"}"},
      // Read with the limits of every text from outside: too deep is refused as a whole.
      {"deep", R"({"version":"1.2.3","x":)" + std::string(200000, '[') + std::string(200000, ']') + "}"},
      {"twovalues", R"({"version":"1.2.3"} {"version":"1.2.4"})"},
  };
  for (const auto& [name, json] : bad) {
    package(fs::path(name) / "node_modules/@tessmerel/cli", json);
    file(fs::path(name) / "tessmerel");
    EXPECT_FALSE(detect_cli_install(root / name / "tessmerel")) << name;
  }
  // The scope and name are compared case-sensitively.
  package("case/node_modules/@Tessmerel/cli", R"({"version":"1.0.0"})");
  file("case/tessmerel");
  EXPECT_FALSE(detect_cli_install(root / "case/tessmerel"));
  // package.json must be a regular file.
  fs::create_directories(root / "dir/node_modules/@tessmerel/cli/package.json");
  file("dir/tessmerel");
  EXPECT_FALSE(detect_cli_install(root / "dir/tessmerel"));
}

TEST_F(LocateTree, FindInstalledTakesTheFirstRecognisedCandidate) {
  file("a/tessmerel");  // exists, not recognised
  file("home/versions/1.0.0/tessmerel");
  file("home/versions/2.0.0/tessmerel");
  // Position decides, not version: 1.0.0 comes before 2.0.0 and is taken, after a missing path and
  // an unrecognised file are passed over.
  const auto found = find_installed_cli({root / "missing/tessmerel", root / "a/tessmerel",
                                         root / "home/versions/1.0.0/tessmerel",
                                         root / "home/versions/2.0.0/tessmerel"});
  ASSERT_TRUE(found);
  EXPECT_EQ(found->version, "1.0.0");
  EXPECT_FALSE(find_installed_cli({}));
  EXPECT_FALSE(find_installed_cli({root / "missing", root / "a/tessmerel"}));
}

TEST_F(LocateTree, NpmGlobalBinFolders) {
  FakeEnv from_env{{{"HOME", (root / "u").string()}, {"NPM_CONFIG_PREFIX", "/opt/npm"}}};
  EXPECT_EQ(npm_global_bin_dirs(from_env.lookup()), std::vector<fs::path>{"/opt/npm/bin"});

  // Written after the first check, which therefore sees the variable alone. The spaces around "="
  // are dropped, "~" becomes HOME and "bin" is appended, giving u/.local/npm/bin.
  file("u/.npmrc", "registry=https://registry.npmjs.org/\nprefix = ~/.local/npm\n");
  FakeEnv from_rc{{{"HOME", (root / "u").string()}}};
  EXPECT_EQ(npm_global_bin_dirs(from_rc.lookup()),
            std::vector<fs::path>{root / "u/.local/npm/bin"});

  // Folder "v" is never created, so the default folders are listed without having to exist.
  FakeEnv plain{{{"HOME", (root / "v").string()}}};
  EXPECT_EQ(npm_global_bin_dirs(plain.lookup()),
            (std::vector<fs::path>{root / "v/.npm-global/bin", "/usr/local/bin"}));
}

TEST_F(LocateTree, FindExistingSearchesManagedCopyThenPathThenNpm) {
  // Two native installs on PATH, an unrecognised tessmerel before them, and an npm prefix.
  file("bin0/tessmerel");
  file("p1/versions/1.1.0/tessmerel");
  file("p2/versions/1.2.0/tessmerel");
  package("npm/lib/node_modules/@tessmerel/cli", R"({"version":"3.0.0"})");
  file("npm/bin/tessmerel");

  const std::string path = (root / "missing").string() + ":" + (root / "bin0").string() + ":" +
                           (root / "p1/versions/1.1.0").string() + ":" +
                           (root / "p2/versions/1.2.0").string();
  FakeEnv env{{{"TESSMEREL_HOME", (root / "home").string()},
               {"HOME", (root / "u").string()},
               {"PATH", path},
               {"NPM_CONFIG_PREFIX", (root / "npm").string()}}};

  // Earlier PATH entries win; an unrecognised one does not stop the search.
  auto found = find_existing_cli(std::nullopt, env.lookup());
  ASSERT_TRUE(found);
  // The managed link does not exist yet, so PATH is reached. 1.1.0 wins over the later 1.2.0 and
  // npm's 3.0.0 by place alone.
  EXPECT_EQ(*found, (InstalledCli{"1.1.0", root / "p1/versions/1.1.0/tessmerel", "native"}));

  // The kept search path replaces PATH; npm's bin comes after it.
  found = find_existing_cli((root / "bin0").string(), env.lookup());
  ASSERT_TRUE(found);
  // bin0 holds only the unrecognised file, so the search moves on to npm. Had PATH still been
  // read, 1.1.0 would have been found.
  EXPECT_EQ(*found, (InstalledCli{"3.0.0", root / "npm/bin/tessmerel", "npm"}));

  // The managed copy wins over everything.
  file("home/versions/0.5.0/tessmerel");
  link("versions/0.5.0", "home/current");
  found = find_existing_cli(std::nullopt, env.lookup());
  ASSERT_TRUE(found);
  // The lowest version of all wins because the managed copy is looked at first, and its path is
  // reported through the "current" link.
  EXPECT_EQ(*found, (InstalledCli{"0.5.0", root / "home/current/tessmerel", "native"}));

  // Nothing anywhere.
  FakeEnv empty{{{"TESSMEREL_HOME", (root / "nohome").string()},
                 {"HOME", (root / "u").string()},
                 {"PATH", (root / "bin0").string()},
                 {"NPM_CONFIG_PREFIX", (root / "nonpm").string()}}};
  // bin0/tessmerel still exists, so an unrecognised file is not returned even as a last resort.
  // Setting NPM_CONFIG_PREFIX keeps the machine's own /usr/local/bin out of the result.
  EXPECT_FALSE(find_existing_cli(std::nullopt, empty.lookup()));
}

TEST(RequireUtf8Path, RefusesPathsThatAreNotUtf8) {
  const auto ok = require_utf8_path("/home/ada/caf\xC3\xA9 projects");
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, "/home/ada/caf\xC3\xA9 projects");

  // \xE9 opens a sequence that "/" cannot continue, and \xF0\x9F is a four-byte sequence cut
  // short.
  const auto bad = require_utf8_path(fs::path("/home/ada/caf\xE9/x\xF0\x9F"));
  ASSERT_FALSE(bad);
  const auto* io = std::get_if<CliError::Io>(&bad.error().kind);
  ASSERT_NE(io, nullptr);
  // Each broken sequence becomes one U+FFFD (EF BF BD), so the two bytes F0 9F give a single mark,
  // and the message is valid UTF-8 itself.
  EXPECT_EQ(io->error, "/home/ada/caf\xEF\xBF\xBD/x\xEF\xBF\xBD is not a UTF-8 path");
}
