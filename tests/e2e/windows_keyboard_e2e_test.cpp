// What a user meets in the real windows under openbox, driven with the pointer and the keys of
// the X server: the Edit and About items of the menu bar, the settings window (its place, its
// least size, the keyboard in it, Escape and Ctrl+Q), the folder picker, and buttons that keep
// the keyboard while their command runs (Restart on the stopped-service page, Try again after a
// failed start, Check for updates).
#include <unistd.h>

#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/desktop_session.h"

namespace tessmerel::e2e {
namespace {

class WindowsE2E : public DesktopSessionE2E {
 protected:
  void SetUp() override {
    if (std::string_view(XCLIP_PROGRAM).empty()) GTEST_SKIP() << "needs xclip";
    DesktopSessionE2E::SetUp();
  }

  std::string clipboard() const { return run(std::string(XCLIP_PROGRAM) + " -o -selection clipboard"); }
  // Another program takes the clipboard with this text (xclip stays to serve it).
  void set_clipboard(const std::string& text) const {
    const fs::path file = sandbox->root() / "clip.txt";
    std::ofstream(file) << text;
    run(std::string(XCLIP_PROGRAM) + " -selection clipboard -i '" + file.string() + "' >/dev/null");
  }
  std::string field() const { return eval(sock(), "return document.getElementById('field').value")["value"]; }

  // A file the tool's step waits for (its `waitFile`) until `release` makes it: the test, not
  // a delay that a loaded machine may outrun, decides how long that call of the tool runs.
  std::string gate(const std::string& name) const { return (sandbox->root() / ("gate-" + name)).string(); }
  void release(const std::string& name) const { std::ofstream(gate(name)).flush(); }

  // The tool answers as `scenario` says (a verb key to its steps, see tests/standin/README.md).
  void use_scenario(const Json& scenario) {
    const fs::path file = sandbox->root() / "scenario.json";
    std::ofstream(file) << scenario.dump();
    sandbox->set_env("TESSMEREL_STANDIN_SCENARIO", file.string());
  }
  // The application, its tool answering as `scenario` says, started to the workbench in `main`,
  // `main` in front.
  void start_to_workbench_with(const Json& scenario) {
    use_scenario(scenario);
    write_settings();
    ASSERT_NO_FATAL_FAILURE(start_to_workbench());
    bring_back_main();
  }

  // Keys pressed in a window of ours: the window takes the keyboard first.
  void keys_in(const std::string& window, const std::string& keys) {
    ASSERT_EQ(xdotool("windowfocus --sync " + std::to_string(xid(window))), 0);
    ASSERT_EQ(xdotool("key --clearmodifiers " + keys), 0);
  }
  // Tab, as the user presses it, until the place of the focus (as `focus_in` reads it) is
  // `there` (at most `limit` times). Each press is seen to move the focus before the next: a
  // busy page would take two quick presses at once and go past the control.
  template <class There>
  bool tab_until(There there, const std::string& window, int limit = 15) {
    std::string at = focus_in(window);
    for (int i = 0; i < limit; ++i) {
      if (there(at)) return true;
      const std::string before = at;
      if (xdotool("key Tab") != 0) return false;
      poll_until([&] { return (at = focus_in(window)) != before; }, 5s);
    }
    return there(at);
  }
  // A script that finds the action button reading `text` (as `b`, undefined while there is none).
  static std::string action_button(const std::string& text) {
    return "const b = Array.from(document.querySelectorAll('[data-actions] button'))"
           ".find(b => b.textContent.trim() === " +
           Json(text).dump() + ");";
  }
  // The user clicks beside the card in `main`, tabs to the action button `text` and presses Enter.
  void press_with_the_keys(const std::string& text) {
    // The page has the click before the first Tab: the button may have the focus already, and
    // a Return sent before the click arrived would follow it to the title.
    ASSERT_EQ(eval(sock(), "window.clicks = 0; window.addEventListener('click', () => window.clicks++, true); return true")
                  ["value"],
              true);
    ASSERT_TRUE(click_on("main", "h1.ds-title"));
    ASSERT_EQ(eval_until(sock(), "return window.clicks", 1, 20s), 1);
    const Json button = eval(sock(), action_button(text) + " return b ? " + place_of("b") + " : null");
    ASSERT_TRUE(button["value"].is_string()) << button.dump();
    ASSERT_TRUE(tab_until([&](const std::string& at) { return at == button["value"]; }, "main"))
        << eval(sock(), "return document.activeElement.outerHTML").dump();
    ASSERT_EQ(xdotool("key Return"), 0);
  }
  // The key `keysym` (as xdotool names it; `key` as the page names it) pressed while a command
  // runs: the page has the press while its `state` still reads `busy`.
  void press_meanwhile(const std::string& keysym, const std::string& key, const std::string& state, const Json& busy,
                       const std::string& window = "main") {
    const std::string count = "window.presses = 0; window.addEventListener('keydown', e => { if (e.key === " +
                              Json(key).dump() + ") window.presses++; }, true); return true";
    ASSERT_EQ(eval(sock(), count, window)["value"], true);
    ASSERT_EQ(xdotool("key " + keysym), 0);
    EXPECT_EQ(eval_until(sock(), "return window.presses", 1, 20s, window), 1);
    EXPECT_EQ(eval(sock(), state, window)["value"], busy) << app->log();
  }
  // Space on the button that has the focus starts the local service again: the page's `state`
  // reads `busy` until the start held by `gate_name` is released, then the workbench comes, the
  // service started `starts` times in all.
  void space_starts_to_the_workbench(const std::string& state, const Json& busy, const std::string& gate_name,
                                     std::size_t starts) {
    ASSERT_EQ(xdotool("key space"), 0);
    EXPECT_EQ(eval_until(sock(), state, busy, 20s), busy) << app->log();
    release(gate_name);
    EXPECT_FALSE(wait_for_workbench().empty()) << read_file(call_log()) << app->log();
    EXPECT_EQ(count_calls({"daemon", "start"}), starts) << read_file(call_log());
  }

