// The embedded pages in real WebKit windows, where the engine's own behaviour matters:
// - the agents page at the size its window is given for 1, 2 and 3 agents, with and without
//   open terminals: every row shows whole, the list has no scrollbar, nothing spills over;
// - the focus after a press: the engine takes the focus off a control the moment it is
//   disabled (it goes to the page body), so each case presses a control, lets the shell push
//   the state that follows and answer the command, and checks where the focus ends.
//
// Needs an X display (xvfb-run -a); skipped without one.
#include <glib.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "config/context.h"
#include "platform/gtk/gtk_app.h"
#include "platform/gtk_steps.h"
#include "platform/services/main_hop.h"
#include "shell/pages/commands.h"
#include "shell/pages/page_push.h"
#include "shell/pages/page_state.h"
#include "shell/core/inert_services.h"
#include "shell/core/state.h"

namespace tessmerel {
namespace {

using platform::Json;

using gtk_test::after;

// The inner height the agents window is given: 44 per agent, 30 per space, 268 for the rest
// (312 without agents), 30 more with open terminals, at most 560.
double agents_window_height(std::size_t agents, std::size_t spaces, bool terminals) {
  // Without agents the number of spaces plays no part. For 2 agents in 1 space this gives 88 + 30
  // + 268 = 386, and for 3 agents in 3 spaces 132 + 90 + 268 = 490.
  double base = agents == 0 ? 312 : 44.0 * agents + 30.0 * spaces + 268;
  // The cap comes after the terminals' 30, so that line cannot push the height past it: 6 agents
  // in 1 space make 562 and stay at 560 with or without terminals.
  return std::min(base + (terminals ? 30 : 0), 560.0);
}

std::string started_minutes_ago(int minutes) {
  // Counted back from now, so an agent's age is the same whenever the test runs.
  std::time_t t = std::time(nullptr) - minutes * 60;
  std::tm tm{};
  // UTC, to agree with the literal Z at the end of the format below.
  gmtime_r(&t, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return text;
}

// `count` agents over `spaces` spaces, with the labels and details of real use.
std::vector<cli::RunningAgent> agents(std::size_t count, std::size_t spaces) {
  std::vector<cli::RunningAgent> out;
  for (std::size_t i = 0; i < count; ++i) {
    cli::RunningAgent a;
    // Ids count from 1, and the focus cases rely on it: with two agents the second is a2, whose
    // buttons they look for as stop-a2 and show-a2.
    a.id = fmt::format("a{}", i + 1);
    a.label = fmt::format("Planner for the release {}", i + 1);
    a.project = "web-app";
    a.started_at = started_minutes_ago(61 + static_cast<int>(i));
    // Spaces are dealt out in turn: 3 agents over 2 spaces land in Workspace 1, 2 and 1. `spaces`
    // must not be 0 when there are agents, and must not exceed `count`, or the page would show
    // fewer spaces than the fit step waits for.
    a.space = fmt::format("Workspace {}", i % spaces + 1);
    out.push_back(std::move(a));
  }
  return out;
}

// The test's steps (about 10 s for each wait).
class Script : public gtk_test::Steps {
 public:
  Script(platform::App& app, StatePtr state) : gtk_test::Steps(app, 200), state_(std::move(state)) {}
  ShellState& state() { return *state_; }

  // Command answers held back by the test until it releases them.
  std::map<std::string, platform::Responder> held;

 private:
  // Shared with the test body, so the state lives at least as long as the steps that use it.
  StatePtr state_;
};

// What the page shows: its page kind, the focused element and the agents list's geometry.
constexpr const char* kProbe = R"JS(JSON.stringify((function () {
  var root = document.querySelector('[data-page]');
  var a = document.activeElement;
  var list = document.querySelector('.ds-agent-list');
  var box = function (e) { var r = e.getBoundingClientRect(); return { top: r.top, bottom: r.bottom }; };
  var actions = document.querySelector('[data-actions]');
  return {
    page: root ? root.dataset.page : null,
    text: document.body ? document.body.innerText : '',
    focus: a && a !== document.body ? { id: a.id || null, text: a.textContent } : null,
    height: window.innerHeight,
    docHeight: document.documentElement.scrollHeight,
    list: list ? { client: list.clientHeight, scroll: list.scrollHeight, box: box(list) } : null,
    rows: Array.prototype.map.call(document.querySelectorAll('.ds-agent, .ds-space__name'), box),
    agents: document.querySelectorAll('.ds-agent').length,
    spaces: document.querySelectorAll('.ds-space__name').length,
    actions: actions ? box(actions) : null
  };
})()))JS";

