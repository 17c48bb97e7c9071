/*
 * Checks how window geometry is remembered between runs: which windows are tracked, how a new
 * observation merges with the stored one, and what a damaged file does. The fixture gives each
 * test its own folder and a schedule hook that queues callbacks instead of timing them, so a test
 * decides when a debounce ends. Changes go in through window_changed and reach the JSON file
 * through a queued callback or save_now. The results are mostly read back through a second service
 * on the same folder, which has only the file to go by.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/services/window_state.h"

namespace tessmerel::platform {
// googletest finds this by argument-dependent lookup, so it has to stay in the namespace of
// WindowGeometry. Flags are printed only where they differ from a plain visible window: kMain
// gives "1280x800 at 40,60", kAgents "420x560 at -300,10 hidden undecorated".
void PrintTo(const WindowGeometry& g, std::ostream* os) {
  *os << g.width << "x" << g.height << " at " << g.x << "," << g.y << (g.maximized ? " maximised" : "")
      << (g.fullscreen ? " full-screen" : "") << (g.visible ? "" : " hidden") << (g.decorated ? "" : " undecorated");
}
}  // namespace tessmerel::platform

namespace fs = std::filesystem;
using namespace tessmerel::platform;

namespace {

// A file that cannot be opened reads as an empty string, not as an error, so a test that looks for
// missing text asserts first that the save succeeded.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

struct ServicesWindowState : ::testing::Test {
  fs::path dir;
  // Callbacks the service asked to have run later, in order. Nothing runs them but the test
  // itself, and the size tells how many debounces were started.
  std::vector<std::function<void()>> scheduled;

  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "tm-wstate-XXXXXX").string();
    // mkdtemp writes the final name over the X's in place, which is why the template is a mutable
    // string.
    dir = mkdtemp(tmpl.data());
  }
  void TearDown() override { fs::remove_all(dir); }

  WindowStateOptions options() {
    WindowStateOptions o;
    o.folder = dir;
    // The delay is dropped, so no test sleeps. The lambda holds the fixture's address, so a
    // service must not schedule after the fixture is gone.
    o.schedule = [this](std::chrono::milliseconds, std::function<void()> fn) { scheduled.push_back(std::move(fn)); };
    return o;
  }
  fs::path file() const { return dir / ".window-state.json"; }
  void write(const std::string& text) { std::ofstream(file(), std::ios::binary) << text; }
};

// After width, height, x and y the flags are maximized, visible, decorated, fullscreen.
const WindowGeometry kMain{1280, 800, 40, 60, false, true, true, false};
// The negative x and the cleared visible and decorated flags must survive the trip through the
// file too.
const WindowGeometry kAgents{420, 560, -300, 10, false, false, false, false};

}  // namespace

TEST_F(ServicesWindowState, MainAndAgentsComeBackButSettingsAndNoticeNeverDo) {
  {
    // The block ends this service before the file is examined, so what follows rests on what was
    // written, not on its memory.
    auto ws = make_window_state(options());
    EXPECT_TRUE(ws->tracks("main"));
    EXPECT_TRUE(ws->tracks("agents"));
    EXPECT_FALSE(ws->tracks("settings"));
    EXPECT_FALSE(ws->tracks("notice"));
    ws->window_changed("main", kMain);
    ws->window_changed("agents", kAgents);
    ws->window_changed("settings", kMain);
    ws->window_changed("notice", kMain);
    ASSERT_TRUE(ws->save_now());
  }
  const auto parsed = parse_window_states(read_file(file()));
  ASSERT_TRUE(parsed);
  // Four windows were reported and two are in the file: a change to an untracked window is dropped
  // without an error.
  EXPECT_EQ(parsed->windows.size(), 2u);
  EXPECT_EQ(parsed->windows.count("settings"), 0u);
  EXPECT_EQ(parsed->windows.count("notice"), 0u);

  auto again = make_window_state(options());
  EXPECT_EQ(again->saved("main"), kMain);
  EXPECT_EQ(again->saved("agents"), kAgents);
  EXPECT_EQ(again->saved("settings"), std::nullopt);
  EXPECT_EQ(again->saved("other"), std::nullopt);
}

TEST_F(ServicesWindowState, ADeniedEntryWrittenByHandIsNeitherRestoredNorKept) {
  // The settings entry is well formed, so only its name can be the reason it is refused.
  write(R"({"settings":{"width":480,"height":480,"x":0,"y":0,"maximized":false,"visible":true,"decorated":true,"fullscreen":false},
            "main":{"width":1000,"height":700,"x":1,"y":2,"maximized":true,"visible":true,"decorated":true,"fullscreen":false}})");
  auto ws = make_window_state(options());
  EXPECT_EQ(ws->saved("settings"), std::nullopt);
  ASSERT_TRUE(ws->saved("main"));
  EXPECT_TRUE(ws->saved("main")->maximized);
  // No change was reported, yet this save must still rewrite the file without the refused entry.
  ASSERT_TRUE(ws->save_now());
  EXPECT_EQ(read_file(file()).find("settings"), std::string::npos);
}

TEST_F(ServicesWindowState, AnUnreadableFileIsIgnoredAndReplacedOnTheNextSave) {
  // The brackets balance, so depth is the only trouble here: a parser that recurses once per level
  // without a limit could run out of stack at 200000 levels.
  const std::string deep = R"({"main":)" + std::string(200000, '[') + std::string(200000, ']') + "}";
  for (std::string text : {std::string("{not json"), std::string("[1,2]"), std::string(""), std::string("\"text\""), deep}) {
    write(text);
    auto ws = make_window_state(options());
    EXPECT_EQ(ws->saved("main"), std::nullopt) << text.substr(0, 40);
    ws->window_changed("main", kMain);
    ASSERT_TRUE(ws->save_now());
    EXPECT_EQ(make_window_state(options())->saved("main"), kMain) << text.substr(0, 40);
  }
}

TEST_F(ServicesWindowState, EntriesOfTheWrongShapeAreSkippedAndTheOthersKept) {
  // The bad objects below depart from this one in a single field each, so a skipped entry points
  // to the one check that caught it.
  const std::string good = R"({"width":800,"height":600,"x":5,"y":6,"maximized":false,"visible":true,"decorated":true,"fullscreen":false})";
  const char* bad[] = {
      R"("a string")",
      R"({"width":800,"height":600,"x":5,"y":6,"maximized":false,"visible":true,"decorated":true})",  // missing flag
      R"({"width":"800","height":600,"x":5,"y":6,"maximized":false,"visible":true,"decorated":true,"fullscreen":false})",
      R"({"width":0,"height":600,"x":5,"y":6,"maximized":false,"visible":true,"decorated":true,"fullscreen":false})",
      R"({"width":-5,"height":600,"x":5,"y":6,"maximized":false,"visible":true,"decorated":true,"fullscreen":false})",
      R"({"width":800,"height":600,"x":5.5,"y":6,"maximized":false,"visible":true,"decorated":true,"fullscreen":false})",
      R"({"width":800,"height":600,"x":99999999999,"y":6,"maximized":false,"visible":true,"decorated":true,"fullscreen":false})",
      R"({"width":800,"height":600,"x":5,"y":6,"maximized":1,"visible":true,"decorated":true,"fullscreen":false})",
  };
  for (const char* entry : bad) {
    // The bad entry stands first in the text, so parsing has to carry on past it to reach "main".
    auto parsed = parse_window_states(std::string(R"({"agents":)") + entry + R"(,"main":)" + good + "}");
    ASSERT_TRUE(parsed) << entry;
    EXPECT_EQ(parsed->skipped, std::vector<std::string>{"agents"}) << entry;
    ASSERT_EQ(parsed->windows.count("main"), 1u) << entry;
    EXPECT_EQ(parsed->windows.at("main").width, 800u);
  }
}

TEST(ServicesWindowStateMerge, MaximisedOrFullScreenKeepsTheNormalGeometry) {
  const WindowGeometry normal{1000, 700, 10, 20, false, true, true, false};
  const WindowGeometry maxed{1920, 1080, 0, 0, true, true, true, false};
  const WindowGeometry full{1920, 1080, 0, 0, false, true, true, true};

  auto m = merge_observed(normal, maxed, kStateAll);
  // The size and position stay 1000x700 at 10,20 and only the maximised flag is taken over;
  // 1920x1080 at 0,0 is dropped.
  EXPECT_EQ(m, (WindowGeometry{1000, 700, 10, 20, true, true, true, false}));
  auto f = merge_observed(normal, full, kStateAll);
  EXPECT_EQ(f, (WindowGeometry{1000, 700, 10, 20, false, true, true, true}));
  // Nothing stored yet: the maximised geometry is all there is.
  EXPECT_EQ(merge_observed(std::nullopt, maxed, kStateAll), maxed);
  // Flags outside the mask keep their stored value.
  auto only_size = merge_observed(normal, WindowGeometry{640, 480, 99, 99, false, false, false, false}, kStateSize);
  // Only 640x480 is taken over. The position 99,99 lies outside the mask as well, so 10,20 stays.
  EXPECT_EQ(only_size, (WindowGeometry{640, 480, 10, 20, false, true, true, false}));
  // A window not sized yet does not wipe the stored size.
  EXPECT_EQ(merge_observed(normal, WindowGeometry{0, 0, 10, 20, false, true, true, false}, kStateAll), normal);
}

TEST_F(ServicesWindowState, ChangesAreWrittenOnceAfterTheDebounce) {
  auto ws = make_window_state(options());
  ws->window_changed("main", kMain);
  auto moved = kMain;
  moved.x = 300;
  ws->window_changed("main", moved);
  ws->window_changed("settings", kMain);
  // Three reports, one callback: the first starts the debounce, the second joins it, and the third
  // is for an untracked window.
  ASSERT_EQ(scheduled.size(), 1u);
  EXPECT_FALSE(fs::exists(file()));
  scheduled[0]();
  EXPECT_EQ(make_window_state(options())->saved("main"), moved);

  // The same state again writes nothing; a new change schedules again.
  ws->window_changed("main", moved);
  // The state equals the one just written, so no second debounce starts.
  EXPECT_EQ(scheduled.size(), 1u);
  ws->window_changed("main", kMain);
  EXPECT_EQ(scheduled.size(), 2u);

  // A save still pending when the service goes away does nothing.
  auto pending = scheduled[1];
  // Ending the service does not write the pending change either: the file still has x at 300 from
  // the earlier write, not the 40 of kMain.
  ws.reset();
  pending();
  EXPECT_EQ(make_window_state(options())->saved("main"), moved);
}

TEST_F(ServicesWindowState, AFolderThatCannotBeWrittenGivesAnErrorNamingTheFile) {
  write("x");
  auto o = options();
  // A plain file cannot have a folder below it, so the write fails whatever rights the test runs
  // with, even as root.
  o.folder = file() / "sub";  // below a plain file
  auto ws = make_window_state(o);
  ws->window_changed("main", kMain);
  auto st = ws->save_now();
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().find(".window-state.json"), std::string::npos);
}

// The window's own moves and the window manager's steps into the maximised or full-screen state,
// in the order a window manager sends them; what the file holds afterwards is what an
// un-maximised window comes back to on the next start.
TEST_F(ServicesWindowState, MaximisingKeepsTheNormalPositionTheWindowHadBefore) {
  const WindowGeometry at_home{1000, 700, 300, 200, false, true, true, false};
  // Takes the geometry by value, so each variant below is a changed copy and its source stays as
  // it was.
  auto with = [](WindowGeometry g, auto change) {
    change(g);
    return g;
  };
  // openbox moves the window to the corner (the size follows later) and then says "maximised".
  const auto corner = with(at_home, [](auto& g) { g.x = 0, g.y = 0; });
  const auto corner_full_size = with(corner, [](auto& g) { g.width = 1920, g.height = 1080; });
  const auto maximised = with(corner_full_size, [](auto& g) { g.maximized = true; });
  const auto full_screen = with(corner_full_size, [](auto& g) { g.fullscreen = true; });
  const auto elsewhere = with(at_home, [](auto& g) { g.x = 640, g.y = 480; });

  struct Step {
    WindowGeometry observed;
    // This decides whether a move counts as the user's. An unwritten move just before maximising
    // is taken back, while a written one stands: the corner at 0,0 gives way to 300,200, but the
    // written 640,480 is kept.
    bool write_after = false;  // the debounce ran out after this step
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    WindowGeometry expected;
  };
  // In the second case nothing has been written when the corner move comes, so the position to
  // return to must be remembered by the service and cannot be read from the file.
  const std::vector<Case> cases = {
      {"corner move, then maximised", {{at_home, true}, {corner}, {maximised}},
       with(at_home, [](auto& g) { g.maximized = true; })},
      {"corner move before the write ran, then maximised", {{at_home}, {corner}, {maximised}},
       with(at_home, [](auto& g) { g.maximized = true; })},
      {"corner move and resize, then full-screen", {{at_home, true}, {corner_full_size}, {full_screen}},
       with(at_home, [](auto& g) { g.fullscreen = true; })},
      {"state first, then the corner", {{at_home, true}, {with(at_home, [](auto& g) { g.maximized = true; })}, {maximised}},
       with(at_home, [](auto& g) { g.maximized = true; })},
      // A move of the user's that was already written stays the window's normal position.
      {"user's written move, then maximised without a move", {{at_home, true}, {elsewhere, true},
       {with(elsewhere, [](auto& g) { g.maximized = true; })}},
       with(elsewhere, [](auto& g) { g.maximized = true; })},
      // Back from maximised and moved by the user: that new position is kept, not taken back.
      {"maximised, restored, moved", {{at_home, true}, {corner}, {maximised}, {at_home}, {elsewhere}},
       elsewhere},
      {"maximised twice", {{at_home, true}, {corner}, {maximised}, {at_home, true}, {corner}, {maximised}},
       with(at_home, [](auto& g) { g.maximized = true; })},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this the geometry saved by the previous case would be loaded as the starting state
    // of the next.
    fs::remove(file());
    scheduled.clear();
    {
      auto ws = make_window_state(options());
      for (const auto& step : c.steps) {
        ws->window_changed("main", step.observed);
        if (step.write_after) {
          // Stands in for the debounce running out; the queued callbacks are not run in this test.
          ASSERT_TRUE(ws->save_now());
        }
      }
      // Writes whatever the last steps left pending, since ending the service would lose it.
      ASSERT_TRUE(ws->save_now());
    }
    EXPECT_EQ(make_window_state(options())->saved("main"), c.expected);
  }
}
