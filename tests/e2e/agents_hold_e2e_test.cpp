// The agents hold in a real desktop session (openbox, dunst on the private session bus): a
// local service left at 1.3.0 by two running agents while the tool is at 1.4.0 holds the boot
// in "Finish updating"; the notice is posted once while `main` is minimised and comes up,
// frameless and owned by `main`, at its corner when `main` is back; Review opens the agents
// window over `main`; stopping the agents lets the service catch up and both windows go.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/desktop_session.h"
#include "e2e/first_frame.h"
#include "e2e/signed_update.h"

namespace tessmerel::e2e {
namespace {

class AgentsHoldE2E : public DesktopSessionE2E {
 protected:
  // Starts the stand-in's service at an older version, as an earlier tool left it.
  void start_older_service(const std::string& version) {
    const std::string command = "env TESSMEREL_HOME='" + tool_home().string() + "' TESSMEREL_STANDIN_VERSION=" + version +
                                " '" + marker() + "' '" TESSMEREL_SOURCE_DIR "/tests/standin/tessmerel' daemon start --json";
    const std::string answer = run(command);
    ASSERT_EQ(service_version(), version) << command << "\n" << answer;
  }
  // The running service's version ("" while daemon.json is missing or being written).
  std::string service_version() const {
    const Json s = service();
    return s.is_object() && s.value("version", Json()).is_string() ? s["version"].get<std::string>() : std::string();
  }
  // Clicks the element `selector` of a window's page once it is there and enabled.
  bool click(const std::string& window, const std::string& selector) {
    const std::string script = "const b = document.querySelector(" + Json(selector).dump() +
                               "); if (!b || b.disabled) return false; b.click(); return true";
    return eval_until(sock(), script, true, 20s, window) == true;
  }
  // Double-clicks the middle of the element `selector` of a window's page with the pointer, as
  // a user does (the second click comes after the first was answered).
  void double_click(const std::string& window, const std::string& selector) {
    const std::string at = screen_point(window, selector);
    ASSERT_FALSE(at.empty()) << selector << " " << frame(window).dump();
    ASSERT_EQ(xdotool("mousemove " + at + " click --repeat 2 --delay 100 1"), 0);
  }
  // Holds a key down long enough for the X server to repeat it, as a user leaning on it does.
  void hold_key(const std::string& key) { ASSERT_EQ(xdotool("keydown " + key + " sleep 1.5 keyup " + key), 0); }
  // Gives the window the keyboard and the focus of its page to the element `selector`.
  void focus(const std::string& window, const std::string& selector) {
    ASSERT_TRUE(control(sock(), Json{{"op", "present"}, {"window", window}})["ok"]);
    ASSERT_TRUE(wait_state(window, "focused", true)) << window_state(window).dump() << app->log();
    const std::string script = "const b = document.querySelector(" + Json(selector).dump() +
                               "); if (!b) return false; b.focus(); return document.activeElement === b";
    ASSERT_EQ(eval_until(sock(), script, true, 20s, window), true) << selector;
  }
  Json agent_ids() const {
    Json ids = eval(sock(), "return Array.from(document.querySelectorAll('[data-agent-id]')).map(e => e.dataset.agentId)",
                    "agents");
    return ids.value("ok", false) ? ids["value"] : Json();
  }
  // Up to the agents window listing `ids`: Review on the hold's notice opens the list.
  void open_the_agents_window(const Json& ids) {
    reach_the_finish_notice();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(click("notice", ".ds-notice__action")) << app->log();
    ASSERT_TRUE(poll_until([&] { return agent_ids() == ids; }, 20s)) << agent_ids().dump() << app->log();
  }
  // Up to the hold's notice: the service left at 1.3.0 by the agents in agents.json holds the
  // boot and `main` is back.
  void reach_the_finish_notice() {
    start_older_service("1.3.0");
    write_settings();
    start_to_workbench();
    bring_back_main();
    ASSERT_TRUE(poll_until([&] { return notice_title() == "Finish updating"; }, 40s)) << app->log();
  }
  // Two agents running in the local service.
  void two_agents_run() {
    fs::create_directories(tool_home());
    std::ofstream(tool_home() / "agents.json") << Json::array(
        {{{"id", "a1"}, {"label", "Planner"}, {"startedAt", "2026-12-14T05:00:00Z"}},
         {{"id", "a2"}, {"label", "Builder"}, {"startedAt", "2026-12-14T05:10:00Z"}}});
  }
  // The text of the first element `selector` of a window's page (null while there is none).
  Json text_of(const std::string& window, const std::string& selector) const {
    const Json t = eval(sock(), "const e = document.querySelector(" + Json(selector).dump() +
                                    "); return e ? e.textContent : null", window);
    return t.value("ok", false) ? t["value"] : Json();
  }
  // The "Stop all" button's text ("" while it is not there).
  Json stop_all_text() const {
    return eval(sock(), "const b = document.querySelector('#agents-stop-all'); return b ? b.textContent : ''", "agents");
  }
};

TEST_F(AgentsHoldE2E, FinishHoldFromBootToTheServiceCatchingUp) {
  fs::create_directories(tool_home());
  std::ofstream(tool_home() / "agents.json") << Json::array(
      {{{"id", "a1"}, {"label", "Planner"}, {"startedAt", "2026-12-14T05:00:00Z"}, {"ref", "T-12"}},
       {{"id", "a2"}, {"label", "Builder"}, {"startedAt", "2026-12-14T05:10:00Z"}, {"project", "shop"}}});
  start_older_service("1.3.0");
  // The boot's first look at the agents waits for the test, so `main` can be minimised first.
  const fs::path gate = sandbox->root() / "agents-gate";
  const Json first_answer = {{"daemonVersion", "1.3.0"},
                             {"running", Json::parse(read_file(tool_home() / "agents.json"))},
                             {"terminals", 0}};
  const fs::path scenario = sandbox->root() / "scenario.json";
  std::ofstream(scenario) << Json{{"desktop agents --json",
                                   Json::array({{{"lines", Json::array({{{"line", first_answer},
                                                                         {"waitFile", gate.string()}}})}},
                                                {{"default", true}}})}}
                                 .dump();
  sandbox->set_env("TESSMEREL_STANDIN_SCENARIO", scenario.string());
  write_settings();
  start_to_workbench();
  EXPECT_EQ(service_version(), "1.3.0");

  // Away from the application, the hold's notice goes to the notification server, once.
  minimize_main();
  std::ofstream(gate) << "go";
  ASSERT_TRUE(poll_until([&] { return received_count("Finish updating") == 1; }, 40s))
      << read_file(notification_server->log_path()) << app->log();
  EXPECT_FALSE(has_window("notice")) << "the notice came up over a minimised main";

  // Back in the application, the notice comes up at `main`'s corner without taking the focus.
  bring_back_main();
  ASSERT_TRUE(poll_until([&] { return notice_title() == "Finish updating" && at_corner(frame("main"), frame("notice")); },
                         20s))
      << "main " << frame("main").dump() << ", notice " << frame("notice").dump() << app->log();
  const std::uint64_t main_id = xid("main");
  const std::uint64_t notice_id = xid("notice");
  EXPECT_EQ(window_id_in(window_property(notice_id, "WM_TRANSIENT_FOR")), main_id);
  const std::string extents = window_property(notice_id, "_NET_FRAME_EXTENTS");
  EXPECT_TRUE(extents.find("= 0, 0, 0, 0") != std::string::npos || extents.find("not found") != std::string::npos)
      << extents;
  EXPECT_NE(window_property(notice_id, "_NET_WM_STATE").find("_NET_WM_STATE_SKIP_TASKBAR"), std::string::npos);
  std::this_thread::sleep_for(1s);  // time for a focus change, were there one
  EXPECT_EQ(active_window(), main_id) << root_property("_NET_ACTIVE_WINDOW");
  EXPECT_EQ(received_count("Finish updating"), 1u) << read_file(notification_server->log_path());

  // Review opens the agents window centred over `main`'s frame.
  ASSERT_TRUE(click("notice", ".ds-notice__action")) << app->log();
  ASSERT_TRUE(poll_until([&] { return has_window("agents") && agent_ids() == Json({"a1", "a2"}); }, 20s))
      << agent_ids().dump() << app->log();
  ASSERT_TRUE(poll_until(
      [&] {
        const Json m = frame("main");
        const Json a = frame("agents");
        if (!m.is_object() || !a.is_object() || a["width"] != 520) return false;
        const int x = m["x"].get<int>() + (m["width"].get<int>() - 520) / 2;
        const int y = m["y"].get<int>() + (m["height"].get<int>() - a["height"].get<int>()) / 2;
        return std::abs(a["x"].get<int>() - x) <= 1 && std::abs(a["y"].get<int>() - y) <= 1;
      },
      20s))
      << "main " << frame("main").dump() << ", agents " << frame("agents").dump();

  // Stop one, then the rest (asked twice).
  ASSERT_TRUE(click("agents", "#stop-a1"));
  ASSERT_TRUE(poll_until([&] { return agent_ids() == Json({"a2"}); }, 30s)) << agent_ids().dump() << app->log();
  const Json first_text = stop_all_text();
  ASSERT_TRUE(click("agents", "#agents-stop-all"));
  ASSERT_TRUE(poll_until([&] { return stop_all_text() != first_text; }, 20s));
  EXPECT_EQ(count_calls({"desktop", "agents", "stop"}), 1u) << "the first press only asks";
  ASSERT_TRUE(click("agents", "#agents-stop-all"));
  // The service catches up with the tool; the hold's notice and the agents window go.
  ASSERT_TRUE(poll_until([&] { return service_version() == "1.4.0"; }, 90s))
      << read_file(call_log()) << app->log();
  EXPECT_TRUE(poll_until([&] { return !has_window("agents") && notice_title() != "Finish updating"; }, 30s))
      << app->log();
}


// The agents window comes on screen with its page drawn: the first frame the X server shows
// where it lies is the list, never a blank box (with TESSMEREL_E2E_FRAMES=<folder> set, the
// frame is kept there as agents.png).
TEST_F(AgentsHoldE2E, TheAgentsWindowComesOnScreenWithItsPage) {
  two_agents_run();
  reach_the_finish_notice();
  if (HasFatalFailure()) return;
  // What changes on screen from here is the new window's: `main` and the notice drawn anew.
  for (const char* window : {"main", "notice"})
    ASSERT_EQ(eval(sock(), "await new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)));"
                           " return true", window)
                  .value("value", Json()),
              true)
        << window << app->log();
  FirstFrameWatch watch(xvfb->display(), 520);
  ASSERT_TRUE(click("notice", ".ds-notice__action")) << app->log();
  auto first = watch.first_frame(60s);
  ASSERT_TRUE(first.has_value()) << watch.why() << "\n" << app->log();
  if (const char* dir = std::getenv("TESSMEREL_E2E_FRAMES"); dir && *dir) {
    fs::create_directories(dir);
    first->save_png(fs::path(dir) / "agents.png");
  }
  EXPECT_FALSE(first->blank()) << "the agents window came on screen as a blank box of colour " << std::hex
                               << first->pixels.front() << ", " << first->ms_after_map << " ms after it was mapped";
  EXPECT_TRUE(poll_until([&] { return agent_ids() == Json({"a1", "a2"}); }, 20s)) << agent_ids().dump();
}

// Reviewing the agents turns the hold's notice short: it shrinks at `main`'s corner (from 152 to
// 61 px high) and gives back a strip of `main` above it. `main` draws that strip with its page
// without being brought forward, whether Review was pressed by the page's script (the keyboard
// stays in `main`) or with F6 and Enter (the keyboard goes on into the agents window): what the
// screen settles on there, read from the X server three times, is what `main` shows there once
// it is raised: the page's own background, as the page shows nothing else there (never the
// window's theme background, which the engine's own renderer left there, nor what the notice
// showed there). With TESSMEREL_E2E_FRAMES=<folder> set, the readings are kept there.
class GivenBackStripE2E : public AgentsHoldE2E, public ::testing::WithParamInterface<const char*> {
 protected:
  static void keep(const WindowFrame& seen, const std::string& name) {
    if (const char* dir = std::getenv("TESSMEREL_E2E_FRAMES"); dir && *dir) {
      fs::create_directories(dir);
      seen.save_png(fs::path(dir) / (name + ".png"));
    }
  }
  // Presses the notice's Review as the parameter says.
  void review() {
    if (std::string(GetParam()) == "script") {
      ASSERT_TRUE(click("notice", ".ds-notice__action")) << app->log();
      return;
    }
    ASSERT_EQ(xdotool("key F6"), 0);
    ASSERT_TRUE(wait_state("notice", "focused", true, 10s)) << window_state("notice").dump();
    const std::string button = place_in("notice", ".ds-notice__action");
    ASSERT_TRUE(poll_until([&] { return focus_in("notice") == button; }, 5s)) << focus_in("notice");
    ASSERT_EQ(xdotool("key Return"), 0);
  }
};

TEST_P(GivenBackStripE2E, MainDrawsTheStripTheShrinkingNoticeGivesBack) {
  // The engine's own renderer, as a desktop runs it: the view draws from the frames its web
  // process hands over (the other end-to-end tests turn it off, which draws otherwise).
  sandbox->set_env("WEBKIT_DISABLE_DMABUF_RENDERER", "0");
  two_agents_run();
  reach_the_finish_notice();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(poll_until([&] { return window_state("notice").value("shown", false); }, 20s)) << app->log();
  // The notice at its page's height: the same frame at the corner five times in a row.
  Json tall;
  int same = 0;
  ASSERT_TRUE(poll_until(
      [&] {
        const Json before = std::exchange(tall, frame("notice"));
        same = tall.is_object() && tall == before && at_corner(frame("main"), tall) ? same + 1 : 0;
        return same >= 4;
      },
      20s))
      << frame("notice").dump();

  ASSERT_NO_FATAL_FAILURE(review());
  Json short_notice;
  ASSERT_TRUE(poll_until(
      [&] {
        short_notice = frame("notice");
        return short_notice.is_object() && short_notice["height"] < tall["height"] &&
               at_corner(frame("main"), short_notice);
      },
      20s))
      << frame("notice").dump() << app->log();
  ASSERT_TRUE(poll_until([&] { return window_state("agents").value("shown", false); }, 20s)) << app->log();
  const int x = tall["x"].get<int>(), y = tall["y"].get<int>(), width = tall["width"].get<int>();
  const int height = short_notice["y"].get<int>() - y;
  ASSERT_GT(height, 60) << "the notice gave back no strip: " << tall.dump() << " → " << short_notice.dump();
  const Json agents = frame("agents");
  ASSERT_TRUE(agents["y"].get<int>() + agents["height"].get<int>() <= y ||
              agents["x"].get<int>() + agents["width"].get<int>() <= x || agents["x"].get<int>() >= x + width)
      << "the agents window lies over the strip: " << agents.dump();

  // What main's page shows there: nothing but its background.
  const Json view = frame("main")["view"];
  const int vx = x - view["x"].get<int>(), vy = y - view["y"].get<int>();
  const Json page = eval(sock(),
                         "const at = (x, y) => { const e = document.elementFromPoint(x, y); return e ? e.tagName : ''; };"
                         " const bg = (e) => getComputedStyle(e).backgroundColor;"
                         " return { at: [at(" + std::to_string(vx) + ", " + std::to_string(vy) + "), at(" +
                             std::to_string(vx + width - 1) + ", " + std::to_string(vy + height - 1) + "), at(" +
                             std::to_string(vx + width / 2) + ", " + std::to_string(vy + height / 2) +
                             ")], body: bg(document.body), html: bg(document.documentElement) }")
                        .value("value", Json());
  ASSERT_TRUE(page.is_object()) << app->log();
  for (const Json& tag : page["at"])
    ASSERT_TRUE(tag == "BODY" || tag == "HTML") << "the page shows more than its background there: " << page.dump();
  const Json css = page["body"] != "rgba(0, 0, 0, 0)" ? page["body"] : page["html"];
  unsigned r = 0, g = 0, b = 0;
  ASSERT_EQ(std::sscanf(css.get<std::string>().c_str(), "rgb(%u, %u, %u)", &r, &g, &b), 3) << page.dump();
  const std::uint32_t background = (r << 16) | (g << 8) | b;

  std::vector<WindowFrame> readings;
  for (int i = 0; i < 3; ++i) {
    std::this_thread::sleep_for(400ms);
    auto seen = settled_screen_area(xvfb->display(), x, y, width, height);
    ASSERT_TRUE(seen.has_value());
    keep(*seen, std::string("strip-") + GetParam() + "-" + std::to_string(i));
    readings.push_back(std::move(*seen));
  }
  EXPECT_EQ(window_state("main")["focused"], std::string(GetParam()) == "script") << "main was brought forward";
  screenshot(std::string("notice-shrunk-") + GetParam());

  // `main` brought forward: it draws the whole of its page again.
  ASSERT_TRUE(control(sock(), Json{{"op", "present"}})["ok"]);
  ASSERT_TRUE(wait_state("main", "focused", true)) << window_state("main").dump();
  ASSERT_EQ(eval(sock(), "await new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)));"
                         " return true")
                .value("value", Json()),
            true);
  auto drawn = settled_screen_area(xvfb->display(), x, y, width, height);
  ASSERT_TRUE(drawn.has_value());
  keep(*drawn, std::string("strip-") + GetParam() + "-main-forward");
  readings.push_back(std::move(*drawn));
  for (std::size_t i = 0; i < readings.size(); ++i) {
    const auto& seen = readings[i].pixels;
    const std::size_t other = std::size_t(std::count_if(seen.begin(), seen.end(), [&](auto p) { return p != background; }));
    EXPECT_EQ(other, 0u) << (i < 3 ? "reading " + std::to_string(i) : std::string("the reading with main forward"))
                         << " of the strip " << width << "x" << height << " at " << x << "," << y << " is "
                         << std::hex << seen.front() << " at its corner, not the page's " << background << std::dec;
  }
}

INSTANTIATE_TEST_SUITE_P(Review, GivenBackStripE2E, ::testing::Values("script", "keyboard"));

// Ids and labels are the tool's words, not the application's: an id that reads as an option
// stops that agent alone, labels stay text; a double click on an agent's Stop does not press
// the Show that takes its place, and one on "Stop all" only asks.
TEST_F(AgentsHoldE2E, AnOptionLikeIdStopsItsAgentAloneAndDoubleClicksPressOneButtonOnce) {
  fs::create_directories(tool_home());
  const fs::path pwned = sandbox->root() / "pwned";
  const std::vector<std::string> ids = {"--all", "-rf", "a b'\"; $(touch " + pwned.string() + ")", "../etc", "ünï", "a1"};
  Json list = Json::array();
  for (const auto& id : ids)
    list.push_back({{"id", id}, {"label", "<img src=x> " + id}, {"startedAt", "2026-12-14T05:00:00Z"}});
  std::ofstream(tool_home() / "agents.json") << list;
  ASSERT_NO_FATAL_FAILURE(open_the_agents_window(Json(ids)));
  const Json markup = eval(sock(), "return [document.querySelectorAll('img').length, "
                                   "document.querySelector('.ds-agent__label').textContent]", "agents");
  EXPECT_EQ(markup["value"], Json({0, "<img src=x> --all"})) << markup.dump();

  // A double click on an agent's Stop: Show takes its place at once, and must not be pressed.
  double_click("agents", "[id='stop---all']");
  const Json rest(std::vector<std::string>(ids.begin() + 1, ids.end()));
  ASSERT_TRUE(poll_until([&] { return agent_ids() == rest; }, 30s)) << agent_ids().dump() << app->log();
  EXPECT_TRUE(has_window("agents")) << "the second click showed the agent in the workbench";
  std::vector<Json> stops;
  for (const Json& c : calls())
    if (is_call(c, {"desktop", "agents", "stop"})) stops.push_back(c["argv"]);
  EXPECT_EQ(stops, std::vector<Json>{Json({"desktop", "agents", "stop", "--json", "--", "--all"})});
  EXPECT_FALSE(fs::exists(pwned));

  // A double click on "Stop all": the first click asks, the second must not answer.
  const Json first_text = stop_all_text();
  double_click("agents", "#agents-stop-all");
  ASSERT_TRUE(poll_until([&] { return stop_all_text() != first_text; }, 20s));
  std::this_thread::sleep_for(2s);  // time for a stop, were there one
  EXPECT_EQ(count_calls({"desktop", "agents", "stop", "--json", "--all"}), 0u) << read_file(call_log());
  EXPECT_EQ(agent_ids(), rest);
}

// A key held down repeats: Enter held on an agent's Stop stops it and does not press the Show
// that takes the focus, and held on "Stop all" it only asks.
TEST_F(AgentsHoldE2E, EnterHeldDownPressesOneButtonOnce) {
  fs::create_directories(tool_home());
  // a1 takes its stop but stays listed, so its row (and the Show under the focus) stays.
  std::ofstream(tool_home() / "agents.json") << Json::array(
      {{{"id", "a1"}, {"label", "Planner"}, {"startedAt", "2026-12-14T05:00:00Z"}, {"stayListed", true}},
       {{"id", "a2"}, {"label", "Builder"}, {"startedAt", "2026-12-14T05:10:00Z"}}});
  ASSERT_NO_FATAL_FAILURE(open_the_agents_window(Json({"a1", "a2"})));

  focus("agents", "#stop-a1");
  hold_key("Return");
  ASSERT_TRUE(poll_until([&] { return count_calls({"desktop", "agents", "stop"}) == 1; }, 20s)) << read_file(call_log());
  const Json focused = eval(sock(), "return document.activeElement ? document.activeElement.id : ''", "agents");
  EXPECT_EQ(focused["value"], "show-a1") << focused.dump();
  EXPECT_TRUE(has_window("agents")) << "the held key showed the agent in the workbench";
  EXPECT_EQ(count_calls({"desktop", "agents", "stop", "--json", "--", "a1"}), 1u) << read_file(call_log());

  const Json first_text = stop_all_text();
  focus("agents", "#agents-stop-all");
  hold_key("Return");
  ASSERT_TRUE(poll_until([&] { return stop_all_text() != first_text; }, 20s));
  std::this_thread::sleep_for(2s);  // time for a stop, were there one
  EXPECT_EQ(count_calls({"desktop", "agents", "stop", "--json", "--all"}), 0u) << read_file(call_log());
  EXPECT_EQ(agent_ids(), Json({"a1", "a2"}));
}

// The frameless agents window moves by its title area under the window manager: a press there
// and a drag move it by the drag; a click let go at once leaves it where it is, and so does a
// double click (it cannot be maximised).
TEST_F(AgentsHoldE2E, TheTitleAreaMovesTheWindowByTheDrag) {
  const fs::path trace = sandbox->root() / "trace";
  sandbox->set_env("TESSMEREL_DESKTOP_TRACE", trace.string());
  const auto drag_marks = [&] { return count_of(read_file(trace), " drag_started agents\n"); };
  fs::create_directories(tool_home());
  std::ofstream(tool_home() / "agents.json") << Json::array(
      {{{"id", "a1"}, {"label", "Planner"}, {"startedAt", "2026-12-14T05:00:00Z"}}});
  ASSERT_NO_FATAL_FAILURE(open_the_agents_window(Json({"a1"})));
  const std::string title = ".ds-agents__header";
  EXPECT_EQ(eval(sock(), "return getComputedStyle(document.querySelector('.ds-title')).cursor", "agents")["value"], "move");
  const auto at = [&] {
    const Json f = frame("agents");
    return f.is_object() ? std::make_pair(f["x"].get<int>(), f["y"].get<int>()) : std::make_pair(-1, -1);
  };
  const auto before = at();

  // Pressed on the title's text (the region holds it), dragged by (-120, 90), let go.
  const std::string from = screen_point("agents", ".ds-title");
  ASSERT_FALSE(from.empty());
  const int x = std::stoi(from.substr(0, from.find(' '))), y = std::stoi(from.substr(from.find(' ') + 1));
  const auto point = [](int px, int py) { return std::to_string(px) + " " + std::to_string(py); };
  // The pointer moves once the window layer has handed the press to the window manager, however
  // long the page's request took on a loaded machine (a press let go before it moves nothing).
  const auto started = drag_marks();
  ASSERT_EQ(xdotool("mousemove " + from + " mousedown 1"), 0);
  const bool handed = poll_until([&] { return drag_marks() > started; }, 20s);
  if (!handed) (void)xdotool("mouseup 1");
  ASSERT_TRUE(handed) << read_file(trace);
  ASSERT_EQ(xdotool("sleep 0.3 mousemove " + point(x - 60, y + 45) + " sleep 0.2 mousemove " + point(x - 120, y + 90) +
                    " sleep 0.4 mouseup 1"),
            0);
  EXPECT_TRUE(poll_until([&] { return at() == std::make_pair(before.first - 120, before.second + 90); }, 5s))
      << before.first << "," << before.second << " → " << frame("agents").dump();
  screenshot("agents-dragged");

  // A click let go at once, then the pointer moves on: the window stays.
  const auto moved = at();
  ASSERT_EQ(xdotool("mousemove " + screen_point("agents", title) + " click 1 sleep 0.6 mousemove_relative 150 120 sleep 0.6"),
            0);
  EXPECT_EQ(at(), moved) << frame("agents").dump();
  // A double click: neither maximised nor moved.
  double_click("agents", title);
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(at(), moved) << frame("agents").dump();
  EXPECT_EQ(window_state("agents")["maximized"], false);
  // The controls below still take their clicks.
  ASSERT_TRUE(click_on("agents", "#agents-stop-all"));
  EXPECT_TRUE(poll_until([&] { return stop_all_text()["value"] == "Stop 1 agent and finish?"; }, 10s)) << stop_all_text();
}

// The agents and notice windows open without the keyboard; a click gives it to them, Tab goes
// through their controls, Escape closes the agents window, and the menu's shortcuts (Ctrl+, and
// Ctrl+Q) work there as in `main`.
TEST_F(AgentsHoldE2E, AClickGivesTheKeyboardTabMovesAndEscapeCloses) {
  fs::create_directories(tool_home());
  std::ofstream(tool_home() / "agents.json") << Json::array(
      {{{"id", "a1"}, {"label", "Planner"}, {"startedAt", "2026-12-14T05:00:00Z"}},
       {{"id", "a2"}, {"label", "Builder"}, {"startedAt", "2026-12-14T05:10:00Z"}}});
  ASSERT_NO_FATAL_FAILURE(open_the_agents_window(Json({"a1", "a2"})));
  const auto focused = [&](const std::string& window) {
    const Json f = eval(sock(), "const a = document.activeElement; return a ? a.id || a.className : ''", window);
    return f.value("ok", false) ? f["value"].get<std::string>() : std::string();
  };
  std::this_thread::sleep_for(1s);  // time for a focus change, were there one
  EXPECT_EQ(window_state("agents")["focused"], false) << "the agents window took the focus when it opened";

  // A click on the lead (no control): the window has the keyboard; Tab walks its controls.
  ASSERT_TRUE(click_on("agents", ".ds-lede"));
  ASSERT_TRUE(wait_state("agents", "focused", true, 10s)) << window_state("agents").dump();
  std::vector<std::string> walked;
  for (int i = 0; i < 4; ++i) {
    ASSERT_EQ(xdotool("key Tab"), 0);
    std::this_thread::sleep_for(200ms);
    walked.push_back(focused("agents"));
  }
  EXPECT_EQ(walked, (std::vector<std::string>{"ds-agent-list", "show-a1", "stop-a1", "show-a2"}));

  // Ctrl+, in the agents window opens Settings, which takes the keyboard; Escape closes it.
  ASSERT_EQ(xdotool("key ctrl+comma"), 0);
  ASSERT_TRUE(poll_until([&] { return has_window("settings"); }, 20s)) << app->log();
  ASSERT_EQ(eval_until(sock(), "return !!document.querySelector('[data-settings]')", true, 20s, "settings"), true);
  ASSERT_TRUE(wait_state("settings", "focused", true, 10s)) << window_state("settings").dump();
  // Taken once Settings has the keyboard: it is then on screen, above the agents window.
  screenshot("agents-notice-settings");
  ASSERT_EQ(xdotool("key Escape"), 0);
  ASSERT_TRUE(poll_until([&] { return !has_window("settings"); }, 10s)) << app->log();

  // Back in the agents window, Escape closes it.
  ASSERT_TRUE(click_on("agents", ".ds-lede"));
  ASSERT_TRUE(wait_state("agents", "focused", true, 10s)) << window_state("agents").dump();
  ASSERT_EQ(xdotool("key Escape"), 0);
  EXPECT_TRUE(poll_until([&] { return !has_window("agents"); }, 10s)) << app->log();

  // In the notice window (clicked into first), Ctrl+, opens Settings and Ctrl+Q quits.
  ASSERT_TRUE(click_on("notice", ".ds-notice__title"));
  ASSERT_TRUE(wait_state("notice", "focused", true, 10s)) << window_state("notice").dump();
  ASSERT_EQ(xdotool("key ctrl+comma"), 0);
  ASSERT_TRUE(poll_until([&] { return has_window("settings"); }, 20s)) << app->log();
  // It comes on screen once its page is drawn, and takes the keyboard then.
  ASSERT_TRUE(wait_state("settings", "focused", true, 10s)) << window_state("settings").dump();
  ASSERT_TRUE(click_on("notice", ".ds-notice__title"));
  ASSERT_TRUE(wait_state("notice", "focused", true, 10s)) << window_state("notice").dump();
  ASSERT_EQ(xdotool("key ctrl+q"), 0);
  const auto code = app->wait_exit(60s);
  ASSERT_TRUE(code.has_value()) << app->log();
  EXPECT_EQ(*code, 0) << app->log();
}

// The keyboard alone reaches the hold's notice and the agents window: F6 in `main` goes to the
// notice's "Review agents" (the notice never takes the keyboard by itself), Escape there goes
// back without dismissing a notice that cannot be dismissed, Enter reviews the agents and the
// keyboard follows into the agents window (the notice, turned short, keeps its focus on its
// button), F6 and Shift+F6 go round `main`, the notice and the agents window, Tab goes round the
// agents window's controls only, and Escape closes it with the keyboard back in `main`.
TEST_F(AgentsHoldE2E, F6ReachesTheNoticeAndTheAgentsWindow) {
  two_agents_run();
  reach_the_finish_notice();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(poll_until([&] { return window_state("notice").value("shown", false); }, 20s)) << app->log();
  std::this_thread::sleep_for(500ms);  // time for a focus change, were there one
  EXPECT_EQ(window_state("main")["focused"], true) << "the notice took the focus";
  const auto keyboard_in = [&](const std::string& window) { return wait_state(window, "focused", true, 10s); };

  ASSERT_EQ(xdotool("key F6"), 0);
  ASSERT_TRUE(keyboard_in("notice")) << window_state("notice").dump() << app->log();
  const std::string review = place_in("notice", ".ds-notice__action");
  ASSERT_FALSE(review.empty());
  EXPECT_TRUE(poll_until([&] { return focus_in("notice") == review; }, 5s)) << focus_in("notice");
  screenshot("hold-notice-keyboard");
  ASSERT_EQ(xdotool("key Escape"), 0);
  EXPECT_TRUE(keyboard_in("main")) << "Escape in the notice did not go back to main";
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(notice_title(), "Finish updating") << "the hold's notice was dismissed";

  // Enter on "Review agents" opens the agents window, and the keyboard goes on into it once it is
  // on screen; the notice, turned short, keeps its own focus on its button, now "Review".
  ASSERT_EQ(xdotool("key shift+F6"), 0);
  ASSERT_TRUE(keyboard_in("notice"));
  EXPECT_TRUE(poll_until([&] { return focus_in("notice") == review; }, 5s)) << focus_in("notice");
  ASSERT_EQ(xdotool("key Return"), 0);
  ASSERT_TRUE(poll_until([&] { return agent_ids() == Json({"a1", "a2"}); }, 20s)) << app->log();
  ASSERT_TRUE(poll_until([&] { return window_state("agents").value("shown", false); }, 20s));
  EXPECT_TRUE(keyboard_in("agents")) << window_state("agents").dump() << app->log();
  ASSERT_TRUE(poll_until([&] { return notice_title() == "Update waiting for 2 agents"; }, 20s)) << app->log();
  const std::string short_review = place_in("notice", ".ds-notice__action");
  ASSERT_FALSE(short_review.empty());
  EXPECT_EQ(text_of("notice", ".ds-notice__action"), "Review");
  EXPECT_EQ(focus_in("notice"), short_review) << "the short notice lost the focus of its button";
  EXPECT_FALSE(focus_in("agents").empty());
  // Taken once both pages have drawn a frame since.
  for (const char* window : {"notice", "agents"})
    eval(sock(), "await new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))); return true",
         window);
  screenshot("agents-took-the-keyboard");

  // F6 goes round the agents window, main and the notice, Shift+F6 the other way; in the notice
  // the keyboard is on its button.
  std::vector<std::string> ring;
  std::vector<std::string> in_notice;
  std::string last = "agents";
  for (const char* key : {"F6", "F6", "F6", "shift+F6", "shift+F6", "shift+F6"}) {
    ASSERT_EQ(xdotool(std::string("key ") + key), 0);
    // The windows are asked one after the other: while the keyboard moves, one asked early may
    // not have it yet and one asked late no longer, so only a window seen with it counts.
    std::string active;
    poll_until(
        [&] {
          active.clear();
          for (const char* w : {"main", "notice", "agents"})
            if (window_state(w).value("focused", false)) active = w;
          return !active.empty() && active != last;
        },
        10s);
    ring.push_back(last = active);
    if (active == "notice") in_notice.push_back(focus_in("notice"));
  }
  EXPECT_EQ(ring, (std::vector<std::string>{"main", "notice", "agents", "notice", "main", "agents"}));
  EXPECT_EQ(in_notice, (std::vector<std::string>{short_review, short_review}));

  // In the agents window Tab goes round its controls only.
  const std::string first = focus_in("agents");
  std::vector<std::string> round = walk("agents", "Tab", 12);
  const auto back = std::find(round.begin(), round.end(), first);
  EXPECT_NE(back, round.end()) << "Tab never came back to where it started: " << ::testing::PrintToString(round);
  if (back != round.end()) round.erase(back + 1, round.end());
  EXPECT_TRUE(all_controls(round)) << ::testing::PrintToString(round);
  screenshot("agents-keyboard");

  ASSERT_EQ(xdotool("key Escape"), 0);
  EXPECT_TRUE(poll_until([&] { return !has_window("agents"); }, 10s)) << app->log();
  EXPECT_TRUE(keyboard_in("main"));
}

// The frameless notice and agents windows draw their edge: a line of the theme's edge colour
// round each, on screen, set apart from the workbench page beneath, in a light and a dark theme.
class WindowEdgeE2E : public AgentsHoldE2E, public ::testing::WithParamInterface<const char*> {};

TEST_P(WindowEdgeE2E, TheNoticeAndTheAgentsWindowHaveAnEdge) {
  fs::create_directories(tool_home());
  std::ofstream(tool_home() / "preferences.json") << Json{{"theme", GetParam()}}.dump();
  two_agents_run();
  open_the_agents_window(Json({"a1", "a2"}));
  if (HasFatalFailure()) return;
  for (const char* window : {"notice", "agents"}) {
    SCOPED_TRACE(window);
    ASSERT_TRUE(poll_until([&] { return window_state(window).value("shown", false); }, 20s));
    const Json edge = eval(sock(), "return getComputedStyle(document.documentElement).getPropertyValue('--edge').trim()",
                           window);
    ASSERT_TRUE(edge["value"].is_string()) << edge.dump();
    const Json f = frame(window);
    const int x = f["x"].get<int>(), y = f["y"].get<int>(), w = f["width"].get<int>(), h = f["height"].get<int>();
    // The page has drawn what it shows now (its theme) before the screen is read.
    std::string seen;
    EXPECT_TRUE(poll_until(
        [&] {
          seen = pixel_at(x, y + h / 2) + " " + pixel_at(x + w - 1, y + h / 2) + " " + pixel_at(x + w / 2, y) + " " +
                 pixel_at(x + w / 2, y + h - 1);
          const std::string e = edge["value"].get<std::string>();
          return seen == e + " " + e + " " + e + " " + e;
        },
        10s))
        << "the edge pixels (left, right, top, bottom) are " << seen << ", not " << edge["value"];
    screenshot(std::string("edge-") + window + "-" + GetParam());
  }
}

INSTANTIATE_TEST_SUITE_P(Themes, WindowEdgeE2E, ::testing::Values("paper", "indigo"));

// A user's "Check for Updates…" while the hold's notice is up: "Checking for updates…" takes
// its place at once, and the hold's notice does not come back in between (it would be logged
// and, with the user looking elsewhere, posted to the desktop again).
TEST_F(AgentsHoldE2E, AUserCheckTakesTheFinishNoticesPlaceWithoutBringingItBack) {
  two_agents_run();
  reach_the_finish_notice();
  if (HasFatalFailure()) return;
  // The schedule's own check comes first; a user's check meeting it would only show its notice.
  ASSERT_TRUE(log_shows("app update check: ", 40s)) << app->log();
  const std::size_t before = app->log().size();

  ASSERT_NO_FATAL_FAILURE(choose("Tessmerel", "Check for Updates…"));
  // This build is no AppImage: the outcome says it cannot update itself.
  ASSERT_TRUE(poll_until([&] { return notice_title() == "Updates unavailable"; }, 30s)) << app->log();
  std::vector<std::string> shown;
  std::istringstream lines(app->log().substr(before));
  for (std::string line; std::getline(lines, line);)
    if (const auto at = line.find(" notice: "); at != std::string::npos) shown.push_back(line.substr(at + 9));
  ASSERT_GE(shown.size(), 2u) << app->log();
  EXPECT_EQ(shown[0], "Checking for updates…. Looking for a newer version of Tessmerel.") << app->log();
  EXPECT_TRUE(shown[1].starts_with("Updates unavailable. This build can’t update itself.")) << app->log();
  EXPECT_EQ(received_count("Finish updating"), 0u) << read_file(notification_server->log_path());
  screenshot("user-check-under-finish-hold");
}

// The application run as an AppImage, a signed newer build on its feed, and two agents running
// in a local service of the tool's own version (no hold at the start).
class RestartHoldE2E : public AgentsHoldE2E {
 protected:
  void SetUp() override {
    AgentsHoldE2E::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_NO_FATAL_FAILURE(update.prepare(*sandbox));
    update.publish();
    update.run_from_appimage(*sandbox);
  }
  // Up to the restart held: the schedule's first check downloads the build ("Restart to
  // update"), and "Restart to Update" chosen from the menu with the pointer finds the two
  // agents running, so the agents window opens on them instead.
  void hold_the_restart() {
    two_agents_run();
    write_settings();
    start_to_workbench();
    bring_back_main();
    pid = app->pid();
    ASSERT_TRUE(poll_until([&] { return notice_title() == "Restart to update"; }, 60s)) << app->log();
    ASSERT_NO_FATAL_FAILURE(choose("Tessmerel", "Restart to Update"));
    ASSERT_TRUE(log_shows(std::string("restart into Tessmerel ") + kNewVersion +
                          " held: 2 agents run in the local service"))
        << app->log();
    ASSERT_TRUE(poll_until([&] { return agent_ids() == Json({"a1", "a2"}); }, 20s)) << agent_ids().dump() << app->log();
  }
  std::string restarting_into() const { return "restarting into " + update.appimage.string(); }

