// The shipped copy, the path-setup choice, the update progress lines and the registration.
#include <map>

#include "shell/boot/boot_fixture.h"

namespace tessmerel::testing {
namespace {

namespace fs = std::filesystem;

// A shipped copy counts when the manifest parses strictly, names a full version and the executable
// lies beside it. If one of these is missing the result is empty, and the log gets the same single
// line whatever the cause.
TEST_F(BootTest, ShippedCopyNeedsAReadableManifestAndTheExecutable) {
  const fs::path cli = dir / "resources" / "cli";
  struct Case {
    std::string name;
    std::optional<std::string> manifest;  // none: no seed.json
    bool executable;
    std::optional<std::string> version;   // none: no shipped copy
  };
  // The broken manifests differ from the good one in one respect apiece. "1.4" lacks the third
  // part of a semantic version, 140 is a number instead of a string, and the trailing x follows a
  // complete object. The nested one is well-formed JSON with 100 arrays inside each other, so its
  // depth is the reason it is refused.
  for (const Case& c : std::vector<Case>{
           {"full", R"({"version":"1.4.0","channel":"stable"})", true, "1.4.0"},
           {"no executable", R"({"version":"1.4.0"})", false, std::nullopt},
           {"no manifest", std::nullopt, true, std::nullopt},
           {"short version", R"({"version":"1.4"})", true, std::nullopt},
           {"version not a string", R"({"version":140})", true, std::nullopt},
           {"trailing text", R"({"version":"1.4.0"} x)", true, std::nullopt},
           {"not json", "version=1.4.0", true, std::nullopt},
           {"nested too deep", R"({"version":"1.4.0","x":)" + std::string(100, '[') + std::string(100, ']') + "}",
            true, std::nullopt},
       }) {
    SCOPED_TRACE(c.name);
    // The folder is rebuilt for each case; otherwise a manifest or executable left by the case
    // before could make an incomplete copy look whole.
    fs::remove_all(dir / "resources");
    fs::create_directories(cli);
    if (c.manifest) std::ofstream(cli / "seed.json") << *c.manifest;
    if (c.executable) write_tool_script(cli / "tessmerel", "1.4.0");
    LogCapture log(log_boot());
    auto found = find_shipped_cli(dir / "resources");
    if (c.version) {
      ASSERT_TRUE(found);
      EXPECT_EQ(found->version.to_string(), *c.version);
      EXPECT_EQ(found->executable, cli / "tessmerel");
    } else {
      EXPECT_FALSE(found);
      EXPECT_EQ(log.lines(), (std::vector<std::string>{"info no bundled CLI in " + cli.string()}));
    }
  }
  // An unknown resource folder is silent.
  LogCapture log(log_boot());
  EXPECT_FALSE(find_shipped_cli(std::nullopt));
  EXPECT_TRUE(log.lines().empty());
}

TEST(ShippedCli, ResourceFolderOverrideAndLayoutBesideTheExecutable) {
  auto env = [](std::optional<std::string> v) {
    return [v](std::string_view name) -> std::optional<std::string> {
      return name == "TESSMEREL_DESKTOP_RESOURCES" ? v : std::nullopt;
    };
  };
  EXPECT_EQ(resolve_resource_dir(env("/opt/res")), fs::path("/opt/res"));
  const auto beside = resolve_resource_dir(env(std::string()));
  ASSERT_TRUE(beside);
  // Just the last two parts, share/tessmerel-desktop, are checked, since the part before them
  // depends on where the test program lies.
  EXPECT_EQ(beside->filename(), "tessmerel-desktop");
  EXPECT_EQ(beside->parent_path().filename(), "share");
}

// An unreadable version such as "dev" counts as older here, so the shipped copy wins over it. That
// is the opposite of is_version_behind, which answers false for text it cannot parse. Build
// metadata is ignored on both sides, so 1.4.0 is not older than 1.4.0+ci.9.
TEST(ShippedCli, OlderThanShipped) {
  const auto shipped = *config::SemVer::parse("1.4.0");
  EXPECT_TRUE(is_older_than_shipped("1.4.0-beta.1", shipped));
  EXPECT_TRUE(is_older_than_shipped("1.3.9", shipped));
  EXPECT_TRUE(is_older_than_shipped("dev", shipped));
  EXPECT_FALSE(is_older_than_shipped("1.4.0", shipped));
  EXPECT_FALSE(is_older_than_shipped("1.4.0+local.3", shipped));
  EXPECT_FALSE(is_older_than_shipped("1.4.0", *config::SemVer::parse("1.4.0+ci.9")));
  EXPECT_FALSE(is_older_than_shipped("2.0.0", shipped));
}

TEST_F(BootTest, PathSetupOnlyOnAFirstRunThatChoseAuto) {
  struct Case {
    bool done;
    std::optional<PathSetupChoice> choice;
    bool skips;
  };
  // Of the four combinations one runs the path setup: a first run not yet done with Auto chosen.
  // No choice made counts like Skip, and a finished first run skips it even with Auto.
  for (const Case& c : {Case{false, PathSetupChoice::Auto, false}, Case{false, PathSetupChoice::Skip, true},
                        Case{false, std::nullopt, true}, Case{true, PathSetupChoice::Auto, true}}) {
    Settings s;
    s.first_run_done = c.done;
    s.path_setup_choice = c.choice;
    make_state(s);
    EXPECT_EQ(skips_path_setup(*state), c.skips) << c.done << " " << (c.choice ? int(*c.choice) : -1);
  }
}

TEST(UpdateProgress, EventsBecomeOneLine) {
  using E = cli::UpdateEvent;
  auto d = [](E::Downloading x) { return describe_update_event(E{x}); };
  EXPECT_EQ(describe_update_event(E{E::Checking{"stable"}}), "Checking for a newer version…");
  // More bytes than announced are capped: 150 of 100 reads 100%, not 150%.
  EXPECT_EQ(d({"2.0.0", 150, 100}), "Downloading 2.0.0 · 100%");
  // With a total of 0 there is nothing to divide by, and the line falls back to 0%.
  EXPECT_EQ(d({"2.0.0", 5, 0}), "Downloading 2.0.0 · 0%");
  // 333 of 1000 is 33.3%, and the fraction is dropped.
  EXPECT_EQ(d({"2.0.0", 333, 1000}), "Downloading 2.0.0 · 33%");
  // A count so large that received × 100 would wrap still reads as complete, not as a small number.
  EXPECT_EQ(d({"2.0.0", UINT64_MAX, UINT64_MAX}), "Downloading 2.0.0 · 100%");
  EXPECT_EQ(describe_update_event(E{E::Verifying{"2.0.0"}}), "Verifying 2.0.0…");
  EXPECT_EQ(describe_update_event(E{E::Installing{"2.0.0"}}), "Installing 2.0.0…");
  EXPECT_EQ(describe_update_event(E{E::RestartingDaemon{}}), "Restarting the local service…");
  EXPECT_EQ(describe_update_event(E{E::Updated{"1.0.0", "2.0.0"}}), "Updated to 2.0.0.");
  // These events give no line at all, so the result is empty rather than a blank text; a caller
  // has to check it before showing progress.
  EXPECT_FALSE(describe_update_event(E{E::UpToDate{"1.0.0"}}));
  EXPECT_FALSE(describe_update_event(E{E::RolledBack{"1.0.0", "2.0.0"}}));
  EXPECT_FALSE(describe_update_event(E{E::Error{"X", "y"}}));
  EXPECT_FALSE(describe_update_event(E{E::Unknown{}}));
}

TEST_F(BootTest, ProgressReachesOnlyTheUpdateRequiredPage) {
  make_state(settled());
  show_page(*state, UpdateRequiredView{.variant = UpdateRequiredVariant::Cli, .working = true,
                                       .progress = std::nullopt, .error = std::nullopt});
  set_update_progress(*state, "Verifying 2.0.0…");
  EXPECT_EQ(std::get<UpdateRequiredView>(main_page()).progress, "Verifying 2.0.0…");

  show_page(*state, RepairView{});
  // The repair page has no progress field. Comparing the whole page shows that the call neither
  // changes it nor brings the update page back.
  set_update_progress(*state, "Installing 2.0.0…");
  EXPECT_EQ(main_page(), PageView{RepairView{}});

  // `main` now shows a workbench: the stored page is left alone.
  show_page(*state, UpdateRequiredView{.variant = UpdateRequiredVariant::Cli, .working = true,
                                       .progress = std::nullopt, .error = std::nullopt});
  // The stored page is still the update page here, so main_space alone decides that the progress
  // is dropped.
  lock_shell_state(*state)->main_space = MainSpace::LocalWorkbench;
  set_update_progress(*state, "Installing 2.0.0…");
  EXPECT_FALSE(std::get<UpdateRequiredView>(main_page()).progress);
}

// The path the tool is told is our AppImage only when we run from it: an AppImage passes
// APPIMAGE and APPDIR on to every program it starts, and a program started from another one's
// (a terminal packaged as an AppImage, say) must not send the tool to that file.
TEST(CurrentAppPath, TheAppImageOnlyWhenThisProgramRunsFromIt) {
  const fs::path exe = fs::canonical("/proc/self/exe");
  // mkdtemp replaces the X's in place and needs a writable buffer, hence a string and its data().
  // The result is a real folder that does not hold this program.
  std::string folder = (fs::temp_directory_path() / "other-mount-XXXXXX").string();
  ASSERT_NE(::mkdtemp(folder.data()), nullptr);
  const fs::path other_mount = folder;
  const std::string image = "/opt/Tessmerel Desktop.AppImage";
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    fs::path expected;
  };
  // APPIMAGE is believed when APPDIR is a folder holding the running program. Without APPDIR, or
  // with another mount, the program's own path is the answer. The root needs a case of its own:
  // every absolute path lies below "/", so a plain containment check would accept any image.
  for (const Case& c : std::vector<Case>{
           {"mounted by its runtime", {{"APPIMAGE", image}, {"APPDIR", exe.parent_path().string()}}, image},
           {"run as itself", {{"APPIMAGE", exe.string()}}, exe},
           {"another program's image", {{"APPIMAGE", image}, {"APPDIR", other_mount.string()}}, exe},
           {"another program's image, no mount", {{"APPIMAGE", image}}, exe},
           {"the root as mount", {{"APPIMAGE", image}, {"APPDIR", "/"}}, exe},
           {"no image", {}, exe},
       }) {
    SCOPED_TRACE(c.name);
    auto env = [&](std::string_view name) -> std::optional<std::string> {
      auto it = c.env.find(std::string(name));
      return it == c.env.end() ? std::nullopt : std::optional<std::string>(it->second);
    };
    auto path = current_app_path(env);
    ASSERT_TRUE(path);
    // The image path need not exist on the test machine. weakly_canonical accepts a missing end of
    // a path, where canonical would fail.
    EXPECT_EQ(fs::weakly_canonical(*path), fs::weakly_canonical(c.expected));
  }
  fs::remove_all(other_mount);
}

TEST_F(BootTest, RegistrationFailuresAreLoggedAndRecordedOnAFirstRun) {
  make_state(Settings{});
  const cli::CliHandle tool{standin_path(), {}, std::nullopt, std::nullopt};
  struct Case {
    std::string name;
    nlohmann::json step;
    fs::path app;
    std::optional<std::string> warning_end;  // none: registered
  };
  const std::string reg =
      R"({"registered":true,"path":"/h/desktop.json","registration":{"appPath":"/opt/t","version":"0.4.2","protocol":1,"registeredAt":"2026-12-14T07:00:00Z"}})";
  // The second case puts a text line before the JSON, and the registration must still be found. In
  // the third the path holds the byte 0xFF, which no UTF-8 text contains, so it cannot be handed
  // on as text.
  for (const Case& c : std::vector<Case>{
           {"empty output", {{"raw", ""}}, "/opt/t", "no output"},
           {"log lines first", {{"raw", "registering…\n" + reg + "\n"}}, "/opt/t", std::nullopt},
           {"not UTF-8", {{"default", true}}, fs::path(std::string("/opt/t\xff")), "is not a UTF-8 path"},
       }) {
    SCOPED_TRACE(c.name);
    scenario({{"desktop register", c.step}});
    // The call log and the usage queue outlive a round. Both are emptied before the task runs, so
    // the counts below belong to this case alone.
    std::filesystem::remove(dir / "calls.jsonl");
    usage->with_state([](UsageRecorder::Inner& in) { in.queue.clear(); });
    LogCapture log(log_boot());
    drive(register_with_cli(tool, c.app, "0.4.2", state, true));
    std::vector<std::string> warnings;
    for (auto& l : log.lines())
      if (l.rfind("warning could not register with the CLI: ", 0) == 0) warnings.push_back(l);
    if (c.warning_end) {
      ASSERT_EQ(warnings.size(), 1u);
      EXPECT_NE(warnings[0].find(*c.warning_end), std::string::npos) << warnings[0];
      EXPECT_EQ(first_run_steps().size(), 1u);
      // A failure is recorded as one first-run step with the result "failed", besides the warning
      // in the log; registration trouble does not throw out of drive.
      EXPECT_NE(first_run_steps().at(0).find(R"("result":"failed")"), std::string::npos);
    } else {
      EXPECT_TRUE(warnings.empty());
      // The properties are written with their keys in alphabetical order, so "result" stands
      // before "step". first_run_steps has already cut off the event name and the space after it.
      EXPECT_EQ(first_run_steps(), (std::vector<std::string>{R"({"result":"ok","step":"register"})"}));
    }
    // The path is refused before the tool is started, so the call log stays without an entry.
    if (c.name == "not UTF-8") { EXPECT_TRUE(calls().empty()); }
  }
}

}  // namespace
}  // namespace tessmerel::testing