// Focuses the control and presses it the way a click or a key does.
std::string press(const std::string& selector) {
  // The selector is dumped as JSON to become a quoted JavaScript string, and the doubled braces
  // are fmt's escapes for single ones. A click made by script does not move the focus, hence the
  // focus() before it: the control must hold the focus when the state that follows disables it.
  return fmt::format(
      "(function(){{var e=document.querySelector({});if(!e)return 'missing';e.focus();e.click();return 'pressed';}})()",
      Json(selector).dump());
}

void check_fit(Script& s, const std::string& name, double height, const Json& v);

// Adds one step that sets the state, sizes the window, pushes the page and measures it once the
// engine has laid it out. Nothing runs yet when this returns, so the step copies its parameters
// and keeps only the script by reference.
void check_agents_fit(Script& s, std::size_t n, std::size_t spaces, bool terminals, bool finish) {
  const double height = agents_window_height(n, spaces, terminals);
  const std::string name = fmt::format("{} agent(s) in {} space(s){}, {} hold", n, spaces,
                                       terminals ? " with terminals" : "", finish ? "finish" : "restart");
  s.add(name, [&s, n, spaces, terminals, finish, height, name](std::function<void()> next) {
    {
      // The lock covers just this block; it is released before the window is sized and the state
      // is pushed.
      auto core = lock_shell_state(s.state());
      if (finish) {
        core->agents_window_hold = AgentsHoldFinish{"0.5.0", "0.4.9"};
      } else {
        core->agents_window_hold = AgentsHoldRestart{"0.5.0"};
      }
      core->running_agents = agents(n, spaces);
      // All cases work on the same ShellState, so rows being stopped or an open confirmation must
      // not carry over from another case and change the heights.
      core->stopping_agents.clear();
      core->agent_terminals = terminals ? 2 : 0;
      core->confirming_stop_all = false;
    }
    // A window of the wrong size would make the measurements meaningless, so the failure is noted
    // and the script moves on to its next step.
    if (auto sized = s.app().set_size("agents", {520, height}); !sized) {
      s.failures.push_back(fmt::format("{}: the window could not be sized: {}", name, sized.error()));
      return next();
    }
    push_page_state(s.state(), "agents");
    s.poll(
        "agents", kProbe,
        [n, spaces, height](const Json& v) {
          // The new size and the new state reach the page separately, so both are awaited:
          // measuring as soon as one has arrived could pair the previous case's rows with this
          // case's height. The heights are whole numbers, so they can be compared exactly with
          // innerHeight.
          return v.is_object() && v["page"] == "agents" && v["height"] == height && v["list"].is_object() &&
                 v["agents"] == n && v["spaces"] == spaces;
        },
        [&s, name, height, next](const Json& v) {
          check_fit(s, name, height, v);
          next();
        });
  });
}

