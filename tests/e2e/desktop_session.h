// The workbench fixture in a desktop session: openbox manages the windows (without a window
// manager nothing is framed, minimised or focused) and dunst, on the private session bus, is
// the notification server; what it receives is printed to a log the tests read. Helpers read
// the windows as the X server and the window manager see them (xprop) and as the application
// reports them (the control channel's frame and window_state).
#pragma once

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "e2e/workbench_fixture.h"

namespace tessmerel::e2e {

// One notification dunst received: its summary and body as it printed them.
struct Received {
  std::string summary;
  std::string body;
};

class DesktopSessionE2E : public WorkbenchE2E {
 protected:
  void SetUp() override {
    for (const char* program : {OPENBOX_PROGRAM, DUNST_PROGRAM, XPROP_PROGRAM, XDOTOOL_PROGRAM})
      if (std::string_view(program).empty()) GTEST_SKIP() << "needs openbox, dunst, xprop and xdotool";
    WorkbenchE2E::SetUp();
    if (IsSkipped()) return;
    if (!screen.empty()) xvfb = std::make_unique<Xvfb>(screen);
    window_manager = std::make_unique<HelperProcess>(
        *sandbox, xvfb->display(), std::vector<std::string>{OPENBOX_PROGRAM, "--sm-disable"}, "openbox.log");
    ASSERT_TRUE(poll_until([&] { return !root_property("_NET_SUPPORTING_WM_CHECK").empty(); }, 20s))
        << "openbox did not start (Xvfb on " << xvfb->display() << (xvfb->running() ? " running" : " gone")
        << "): " << read_file(window_manager->log_path());
    const fs::path dunstrc = sandbox->root() / "dunstrc";
    // Bodies read as markup, as in dunst's shipped configuration: it advertises body-markup.
    std::ofstream(dunstrc) << "[global]\n    monitor = 0\n    follow = none\n    markup = full\n";
    notification_server = std::make_unique<HelperProcess>(
        *sandbox, xvfb->display(),
        std::vector<std::string>{DUNST_PROGRAM, "-conf", dunstrc.string(), "-print"}, "dunst.log");
    ASSERT_TRUE(poll_until([&] { return bus_name_owned("org.freedesktop.Notifications"); }, 20s))
        << "dunst did not take its name: " << read_file(notification_server->log_path());
  }

  void TearDown() override {
    WorkbenchE2E::TearDown();
    notification_server.reset();
    window_manager.reset();
  }

  // The output of a shell command run against our display and session bus.
  std::string run(const std::string& command) const {
    const std::string line = "DISPLAY=" + xvfb->display() + " DBUS_SESSION_BUS_ADDRESS='" + bus->address() + "' " +
                             command + " 2>/dev/null";
    std::string out;
    if (FILE* p = ::popen(line.c_str(), "r")) {
      char buf[4096];
      for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
      ::pclose(p);
    }
    return out;
  }

  bool bus_name_owned(const std::string& name) const {
    return run("gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus --method "
               "org.freedesktop.DBus.NameHasOwner " +
               name)
               .find("true") != std::string::npos;
  }

  // What xprop prints for a property of the root window ("" when it is not set).
  std::string root_property(const std::string& atom) const {
    const std::string out = run(std::string(XPROP_PROGRAM) + " -root " + atom);
    return out.find("not found") == std::string::npos && out.find(atom) == 0 ? out : std::string();
  }
  std::string window_property(std::uint64_t xid, const std::string& atom) const {
    return run(std::string(XPROP_PROGRAM) + " -id " + std::to_string(xid) + " " + atom);
  }
  // The window id in an xprop line such as "WM_TRANSIENT_FOR(WINDOW): window id # 0x1a00003".
  static std::optional<std::uint64_t> window_id_in(const std::string& line) {
    std::smatch m;
    if (!std::regex_search(line, m, std::regex("# (0x[0-9a-fA-F]+)"))) return std::nullopt;
    return std::stoull(m[1].str(), nullptr, 16);
  }
  std::optional<std::uint64_t> active_window() const { return window_id_in(root_property("_NET_ACTIVE_WINDOW")); }

  int xdotool(const std::string& args) const {
    return std::system(("DISPLAY=" + xvfb->display() + " " + XDOTOOL_PROGRAM + " " + args + " >/dev/null 2>&1").c_str());
  }