  SignedUpdate update;
  pid_t pid = 0;
};

TEST_F(RestartHoldE2E, RestartToUpdateWaitsWhileAgentsRun) {
  ASSERT_NO_FATAL_FAILURE(hold_the_restart());
  EXPECT_EQ(text_of("agents", ".ds-title"), "Stop your agents to update");
  EXPECT_EQ(text_of("agents", ".ds-lede"),
            std::string("Tessmerel ") + kNewVersion + " is ready. It cannot be installed while agents run on this machine.");
  EXPECT_EQ(stop_all_text()["value"], "Stop all and update");
  // The hold's notice, a note without a system notification, takes the ready notice's place.
  ASSERT_TRUE(poll_until([&] { return notice_title() == "Update waiting for 2 agents"; }, 20s)) << app->log();
  EXPECT_EQ(text_of("notice", ".ds-notice__action"), "Review");
  EXPECT_TRUE(at_corner(frame("main"), frame("notice"))) << frame("main").dump() << frame("notice").dump();
  std::this_thread::sleep_for(2s);  // time for an install, were there one
  update.expect_not_restarted(*app, pid);
  EXPECT_EQ(received_count("Update waiting for 2 agents"), 0u) << read_file(notification_server->log_path());
  screenshot("restart-held");
}

// The agents end by themselves: the hold ends and the ready notice comes back, but the restart
// waits for the user's word; "Restart now" in the agents window then installs and restarts.
TEST_F(RestartHoldE2E, ARestartHoldEndsWithTheAgentsAndTheUserRestarts) {
  ASSERT_NO_FATAL_FAILURE(hold_the_restart());
  std::ofstream(tool_home() / "agents.json") << "[]";
  ASSERT_TRUE(log_shows(std::string("no agent runs any more: Tessmerel ") + kNewVersion + " may restart", 30s))
      << app->log();
  ASSERT_TRUE(poll_until([&] { return notice_title() == "Restart to update"; }, 20s)) << app->log();
  ASSERT_TRUE(poll_until([&] { return text_of("agents", ".ds-note") == "No agent is running any more."; }, 20s))
      << app->log();
  const std::string restart_now = "[data-actions] .ds-button--primary";
  EXPECT_EQ(text_of("agents", restart_now), "Restart now");
  std::this_thread::sleep_for(3s);  // time for a restart of its own, were there one
  update.expect_not_restarted(*app, pid);
  screenshot("restart-hold-agents-gone");

  ASSERT_TRUE(click_on("agents", restart_now));
  ASSERT_TRUE(log_shows(restarting_into(), 30s)) << app->log();
  ASSERT_FALSE(wait_for_workbench().empty()) << app->log();
  update.expect_restarted_into_new_build(*app, pid);
  EXPECT_EQ(count_calls({"desktop", "agents", "stop"}), 0u) << read_file(call_log());
  screenshot("restart-hold-ended-restarted");
}

// "Stop all and update", pressed and then confirmed with the pointer, stops the agents through
// the tool and goes on to install and restart.
TEST_F(RestartHoldE2E, StopAllUnderARestartHoldInstallsAndRestarts) {
  ASSERT_NO_FATAL_FAILURE(hold_the_restart());
  ASSERT_TRUE(click_on("agents", "#agents-stop-all"));
  ASSERT_TRUE(poll_until([&] { return stop_all_text()["value"] == "Stop 2 agents and update?"; }, 20s))
      << stop_all_text().dump() << app->log();
  EXPECT_EQ(count_calls({"desktop", "agents", "stop"}), 0u) << "the first press only asks";
  screenshot("restart-hold-confirming-stop-all");
  // The answer, well after the double-click interval: a click of its own.
  std::this_thread::sleep_for(1s);
  ASSERT_TRUE(click_on("agents", "#agents-stop-all"));

  ASSERT_TRUE(log_shows(restarting_into(), 60s)) << read_file(call_log()) << app->log();
  const std::string log = app->log();
  EXPECT_NE(log.find("stop all: 2 stops taken, 0 not"), std::string::npos) << log;
  EXPECT_NE(log.find(std::string("no agent runs any more: restarting into Tessmerel ") + kNewVersion), std::string::npos)
      << log;
  EXPECT_EQ(count_calls({"desktop", "agents", "stop"}), 1u) << read_file(call_log());
  EXPECT_EQ(count_calls({"desktop", "agents", "stop", "--json", "--all"}), 1u) << read_file(call_log());
  EXPECT_EQ(Json::parse(read_file(tool_home() / "agents.json")), Json::array());
  ASSERT_FALSE(wait_for_workbench().empty()) << app->log();
  update.expect_restarted_into_new_build(*app, pid);
  screenshot("restart-hold-stop-all-restarted");
}

}  // namespace
}  // namespace tessmerel::e2e