void check_fit(Script& s, const std::string& name, double height, const Json& v) {
  // The wait can hand over something other than the probe's object, and then there are no
  // measurements to compare.
  if (!v.is_object()) return;
  const Json& list = v["list"];
  // scrollHeight exceeds clientHeight just when the content is taller than the visible box, which
  // is when a scrollbar would be needed. Both are whole numbers, so no tolerance is used here.
  if (list["scroll"].get<double>() > list["client"].get<double>())
    s.failures.push_back(fmt::format("{}: the list scrolls ({} px of content in {} px)", name,
                                     list["scroll"].dump(), list["client"].dump()));
  // The document's scrollHeight is never less than the window's inner height, so a page that fits
  // reports exactly `height`.
  if (v["docHeight"].get<double>() > height)
    s.failures.push_back(fmt::format("{}: the page is {} px tall in a window of {} px", name,
                                     v["docHeight"].dump(), height));
  // The rows are agents and space names alike. Their edges come from getBoundingClientRect, which
  // gives fractions of a pixel, so half a pixel is allowed for rounding.
  for (const Json& row : v["rows"]) {
    if (row["bottom"].get<double>() > list["box"]["bottom"].get<double>() + 0.5)
      s.failures.push_back(fmt::format("{}: a row is clipped by the list ({})", name, v.dump()));
  }
  if (v["actions"]["bottom"].get<double>() > height + 0.5)
    s.failures.push_back(fmt::format("{}: the actions spill below the window", name));
}

// One focus case: draw, press, let the shell change its state and push, answer, then the
// focus must end on `want_id` (with `want_text` when given).
struct FocusCase {
  std::string name;
  // The window's label; "main" is treated apart in push_window.
  std::string window;
  std::function<void(ShellState&)> before;  // the state drawn first (pushed by the case)
  std::string selector;                     // the control pressed
  std::string command;                      // its command, held until the push is drawn
  std::function<void(ShellState&)> push;    // what the shell changes before answering
  std::string wait_text;                    // shown once the push is drawn
  // Empty means the focused element must have no id, not that any id will do.
  std::string want_id;
  // Empty leaves the text unchecked.
  std::string want_text;
  std::function<void(ShellState&)> after_answer = {};  // a last change (pushed), if any
};

void push_window(ShellState& state, const std::string& window) {
  if (window == "main") return;  // show_page pushes main itself
  push_page_state(state, window);
}

// Adds one step made of nested waits, each started from the one before: control drawn, command
// received, push drawn, command answered, focus settled. That order is what the case tests, as the
// control may be disabled while its command is still open.
void check_focus(Script& s, FocusCase c) {
  // The callbacks run after this function has returned, so they share one copy of the case through
  // the pointer.
  auto fc = std::make_shared<FocusCase>(std::move(c));
  s.add(fc->name, [&s, fc](std::function<void()> next) {
    fc->before(s.state());
    push_window(s.state(), fc->window);
    // The control has to be in the document before it can be pressed; the page draws the pushed
    // state in its own time.
    s.poll(fc->window, fmt::format("(function(){{return JSON.stringify(!!document.querySelector({}))}})()",
                                   Json(fc->selector).dump()),
           [](const Json& v) { return v == Json(true); },
           [&s, fc, next](const Json& drawn) {
             if (!drawn.is_boolean()) return next();
             s.run_js(fc->window, press(fc->selector));
             // The script polled here is a constant, since the condition looks at the shell's
             // side: the press has arrived once the invoke handler has put its responder into
             // `held`.
             s.poll(fc->window, "JSON.stringify(true)",
                    [&s, fc](const Json&) { return s.held.count(fc->command) > 0; },
                    [&s, fc, next](const Json&) {
                      // The state changes while the command is still unanswered, so the page
                      // redraws with the press in progress.
                      fc->push(s.state());
                      push_window(s.state(), fc->window);
                      s.poll(fc->window, kProbe,
                             [fc](const Json& v) {
                               // The answer waits until the page shows this text; sent earlier, it
                               // could overtake the push.
                               return v.is_object() && v["text"].get<std::string>().find(fc->wait_text) != std::string::npos;
                             },
                             [&s, fc, next](const Json&) {
                               // Erased once answered, so a later case with the same command
                               // cannot take this responder for its own. The lookup allows for a
                               // press that brought no command.
                               if (auto it = s.held.find(fc->command); it != s.held.end()) {
                                 it->second.resolve(Json());
                                 s.held.erase(it);
                               }
                               if (fc->after_answer) {
                                 fc->after_answer(s.state());
                                 push_window(s.state(), fc->window);
                               }
                               // Polled rather than read once, because the page may move the focus
                               // a little after the answer. The probe reports the body as null, so
                               // a lost focus does not match.
                               s.poll(fc->window, kProbe,
                                      [fc](const Json& v) {
                                        if (!v.is_object() || !v["focus"].is_object()) return false;
                                        const Json& f = v["focus"];
                                        // The probe gives null for an element without an id, so an
                                        // empty `want_id` becomes null too. The repair page's "Try
                                        // again" is matched this way, by its text alone.
                                        const Json id = fc->want_id.empty() ? Json() : Json(fc->want_id);
                                        return f["id"] == id &&
                                               (fc->want_text.empty() || f["text"] == fc->want_text);
                                      },
                                      [next](const Json&) { next(); });
                             });
                    });
           });
  });
}