  // The bar of `main` as GTK draws it (items on screen carry their box).
  Json bar() const { return value(Json{{"op", "menu"}, {"window", "main"}}); }
  static Json labelled(const Json& items, const std::string& label) {
    if (items.is_array())
      for (const Json& item : items)
        if (item.value("label", "") == label) return item;
    return Json();
  }
  static std::string middle(const Json& box) {
    return std::to_string(box["x"].get<int>() + box["width"].get<int>() / 2) + " " +
           std::to_string(box["y"].get<int>() + box["height"].get<int>() / 2);
  }
  // Opens the submenu `top` of `main`'s bar with a click and clicks its item `item` once it is
  // on screen and enabled, as a user does; returns once the menu is closed again.
  void choose(const std::string& top, const std::string& item) {
    const Json submenu = labelled(bar(), top);
    ASSERT_TRUE(submenu.contains("x")) << bar().dump();
    ASSERT_EQ(xdotool("mousemove " + middle(submenu) + " click 1"), 0);
    Json entry;
    ASSERT_TRUE(poll_until(
        [&] {
          entry = labelled(labelled(bar(), top)["items"], item);
          return entry.contains("x") && entry.value("enabled", true);
        },
        10s))
        << bar().dump();
    ASSERT_EQ(xdotool("mousemove " + middle(entry) + " click 1"), 0);
    ASSERT_TRUE(poll_until([&] { return !labelled(bar(), top).value("open", true); }, 10s)) << bar().dump();
  }

  // Waits until the application's log holds `text`.
  bool log_shows(const std::string& text, std::chrono::milliseconds limit = 20s) const {
    return poll_until([&] { return app->log().find(text) != std::string::npos; }, limit);
  }

  // The notifications dunst received, in order.
  std::vector<Received> received() const {
    std::vector<Received> out;
    std::istringstream in(read_file(notification_server->log_path()));
    const std::regex field("^\\t(summary|body): '(.*)'$");
    for (std::string line; std::getline(in, line);) {
      std::smatch m;
      if (!std::regex_match(line, m, field)) continue;
      if (m[1] == "summary") out.push_back({m[2].str(), {}});
      else if (!out.empty()) out.back().body = m[2].str();
    }
    return out;
  }
  std::size_t received_count(const std::string& summary) const {
    const auto all = received();
    return std::size_t(std::count_if(all.begin(), all.end(), [&](const Received& r) { return r.summary == summary; }));
  }

  // Control channel answers (the value; null on failure).
  Json value(const Json& request) const {
    Json r = control(sock(), request);
    return r.value("ok", false) ? r["value"] : Json();
  }
  Json frame(const std::string& window) const { return value(Json{{"op", "frame"}, {"window", window}}); }
  Json window_state(const std::string& window) const { return value(Json{{"op", "window_state"}, {"window", window}}); }
  std::uint64_t xid(const std::string& window) const {
    Json id = value(Json{{"op", "xid"}, {"window", window}});
    return id.is_number_unsigned() ? id.get<std::uint64_t>() : 0;
  }
  bool has_window(const std::string& window) const {
    Json all = value(Json{{"op", "windows"}});
    return all.is_array() && std::find(all.begin(), all.end(), Json(window)) != all.end();
  }
  // Waits until the window's state field has that value.
  bool wait_state(const std::string& window, const char* field, bool want, std::chrono::milliseconds limit = 20s) {
    return poll_until(
        [&] {
          Json s = window_state(window);
          return s.is_object() && s[field] == want;
        },
        limit);
  }
  // Brings `main` back and gives it the focus, as a click in the task bar does.
  void bring_back_main() {
    ASSERT_TRUE(control(sock(), Json{{"op", "restore"}})["ok"]);
    ASSERT_TRUE(control(sock(), Json{{"op", "present"}})["ok"]);
    ASSERT_TRUE(wait_state("main", "focused", true)) << window_state("main").dump() << app->log();
  }
  // Minimises `main` as its title bar's button does. A loaded window manager has been seen to let
  // a request go unanswered: the user presses again, so does the test, up to three times.
  void minimize_main() {
    bool minimized = false;
    for (int press = 0; press < 3 && !minimized; ++press) {
      ASSERT_TRUE(control(sock(), Json{{"op", "minimize"}})["ok"]);
      minimized = wait_state("main", "minimized", true, 10s);
    }
    ASSERT_TRUE(minimized) << window_state("main").dump() << app->log();
  }