  // The one dialog on screen (null while there is none or more than one).
  Json the_dialog() const {
    const Json all = value(Json{{"op", "dialogs"}});
    return all.is_array() && all.size() == 1 ? all[0] : Json();
  }
};

TEST_F(WindowsE2E, EditItemsActOnThePageOfTheirWindowAndAboutShowsTheIcon) {
  write_settings();
  start_to_workbench();
  const std::string origin = service_origin();
  show_served_page(origin, "/edit",
                   "<!doctype html><title>Edit</title><p id='words'>Alpha Bravo Charlie</p>"
                   "<input id='field' autocomplete='off' style='width:20em'>");
  set_clipboard("before");
  ASSERT_TRUE(click_on("main", "#words"));

  // Select All, then Copy: the page's text is on the clipboard.
  choose("Edit", "Select All");
  EXPECT_EQ(eval_until(sock(), "return String(window.getSelection()).includes('Alpha Bravo Charlie')", true, 10s), true)
      << eval(sock(), "return String(window.getSelection())").dump();
  choose("Edit", "Copy");
  EXPECT_TRUE(poll_until([&] { return clipboard().find("Alpha Bravo Charlie") != std::string::npos; }, 10s))
      << clipboard();

  // Paste into a field, then Select All and Cut empty it, Undo and Redo go back and forth.
  ASSERT_TRUE(click_on("main", "#field"));
  set_clipboard("pasted words");
  choose("Edit", "Paste");
  EXPECT_TRUE(poll_until([&] { return field() == "pasted words"; }, 10s)) << field();
  screenshot("edit-paste");
  choose("Edit", "Select All");
  choose("Edit", "Cut");
  EXPECT_TRUE(poll_until([&] { return field().empty() && clipboard() == "pasted words"; }, 10s))
      << field() << " / " << clipboard();
  choose("Edit", "Undo");
  EXPECT_TRUE(poll_until([&] { return field() == "pasted words"; }, 10s)) << field();
  choose("Edit", "Redo");
  EXPECT_TRUE(poll_until([&] { return field().empty(); }, 10s)) << field();

  // About: the application's icon, not the placeholder of a missing image.
  choose("Tessmerel", "About Tessmerel");
  Json about;
  ASSERT_TRUE(poll_until([&] { return !(about = the_dialog()).is_null(); }, 10s));
  EXPECT_EQ(about["title"], "About Tessmerel");
  EXPECT_EQ(about["logo"], (Json{{"width", 128}, {"height", 128}})) << about.dump();
  EXPECT_EQ(about["parent"], "main");
  screenshot("about");
}

// The shortcuts the menus show work from the keyboard: Ctrl+Z and Shift+Ctrl+Z undo and redo in
// a field of the page, unless the page takes the keys itself (an editor of its own); the zoom
// answers the keypad's keys and Ctrl++ as well; and Alt with a menu's access key opens it,
// where an item's key picks it.
TEST_F(WindowsE2E, UndoZoomAndAccessKeysFromTheKeyboard) {
  write_settings();
  start_to_workbench();
  bring_back_main();
  const std::string origin = service_origin();
  show_served_page(origin, "/keys",
                   "<!doctype html><title>Keys</title><input id='field' autocomplete='off'>"
                   "<textarea id='editor'></textarea><script>"
                   "window.ownUndos = 0; document.getElementById('editor').addEventListener('keydown', (e) => {"
                   " if (e.ctrlKey && e.key.toLowerCase() === 'z') { e.preventDefault(); window.ownUndos++; } });"
                   "</script>");
  const auto value_of = [&](const std::string& id) {
    return eval(sock(), "return document.getElementById('" + id + "').value")["value"];
  };
  ASSERT_TRUE(click_on("main", "#field"));
  ASSERT_EQ(eval_until(sock(), "return document.activeElement.id", "field", 10s), "field");
  ASSERT_EQ(xdotool("type --delay 20 'hello'"), 0);
  ASSERT_TRUE(poll_until([&] { return value_of("field") == "hello"; }, 10s)) << value_of("field");
  ASSERT_EQ(xdotool("key ctrl+z"), 0);
  EXPECT_TRUE(poll_until([&] { return value_of("field") == ""; }, 10s)) << value_of("field");
  ASSERT_EQ(xdotool("key ctrl+shift+z"), 0);
  EXPECT_TRUE(poll_until([&] { return value_of("field") == "hello"; }, 10s)) << value_of("field");

  // The page's own editor keeps Ctrl+Z: the page has it, nothing of the field's is undone.
  ASSERT_TRUE(click_on("main", "#editor"));
  ASSERT_EQ(eval_until(sock(), "return document.activeElement.id", "editor", 10s), "editor");
  ASSERT_EQ(xdotool("type --delay 20 'abc'"), 0);
  ASSERT_TRUE(poll_until([&] { return value_of("editor") == "abc"; }, 10s)) << value_of("editor");
  ASSERT_EQ(xdotool("key ctrl+z"), 0);
  EXPECT_EQ(eval_until(sock(), "return window.ownUndos", 1, 10s), 1);
  std::this_thread::sleep_for(500ms);  // time for an undo, were there one
  EXPECT_EQ(value_of("editor"), "abc");
  EXPECT_EQ(value_of("field"), "hello");

  // Zoom: the page's width in CSS pixels shrinks as the zoom grows.
  const auto width = [&] { return eval(sock(), "return window.innerWidth")["value"].get<int>(); };
  const int actual = width();
  const auto zoomed = [&](const std::string& keys, auto want) {
    const int before = width();
    EXPECT_EQ(xdotool("key " + keys), 0);
    int now = before;
    poll_until([&] { return want(now = width(), before); }, 10s);
    return now;
  };
  const auto in = [](int now, int before) { return now < before; };
  const auto out = [](int now, int before) { return now > before; };
  const int plus = zoomed("ctrl+plus", in);  // Shift+= with Ctrl
  EXPECT_LT(plus, actual) << "Ctrl++ did not zoom in";
  const int keypad_plus = zoomed("ctrl+KP_Add", in);
  EXPECT_LT(keypad_plus, plus) << "Ctrl with the keypad's + did not zoom in";
  const int keypad_minus = zoomed("ctrl+KP_Subtract", out);
  EXPECT_GT(keypad_minus, keypad_plus) << "Ctrl with the keypad's − did not zoom out";
  EXPECT_EQ(zoomed("ctrl+KP_Insert", [&](int now, int) { return now == actual; }), actual)
      << "Ctrl with the keypad's 0 did not give the actual size";

  // Alt+V opens View; its item's key Z zooms in.
  ASSERT_EQ(xdotool("key alt+v"), 0);
  ASSERT_TRUE(poll_until([&] { return labelled(bar(), "View").value("open", false); }, 10s)) << bar().dump();
  screenshot("view-menu-access-keys");
  const Json view = labelled(bar(), "View")["items"];
  EXPECT_EQ(labelled(view, "Zoom In")["access_key"], "z") << view.dump();
  EXPECT_EQ(labelled(view, "Zoom In")["accel"], "<Primary>equal") << view.dump();
  EXPECT_EQ(labelled(view, "Zoom In")["keys"], Json({"<Primary>KP_Add", "<Primary>equal", "<Primary>plus"}))
      << view.dump();
  EXPECT_EQ(zoomed("z", in) < actual, true) << "Z in the open View menu did not zoom in";
  EXPECT_FALSE(labelled(bar(), "View").value("open", true));

  // Every menu of the bar and every item of its menus has a key, unique within its menu.
  std::function<void(const Json&, const std::string&)> unique_keys = [&](const Json& items, const std::string& where) {
    std::set<std::string> keys;
    for (const Json& item : items) {
      if (item["kind"] == "separator" || !item["enabled"].get<bool>()) continue;  // no choice
      const Json key = item["access_key"];
      EXPECT_TRUE(key.is_string()) << where << " › " << item["label"] << " has no access key";
      if (key.is_string()) {
        EXPECT_TRUE(keys.insert(key.get<std::string>()).second) << where << " › " << item["label"];
      }
      if (item["kind"] == "submenu") unique_keys(item["items"], where + " › " + item["label"].get<std::string>());
    }
  };
  unique_keys(bar(), "the bar");
}

// The notice never takes the keyboard by itself. F6 in `main` gives it to the notice, on its
// first button; Tab and Shift+Tab go round its buttons only; F6 and Shift+F6 go back and forth;
// Escape dismisses it as its close button does, and the keyboard is back in `main`.
TEST_F(WindowsE2E, F6ReachesTheNoticeAndEscapeDismissesIt) {
  write_settings();
  start_to_workbench();
  bring_back_main();
  // A plain note clears itself 8 s after it came, which on a loaded machine is less than the
  // whole walk takes: each half has a note of its own, the second taking the first's place.
  const auto note = [&](const std::string& title) {
    ASSERT_TRUE(control(sock(), Json{{"op", "show_notice"}, {"title", title}, {"body", "Your folder is set up."},
                                     {"link", "Review"}})["ok"]);
    ASSERT_TRUE(poll_until([&] { return window_state("notice").value("shown", false) && notice_title() == title; }, 20s))
        << app->log();
  };
  ASSERT_NO_FATAL_FAILURE(note("Saved"));
  std::this_thread::sleep_for(300ms);  // time for a focus change, were there one
  EXPECT_EQ(window_state("main")["focused"], true) << "the notice took the focus";

  ASSERT_EQ(xdotool("key F6"), 0);
  ASSERT_TRUE(wait_state("notice", "focused", true, 10s)) << window_state("notice").dump() << app->log();
  const std::string review = place_in("notice", ".ds-notice__action");
  const std::string close = place_in("notice", ".ds-notice__close");
  ASSERT_FALSE(review.empty());
  EXPECT_TRUE(poll_until([&] { return focus_in("notice") == review; }, 5s)) << focus_in("notice");
  screenshot("notice-keyboard");
  // The keys as the page hears them, for the message of a failure.
  eval(sock(), "window.heard = []; document.addEventListener('keydown', (e) => window.heard.push("
               "[e.key, e.code, e.shiftKey].join(' ')), true); return true", "notice");
  const auto heard = [&] { return eval(sock(), "return window.heard", "notice")["value"].dump(); };
  EXPECT_EQ(walk("notice", "Tab", 3), (std::vector<std::string>{close, review, close})) << heard();
  EXPECT_EQ(walk("notice", "shift+Tab", 2), (std::vector<std::string>{review, close})) << heard();

  ASSERT_EQ(xdotool("key F6"), 0);
  EXPECT_TRUE(wait_state("main", "focused", true, 10s)) << "F6 in the notice did not go back to main";
  ASSERT_NO_FATAL_FAILURE(note("Copied"));
  EXPECT_EQ(window_state("main")["focused"], true) << "the new note took the focus";
  ASSERT_EQ(xdotool("key shift+F6"), 0);
  EXPECT_TRUE(wait_state("notice", "focused", true, 10s)) << "Shift+F6 in main did not reach the notice";
  ASSERT_EQ(notice_title(), "Copied") << "the note cleared itself before the test was done";
  ASSERT_EQ(xdotool("key Escape"), 0);
  EXPECT_TRUE(poll_until([&] { return !has_window("notice"); }, 10s)) << app->log();
  EXPECT_TRUE(wait_state("main", "focused", true, 10s)) << window_state("main").dump();
  EXPECT_TRUE(log_shows("notice: Saved")) << app->log();
  EXPECT_TRUE(log_shows("notice: Copied")) << app->log();
}

// The folder picker opens in the home folder, where a path typed after Ctrl+L and Enter opens
// that folder as a project; the next picker shows that folder selected beside its siblings.
TEST_F(WindowsE2E, FolderPickerStartsAtHomeTakesATypedPathAndComesBackBesideIt) {
  const fs::path home = sandbox->root() / "home";
  const fs::path shop = home / "projects" / "shop";
  fs::create_directories(shop);
  fs::create_directories(home / "projects" / "web");
  write_settings();
  start_to_workbench();
  bring_back_main();

  keys_in("main", "ctrl+o");
  Json picker;
  ASSERT_TRUE(poll_until([&] { return !(picker = the_dialog()).is_null() && picker["folder"].is_string(); }, 20s))
      << picker.dump() << app->log();
  EXPECT_EQ(picker["title"], "Open a folder");
  EXPECT_EQ(picker["folder"], home.string()) << picker.dump();
  screenshot("folder-picker-home");
  ASSERT_EQ(xdotool("key ctrl+l"), 0);
  std::this_thread::sleep_for(300ms);
  ASSERT_EQ(xdotool("type --delay 10 '" + shop.string() + "'"), 0);
  ASSERT_EQ(xdotool("key Return"), 0);
  EXPECT_TRUE(poll_until([&] { return count_calls({"projects", "add", shop.c_str(), "--json"}) == 1; }, 20s))
      << read_file(call_log());
  EXPECT_TRUE(poll_until([&] { return the_dialog().is_null(); }, 10s)) << the_dialog().dump();

  keys_in("main", "ctrl+o");
  // GTK selects the folder once it has read the folder that holds it.
  EXPECT_TRUE(poll_until(
      [&] {
        picker = the_dialog();
        return picker["folder"] == (home / "projects").string() && picker["selected"] == shop.string();
      },
      20s))
      << picker.dump();
  screenshot("folder-picker-again");
  ASSERT_EQ(xdotool("key Escape"), 0);
  EXPECT_TRUE(poll_until([&] { return the_dialog().is_null(); }, 10s));
  EXPECT_EQ(count_calls({"projects", "add"}), 1u);
}

// A button that disables itself while its command runs keeps the keyboard: Restart on the page
// of a stopped local service, pressed with the keys, holds the focus while the service starts,
// after the start fails, and the next press is its own.
TEST_F(WindowsE2E, RestartOnTheStoppedServicePageKeepsTheFocusWhileItRunsAndAfterItFails) {
  // The start at launch succeeds; the first restart runs until the test lets it fail, the next
  // one until the test lets it work.
  ASSERT_NO_FATAL_FAILURE(start_to_workbench_with(
      {{"daemon start",
        {{{"default", true}},
         {{"waitFile", gate("first-restart")},
          {"error", {{"code", "SERVICE_START_FAILED"}, {"message", "Port 4100 is taken by another program."}}}},
         {{"waitFile", gate("second-restart")}, {"default", true}}}}}));

  // The service dies. Each time `main` comes back to the front the application checks it (at
  // most once per 5 s); the second check in a row that finds nothing shows the stopped page.
  const pid_t service_pid = service().value("pid", 0);
  ASSERT_GT(service_pid, 0) << service().dump();
  ASSERT_TRUE(signal_process(service_pid, SIGKILL));
  ASSERT_TRUE(poll_until([&] { return !process_alive(service_pid); }, 10s));
  const std::string stopped = "service-stopped|The local service stopped";
  EXPECT_TRUE(poll_until(
      [&] {
        minimize_main();
        bring_back_main();
        return eval_until(sock(), kShownPage, stopped, 6s) == stopped;
      },
      60s))
      << app->log();
  ASSERT_EQ(eval(sock(), kShownPage)["value"], stopped);

  // The user clicks beside the card, then tabs to Restart and presses Enter.
  ASSERT_NO_FATAL_FAILURE(press_with_the_keys("Restart"));
  const std::string restart = action_button("Restart") +
                              " const s = document.querySelector('[role=status]'),"
                              " e = document.querySelector('[role=alert]');";

  // While the service starts: the focus stays on the disabled button.
  const std::string state = restart +
                            " return [document.activeElement === b, b.getAttribute('aria-disabled'),"
                            " s ? s.textContent : null, e ? e.textContent : null]";
  const Json starting = {true, "true", "Restarting…", nullptr};
  EXPECT_EQ(eval_until(sock(), state, starting, 20s), starting) << app->log();
  screenshot("stopped-restarting");
  ASSERT_NO_FATAL_FAILURE(press_meanwhile("Return", "Enter", state, starting));  // changes nothing
  release("first-restart");

  // The start failed: its reason is on the card and the button, usable again, has the focus.
  const Json failed = {true, nullptr, nullptr, "Port 4100 is taken by another program."};
  EXPECT_EQ(eval_until(sock(), state, failed, 20s), failed) << app->log();
  EXPECT_TRUE(wait_state("main", "focused", true, 1s));
  screenshot("stopped-restart-failed");
  EXPECT_EQ(count_calls({"daemon", "start"}), 2u) << read_file(call_log());

  // Space on it restarts again; this time the workbench comes back.
  space_starts_to_the_workbench(state, starting, "second-restart", 3);
}

// "Try again" on the page of a failed start, pressed with the keys: while the start runs again
// its screen has no control, and the keyboard stays in that screen, never on the page body; a
// press meanwhile starts nothing. When the start fails again "Try again" has the focus, and the
// next press starts once more, this time to the workbench.
TEST_F(WindowsE2E, TryAgainAfterAFailedStartKeepsTheFocusWhileItRunsAndAfterItFails) {
  // The start at launch fails at once, the first retry runs until the test lets it fail, the
  // next until the test lets it work.
  const Json taken = {{"code", "SERVICE_START_FAILED"}, {"message", "Port 4100 is taken by another program."}};
  use_scenario({{"daemon start",
                 {{{"error", taken}},
                  {{"waitFile", gate("first-retry")}, {"error", taken}},
                  {{"waitFile", gate("second-retry")}, {"default", true}}}}});
  write_settings();
  start("app.log");
  const std::string failed = "starting|Tessmerel couldn’t start";
  ASSERT_EQ(eval_until(sock(), kShownPage, failed, 60s), failed) << read_file(call_log()) << app->log();
  bring_back_main();

  // The user clicks beside the card, then tabs to "Try again" and presses Enter.
  ASSERT_NO_FATAL_FAILURE(press_with_the_keys("Try again"));
  const std::string retry =
      action_button("Try again") + " const a = document.activeElement, e = document.querySelector('[role=alert]');";

  // The card's title; whether the focus is on the page body; whether it is in the page's
  // screen; whether "Try again" has it (null while there is none); the error line.
  const std::string state = retry +
                            " return [document.querySelector('h1.ds-title').textContent,"
                            " !a || a === document.body, !!a && document.getElementById('root').contains(a),"
                            " b ? a === b : null, e ? e.textContent : null]";
  const Json starting = {"Getting Tessmerel ready", false, true, nullptr, nullptr};
  EXPECT_EQ(eval_until(sock(), state, starting, 20s), starting) << app->log();
  screenshot("failed-start-retrying");
  ASSERT_NO_FATAL_FAILURE(press_meanwhile("Return", "Enter", state, starting));  // starts nothing
  release("first-retry");

  const Json failed_again = {"Tessmerel couldn’t start", false, true, true, "Port 4100 is taken by another program."};
  EXPECT_EQ(eval_until(sock(), state, failed_again, 20s), failed_again) << app->log();
  EXPECT_TRUE(wait_state("main", "focused", true, 1s));
  screenshot("failed-start-failed-again");
  EXPECT_EQ(count_calls({"daemon", "start"}), 2u) << read_file(call_log());

  // Space on it starts again; this time the workbench comes.
  space_starts_to_the_workbench(state, starting, "second-retry", 3);
}

class SettingsWindowE2E : public WindowsE2E {
 protected:
  std::string focused_id(const std::string& window) const {
    const Json id = eval(sock(), "const a = document.activeElement; return a ? a.id || a.tagName : ''", window);
    return id.value("ok", false) ? id["value"].get<std::string>() : std::string();
  }
  // Tab, as the user presses it, until the control `id` has the focus (at most `limit` times).
  bool tab_to(const std::string& id, int limit = 15) {
    return tab_until([&](const std::string& at) { return at.ends_with(" " + id); }, "settings", limit);
  }
  void open_settings() {
    keys_in("main", "ctrl+comma");
    ASSERT_TRUE(poll_until([&] { return has_window("settings") && wait_state("settings", "focused", true, 1s); }, 20s))
        << app->log();
    ASSERT_EQ(eval_until(sock(), "return !!document.querySelector('[data-settings]')", true, 20s, "settings"), true);
  }
};

TEST_F(SettingsWindowE2E, OpensCentredOverMainNeverSmallerThanItsPageAndKeepsTheKeyboardInView) {
  // The tool switches telemetry when the test lets it: the focus is seen meanwhile.
  ASSERT_NO_FATAL_FAILURE(
      start_to_workbench_with({{"telemetry", {{"waitFile", gate("telemetry")}, {"default", true}}}}));
  ASSERT_NO_FATAL_FAILURE(open_settings());

  // Over `main`, kept above it, centred on its frame.
  const std::uint64_t settings_id = xid("settings");
  EXPECT_EQ(window_id_in(window_property(settings_id, "WM_TRANSIENT_FOR")), xid("main"));
  const Json m = frame("main");
  Json s = frame("settings");
  const auto centre = [](const Json& f, const char* x, const char* w) { return f[x].get<int>() + f[w].get<int>() / 2; };
  // The inner 480 × 480 is centred; the frame's title bar may shift it by its height.
  EXPECT_NEAR(centre(s, "x", "width"), centre(m, "x", "width"), 16) << s.dump() << m.dump();
  EXPECT_NEAR(centre(s, "y", "height"), centre(m, "y", "height"), 16) << s.dump() << m.dump();

  // Never smaller than its page: a resize to 360 × 300 keeps 480 × 480.
  EXPECT_NE(window_property(settings_id, "WM_NORMAL_HINTS").find("minimum size: 480 by 480"), std::string::npos)
      << window_property(settings_id, "WM_NORMAL_HINTS");
  ASSERT_EQ(xdotool("windowsize --sync " + std::to_string(settings_id) + " 360 300"), 0);
  std::this_thread::sleep_for(500ms);
  s = frame("settings");
  EXPECT_EQ(s["inner"]["width"], 480) << s.dump();
  EXPECT_EQ(s["inner"]["height"], 480) << s.dump();

  // The choice list reached with Tab lies clear of the Done bar, its focus ring included.
  ASSERT_TRUE(tab_to("settings-ui-open")) << focused_id("settings");
  const std::string boxes = "const s = document.getElementById('settings-ui-open').getBoundingClientRect();"
                            " const d = document.querySelector('[data-settings] > [data-actions]').getBoundingClientRect();"
                            " return [s.top, s.bottom + 4, d.top, window.innerHeight]";
  // The engine scrolls to the focused control in a frame of its own.
  Json clear;
  poll_until(
      [&] {
        clear = eval(sock(), boxes, "settings");
        return clear.value("ok", false) && clear["value"][0].get<double>() >= 0 &&
               clear["value"][1].get<double>() <= clear["value"][2].get<double>();
      },
      10s);
  ASSERT_TRUE(clear.value("ok", false)) << clear.dump();
  EXPECT_GE(clear["value"][0].get<double>(), 0) << clear.dump();
  EXPECT_LE(clear["value"][1].get<double>(), clear["value"][2].get<double>()) << clear.dump();
  screenshot("settings-select");

  // The telemetry box switched with Space keeps the focus while the tool switches, disabled.
  ASSERT_TRUE(tab_to("settings-telemetry")) << focused_id("settings");
  ASSERT_EQ(xdotool("key space"), 0);
  const std::string state = "const b = document.getElementById('settings-telemetry');"
                            " return [document.activeElement === b, b.getAttribute('aria-disabled'), b.checked]";
  const Json switching = {true, "true", false};
  EXPECT_EQ(eval_until(sock(), state, switching, 20s, "settings"), switching);
  ASSERT_NO_FATAL_FAILURE(press_meanwhile("space", " ", state, switching, "settings"));  // changes nothing
  release("telemetry");
  EXPECT_EQ(eval_until(sock(), state, Json({true, nullptr, false}), 20s, "settings"), Json({true, nullptr, false}));
  EXPECT_EQ(count_calls({"telemetry"}), 1u) << read_file(call_log());

  // Escape closes it; Ctrl+, opens it again; Ctrl+Q there quits the application.
  ASSERT_EQ(xdotool("key Escape"), 0);
  EXPECT_TRUE(poll_until([&] { return !has_window("settings"); }, 10s)) << app->log();
  ASSERT_NO_FATAL_FAILURE(open_settings());
  keys_in("settings", "ctrl+q");
  const auto code = app->wait_exit(60s);
  ASSERT_TRUE(code.has_value()) << app->log();
  EXPECT_EQ(*code, 0) << app->log();
}

// Tab and Shift+Tab go round the controls of the settings page: never out of the page onto
// nothing before coming back.
TEST_F(SettingsWindowE2E, TabGoesRoundItsControlsOnly) {
  ASSERT_NO_FATAL_FAILURE(start_to_workbench_with(Json::object()));
  ASSERT_NO_FATAL_FAILURE(open_settings());
  const std::string first = focus_in("settings");
  ASSERT_FALSE(first.empty());
  // Once round, and on: the round is the controls from the first to its return.
  const std::vector<std::string> forwards = walk("settings", "Tab", 20);
  const auto back = std::find(forwards.begin(), forwards.end(), first);
  ASSERT_NE(back, forwards.end()) << "Tab never came back to where it started: " << ::testing::PrintToString(forwards);
  std::vector<std::string> round{first};
  round.insert(round.end(), forwards.begin(), back);
  EXPECT_TRUE(all_controls(forwards)) << ::testing::PrintToString(forwards);
  // Backwards from where the walk ended, the same controls in the other order.
  const std::size_t n = round.size();
  const std::size_t at = std::size_t(std::find(round.begin(), round.end(), forwards.back()) - round.begin());
  std::vector<std::string> expected;
  for (std::size_t i = 1; i <= n; ++i) expected.push_back(round[(at + n * 2 - i) % n]);
  EXPECT_EQ(walk("settings", "shift+Tab", int(n)), expected);
}

// "Check for updates" pressed with the keyboard keeps the focus while the check runs, disabled
// and reading "Checking…", and has it, usable, when the check ends: the next Space checks again.
TEST_F(SettingsWindowE2E, CheckForUpdatesKeepsTheFocusWhileItChecksAndAfter) {
  // The check the application makes on its own after the start answers at once; the tool's half
  // of each check the user asks for then runs until the test lets it end (the application's half
  // answers at once: this build cannot update itself).
  ASSERT_NO_FATAL_FAILURE(start_to_workbench_with({{"update --check",
                                                    {{{"default", true}},
                                                     {{"waitFile", gate("first-check")}, {"default", true}},
                                                     {{"waitFile", gate("second-check")}, {"default", true}}}}}));
  ASSERT_NO_FATAL_FAILURE(open_settings());

  const std::string state = "const b = document.getElementById('settings-check-updates');"
                            " return [document.activeElement === b, b.getAttribute('aria-disabled'), b.disabled,"
                            " b.textContent]";
  // The check of the start has run (a while after the start) and the button is usable again.
  ASSERT_TRUE(log_shows("app update check:", 60s)) << app->log();
  const Json idle = {false, nullptr, false, "Check for updates"};
  ASSERT_EQ(eval_until(sock(), state, idle, 30s, "settings"), idle) << app->log();
  const std::size_t before = count_calls({"update", "--check"});
  ASSERT_EQ(before, 1u) << read_file(call_log());

  ASSERT_TRUE(tab_to("settings-check-updates")) << focused_id("settings");
  ASSERT_EQ(xdotool("key space"), 0);
  const Json checking = {true, "true", false, "Checking…"};
  EXPECT_EQ(eval_until(sock(), state, checking, 20s, "settings"), checking) << app->log();
  screenshot("settings-checking");
  ASSERT_NO_FATAL_FAILURE(press_meanwhile("space", " ", state, checking, "settings"));  // changes nothing
  release("first-check");

  const Json checked = {true, nullptr, false, "Check for updates"};
  EXPECT_EQ(eval_until(sock(), state, checked, 30s, "settings"), checked) << app->log();
  EXPECT_TRUE(wait_state("settings", "focused", true, 1s)) << window_state("settings").dump();
  screenshot("settings-checked");
  EXPECT_EQ(count_calls({"update", "--check"}), before + 1) << read_file(call_log());

  // The keyboard is still on it: Space checks again.
  ASSERT_EQ(xdotool("key space"), 0);
  EXPECT_EQ(eval_until(sock(), state, checking, 20s, "settings"), checking) << app->log();
  EXPECT_TRUE(poll_until([&] { return count_calls({"update", "--check"}) == before + 2; }, 20s))
      << read_file(call_log());
  release("second-check");
  EXPECT_EQ(eval_until(sock(), state, checked, 30s, "settings"), checked) << app->log();
}

}  // namespace
}  // namespace tessmerel::e2e