// The starting state of the two agents cases: `n` agents in one space, none of them stopping and
// no confirmation open. It only changes the state; check_focus pushes it.
void agents_restart(ShellState& s, std::size_t n) {
  auto core = lock_shell_state(s);
  core->agents_window_hold = AgentsHoldRestart{"0.5.0"};
  core->running_agents = agents(n, 1);
  core->stopping_agents.clear();
  core->agent_terminals = 0;
  core->confirming_stop_all = false;
  core->stopping_all = false;
}

// The values follow the order of FocusCase's fields. In the second case #stop-a2 is pressed,
// stop_agent is held, a2 is pushed as stopping, "Stopping…" appears, the command is answered, and
// the focus must then be on show-a2.
std::vector<FocusCase> focus_cases() {
  return {
      {"Try again on the repair page keeps the focus", "main",
       [](ShellState& s) { show_page(s, RepairView{RepairReason::Missing, false, false, std::nullopt, std::nullopt}); },
       "[data-actions] button:last-child", "retry_boot",
       [](ShellState& s) {
         // The same view with a message added, and that message is how the case tells this drawing
         // from the first.
         show_page(s, RepairView{RepairReason::Missing, false, false, "`tessmerel` was not found.", std::nullopt});
       },
       "was not found", "", "Try again"},
      {"Stop hands the focus to that agent's Show", "agents", [](ShellState& s) { agents_restart(s, 2); }, "#stop-a2",
       "stop_agent", [](ShellState& s) { lock_shell_state(s)->stopping_agents["a2"] = AgentRowState::Stopping; },
       "Stopping…", "show-a2", ""},
      {"the first Stop all and update leaves the focus on the confirmation", "agents",
       [](ShellState& s) { agents_restart(s, 2); }, "#agents-stop-all", "stop_all_agents",
       [](ShellState& s) { lock_shell_state(s)->confirming_stop_all = true; }, "Stop 2 agents and update?",
       "agents-stop-all", "Stop 2 agents and update?"},
      {"Share anonymous usage data keeps the focus through the switch", "settings",
       [](ShellState& s) { lock_shell_state(s)->hello->telemetry = cli::TelemetrySummary{true, cli::TelemetrySource::User}; },
       "#settings-telemetry", "set_telemetry",
       [](ShellState& s) { lock_shell_state(s)->hello->telemetry->enabled = false; }, "Share anonymous usage data",
       "settings-telemetry", ""},
      {"Check for updates has the focus again once the check ends", "settings",
       [](ShellState& s) { lock_shell_state(s)->update_check_running = false; }, "#settings-check-updates",
       "check_for_updates", [](ShellState& s) { lock_shell_state(s)->update_check_running = true; }, "Checking…",
       "settings-check-updates", "Check for updates",
       [](ShellState& s) { lock_shell_state(s)->update_check_running = false; }},
  };
}