  // The screen point at the middle of the element `selector` of a window's page, as xdotool
  // takes it ("x y"; "" while the element or the window is not there).
  // Empty while the window is not on screen (a window made ahead, or one still under the
  // empty shape it waits under for its page's first screen, lets the pointer through to what
  // lies below it): waited for up to 20 s.
  std::string screen_point(const std::string& window, const std::string& selector, int dx = 0, int dy = 0) const {
    if (!poll_until([&] { return window_state(window).value("shown", false); }, 20s)) return {};
    const Json centre = eval(sock(),
                             "const e = document.querySelector(" + Json(selector).dump() +
                                 "); if (!e) return null; const r = e.getBoundingClientRect();"
                                 " return [Math.round(r.x + r.width / 2), Math.round(r.y + r.height / 2)]",
                             window);
    const Json at = frame(window);
    if (!centre.value("ok", false) || !centre["value"].is_array() || !at.is_object() || !at.contains("view")) return {};
    return std::to_string(at["view"]["x"].get<int>() + centre["value"][0].get<int>() + dx) + " " +
           std::to_string(at["view"]["y"].get<int>() + centre["value"][1].get<int>() + dy);
  }
  // A click of the pointer on the element, as the user's.
  bool click_on(const std::string& window, const std::string& selector) const {
    const std::string at = screen_point(window, selector);
    return !at.empty() && xdotool("mousemove " + at + " click 1") == 0;
  }
  // The colour of one pixel of the screen, as "#rrggbb" ("" when it cannot be read).
  std::string pixel_at(int x, int y) const {
    const std::string out = run("import -window root -crop 1x1+" + std::to_string(x) + "+" + std::to_string(y) +
                                " -depth 8 txt:-");
    std::smatch m;
    if (!std::regex_search(out, m, std::regex("#([0-9A-Fa-f]{6})"))) return {};
    std::string hex = m[1].str();
    std::transform(hex.begin(), hex.end(), hex.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return "#" + hex;
  }
  // The whole screen as a PNG in the build folder (e2e-<name>.png), for a person to look at.
  std::string screenshot(const std::string& name) const {
    const std::string shot = std::string(TESSMEREL_BINARY_DIR) + "/e2e-" + name + ".png";
    run("import -window root '" + shot + "'");
    return shot;
  }

  // A script's expression for the place of the element `e` in its document: its position
  // among all elements, its tag and its id, e.g. "41 BUTTON settings-telemetry".
  static std::string place_of(const std::string& e) {
    return "(Array.from(document.querySelectorAll('*')).indexOf(" + e + ") + ' ' + " + e + ".tagName + ' ' + " + e +
           ".id)";
  }
  // The place of the element that has the keyboard in a window's page ("" while none has it).
  std::string focus_in(const std::string& window) const {
    const Json at = eval(sock(), "const a = document.activeElement; return a ? " + place_of("a") + " : ''", window);
    return at.value("ok", false) && at["value"].is_string() ? at["value"].get<std::string>() : std::string();
  }
  // The place of the first element `selector` of a window's page ("" while there is none).
  std::string place_in(const std::string& window, const std::string& selector) const {
    const Json at = eval(sock(), "const e = document.querySelector(" + Json(selector).dump() + "); return e ? " +
                                     place_of("e") + " : ''", window);
    return at.value("ok", false) && at["value"].is_string() ? at["value"].get<std::string>() : std::string();
  }
  // Presses `key` (as xdotool names it) `times` times, each seen to move the focus of the
  // window's page before the next, and returns the places the focus went to. A press that
  // leaves the focus on no control of the page (the body) is a place too ("… BODY ").
  std::vector<std::string> walk(const std::string& window, const std::string& key, int times) const {
    std::vector<std::string> places;
    std::string at = focus_in(window);
    for (int i = 0; i < times; ++i) {
      const std::string before = at;
      if (xdotool("key " + key) != 0) break;
      poll_until([&] { return (at = focus_in(window)) != before; }, 5s);
      places.push_back(at);
    }
    return places;
  }
  // Whether the places are all controls of the page (not its body, not nothing).
  static bool all_controls(const std::vector<std::string>& places) {
    return std::none_of(places.begin(), places.end(),
                        [](const std::string& p) { return p.empty() || p.find(" BODY") != std::string::npos; });
  }

  // The notice's title as its page shows it ("" while there is none).
  std::string notice_title() const {
    if (!has_window("notice")) return {};
    Json t = eval(sock(), "const t = document.querySelector('.ds-notice__title'); return t ? t.textContent : ''",
                  "notice");
    return t.value("ok", false) && t["value"].is_string() ? t["value"].get<std::string>() : std::string();
  }

  // Whether the notice's frame sits 16 from `main`'s right and bottom edges (one pixel of
  // rounding either way).
  static bool at_corner(const Json& main, const Json& notice) {
    if (!main.is_object() || !notice.is_object()) return false;
    const int x = main["x"].get<int>() + main["width"].get<int>() - 400 - 16;
    const int y = main["y"].get<int>() + main["height"].get<int>() - notice["height"].get<int>() - 16;
    return std::abs(notice["x"].get<int>() - x) <= 1 && std::abs(notice["y"].get<int>() - y) <= 1;
  }

  // The settings file before the start: the first run done, and these fields.
  void write_settings(const Json& fields = Json::object()) {
    Json settings = {{"firstRunDone", true}};
    settings.update(fields);
    fs::create_directories(settings_file().parent_path());
    std::ofstream(settings_file()) << settings.dump();
  }
  // Starts the application and waits for the local workbench in `main`.
  void start_to_workbench() {
    start("app.log");
    ASSERT_FALSE(wait_for_workbench().empty()) << read_file(call_log()) << app->log();
  }

  // A screen of this size instead of the usual one (set in a fixture's constructor).
  std::string screen;
  std::unique_ptr<HelperProcess> window_manager;
  std::unique_ptr<HelperProcess> notification_server;
};

}  // namespace tessmerel::e2e