TEST(PagesInTheEngine, AgentsPageFitsItsWindowAndTheFocusSurvivesPresses) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X display (run under xvfb-run)";
  // The last argument keeps a value already set in the environment. It has to be set before WebKit
  // starts, as the engine reads it from there.
  setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);
  // The process id keeps test runs going on at the same time out of each other's folder.
  const std::filesystem::path home = std::filesystem::temp_directory_path() / fmt::format("tm-pages-fit-{}", getpid());
  std::filesystem::create_directories(home);

  auto context = std::make_shared<config::AppContext>(config::generated_context(config::embedded_asset_table()));
  // Filled in by the setup hook and used by the invoke handler and the checks at the end. The
  // hooks capture both by reference, so they are declared out here to outlive the run.
  StatePtr state;
  std::unique_ptr<Script> script;

  platform::gtk::GtkRunOptions options;
  options.context = context;
  options.args = {"pages-fit"};
  options.register_services = [](platform::App&) { return platform::ok(); };
  options.hooks.invoke_handler = [&](platform::App& app, platform::InvokeContext call, platform::Responder responder) {
    // These two go to the shell's own handler, as no case would ever release them. It gets a
    // function that returns `state` rather than its value, so the pointer is read when it is
    // needed.
    if (call.command == "page_state" || call.command == "fit_notice")
      return make_invoke_handler([&state] { return state; })(app, std::move(call), std::move(responder));
    // Every other command is held until the case has pushed what follows it.
    if (script) script->held[call.command] = std::move(responder);
  };
  // The order matters: the state comes before the windows whose pages ask for it, and the script
  // is started last, with its steps already added.
  options.hooks.setup = [&](platform::App& app) -> platform::Status {
    ShellStateInit init;
    init.settings_path = home / "settings.json";
    init.services = testing::inert_services();
    state = std::make_shared<ShellState>(app, std::move(init));
    {
      // The settings cases write through hello->telemetry without checking it, so both must be
      // filled in before they run.
      auto core = lock_shell_state(*state);
      cli::DesktopHello hello;
      hello.cli.version = "1.8.0";
      hello.telemetry = cli::TelemetrySummary{true, cli::TelemetrySource::User};
      core->hello = hello;
    }
    struct W {
      const char* label;
      const char* page;
      double x, w, h;
    };
    // Placed side by side with 20 between them: main ends at 900, settings runs from 920 to 1400
    // and agents starts at 1420. The agents window opens at 342, the height of the first fit case
    // (44 + 30 + 268).
    for (W w : {W{"main", "blank", 0, 900, 640}, W{"settings", "settings", 920, 480, 480},
                W{"agents", "agents", 1420, 520, 342}}) {
      platform::WindowOptions o;
      o.label = w.label;
      o.url = build_shell_page_url(w.page);
      o.title = fmt::format("pages-fit-{}", w.label);
      o.position = platform::LogicalPosition{w.x, 0};
      o.inner_size = {w.w, w.h};
      o.focus_on_open = false;
      if (auto st = app.create_window(std::move(o)); !st) return st;
    }
    script = std::make_unique<Script>(app, state);
    // Ten fit cases in all. Without terminals the heights are 342, 386, 416, 430 and 490, and with
    // them each is 30 more, so the largest is 520 and the cap of 560 is not reached.
    for (bool terminals : {false, true}) {
      check_agents_fit(*script, 1, 1, terminals, false);
      check_agents_fit(*script, 2, 1, terminals, true);
      check_agents_fit(*script, 2, 2, terminals, false);
      check_agents_fit(*script, 3, 1, terminals, false);
      check_agents_fit(*script, 3, 3, terminals, true);
    }
    for (auto& c : focus_cases()) check_focus(*script, std::move(c));
    script->start();
    return platform::ok();
  };

  // Returns when the application has ended. Until then the steps only collect their failures, so
  // one case that fails does not keep the others from being reported.
  auto code = platform::gtk::run_gtk_app(std::move(options));
  ASSERT_TRUE(code) << code.error();
  // Still empty if setup ended before reaching the script, in which case no step ran.
  ASSERT_TRUE(script);
  for (const auto& f : script->failures) ADD_FAILURE() << f;
  // With an error code remove_all does not throw for a file it cannot delete, so a leftover folder
  // does not fail the test.
  std::error_code ec;
  std::filesystem::remove_all(home, ec);
}

}  // namespace
}  // namespace tessmerel
