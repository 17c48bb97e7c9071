// Every page kind drawn by the embedded pages in real WebKit windows (`main` and the three
// small windows), each from a page state pushed by the shell as the running application
// pushes it. Each screen is saved as a PNG under <build>/e2e-screens/ for a person to look at,
// and the test checks that the page drew that kind without a script error.
//
// Needs an X display of at least 2300×950 (xvfb-run -a -s "-screen 0 2400x1200x24") and
// xdotool + ImageMagick's import for the screenshots; skipped without a display.
#include <glib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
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

using gtk_test::after;
using platform::Json;

struct Screen {
  std::string name;    // file name
  std::string window;  // label
  std::string kind;    // the page kind the page must draw
  std::string marker;  // a text the drawn page must show
  std::function<void(ShellState&)> prepare;  // sets what the page draws from
};

cli::RunningAgent agent(std::string id, std::string label, std::string started, std::optional<std::string> space,
                        std::optional<std::string> project) {
  cli::RunningAgent a;
  a.id = std::move(id);
  a.label = std::move(label);
  a.started_at = std::move(started);
  a.space = std::move(space);
  a.project = std::move(project);
  return a;
}

std::string iso_minutes_ago(int minutes) {
  std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() - std::chrono::minutes(minutes));
  std::tm tm{};
  gmtime_r(&t, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return text;
}

void show(ShellState& s, PageView view) { show_page(s, std::move(view)); }

std::vector<Screen> screens() {
  auto core = [](ShellState& s) { return lock_shell_state(s); };
  return {
      {"main-welcome", "main", "welcome", "1.7.3",
       [](ShellState& s) { show(s, WelcomeView{ExistingCli{"1.7.3", "npm"}}); }},
      {"main-starting", "main", "starting", "failed (exit 1).",
       [core](ShellState& s) {
         core(s)->update_status.value = AppUpdateStatus::Ready{"0.5.0"};
         StartingView v;
         v.steps = {{"Checking the command-line tool", BootStepState::Done},
                    {"Starting the local service…", BootStepState::Failed},
                    {"Opening the workbench", BootStepState::Pending}};
         v.error = "`tessmerel daemon start` failed (exit 1).";
         v.error_detail = "Error: port 4100 is already in use";
         v.update = build_updates_view(s);
         show(s, v);
       }},
      {"main-open-folder", "main", "open-folder", "web-app",
       [](ShellState& s) { show(s, OpenFolderView{OpenFolderState::Consent, "web-app", std::nullopt}); }},
      {"main-signing-in", "main", "signing-in", "Finish signing in",
       [](ShellState& s) { show(s, SigningInView{"https://app.tessmerel.dev/authorize?code=K7QX-2M9D", std::nullopt}); }},
      {"main-service-stopped", "main", "service-stopped", "stopped answering",
       [](ShellState& s) {
         show(s, ServiceStoppedView{false, "The local service stopped answering.", "health check: connection refused"});
       }},
      {"main-update-required", "main", "update-required", "Installing tessmerel 1.9.0",
       [](ShellState& s) {
         show(s, UpdateRequiredView{UpdateRequiredVariant::Cli, true, "Installing tessmerel 1.9.0…", std::nullopt});
       }},
      {"main-repair", "main", "repair", "exit 127",
       [](ShellState& s) {
         RepairView v{RepairReason::Missing, false, false, "`tessmerel desktop hello` failed (exit 127).", std::nullopt};
         v.update = build_updates_view(s);
         show(s, v);
       }},
      {"main-connection-lost", "main", "connection-lost", "build-box",
       [](ShellState& s) { show(s, ConnectionLostView{"build-box", false, "ssh: connection refused"}); }},
      {"main-blank", "main", "blank", "", [](ShellState& s) { show(s, BlankView{}); }},
      {"main-page-lost", "main", "page-lost", "Reload the last page",
       [](ShellState& s) {
         show(s, PageLostView{PageLostReason::Ended, "http://127.0.0.1:4100/o/acme/projects", "/o/acme"});
       }},
      {"settings", "settings", "settings", "0.5.0",
       [core](ShellState& s) {
         core(s)->update_status.value = AppUpdateStatus::Available{"0.5.0"};
         push_page_state(s, "settings");
       }},
      {"notice", "notice", "notice", "Restart to finish updating.",
       [core](ShellState& s) {
         Notice n;
         n.title = "Tessmerel 0.5.0 is ready";
         n.body = "Restart to finish updating.";
         n.link = NoticeLink{"Restart now", NoticeRestartToUpdate{}};
         n.stage = NoticeStage::Ready;
         n.kind = NoticeKind::Update;
         core(s)->current_notice = n;
         push_page_state(s, "notice");
       }},
      {"agents", "agents", "agents", "Planner",
       [core](ShellState& s) {
         {
           auto c = core(s);
           c->agents_window_hold = AgentsHoldRestart{"0.5.0"};
           c->agents_hold = AgentsHold{AgentsHoldRestart{"0.5.0"}};
           c->running_agents = {agent("a1", "Planner", iso_minutes_ago(61), "B", "web-app"),
                                agent("a2", "Reviewer", iso_minutes_ago(5), "B", std::nullopt),
                                agent("a3", "Builder", iso_minutes_ago(3000), std::nullopt, "api")};
           c->stopping_agents = {{"a2", AgentRowState::Stopping}};
           c->agent_terminals = 2;
         }
         push_page_state(s, "agents");
       }},
  };
}

// Runs the screens one after the other on the main loop.
class Driver {
 public:
  Driver(platform::App& app, StatePtr state, std::filesystem::path out) : app_(app), state_(std::move(state)), out_(std::move(out)) {}

  void start() { settle(0); }

  std::vector<std::string> failures;
  std::vector<std::string> saved;

 private:
  static constexpr const char* kProbe =
      "(function(){var r=document.querySelector('[data-page]');"
      "if(!window.__pmErrors){window.__pmErrors=[];"
      "window.addEventListener('error',function(e){window.__pmErrors.push(String(e.message))});"
      "window.addEventListener('unhandledrejection',function(e){window.__pmErrors.push(String(e.reason))});}"
      "return JSON.stringify({page:r?r.dataset.page:null,text:document.body?document.body.innerText:'',"
      "errors:window.__pmErrors,styleRules:Array.from(document.styleSheets).reduce(function(n,x){"
      "try{return n+x.cssRules.length}catch(e){return n}},0)});})()";

  // First let every window load its page and install the error recorder.
  void settle(int tries) {
    auto labels = std::make_shared<int>(0);
    for (const char* label : {"main", "settings", "notice", "agents"}) {
      auto started = app_.evaluate_script(label, kProbe, [this, labels, tries](platform::Result<Json> r) {
        bool ok = r && r->is_string() && !Json::parse(r->get<std::string>())["page"].is_null();
        if (ok) ++*labels;
      });
      // A window that cannot run the probe has not loaded its page: it is asked again, and named
      // when it never could.
      if (!started && tries > 60)
        failures.push_back(fmt::format("could not run a script in {}: {}", label, started.error()));
    }
    after(300, [this, labels, tries] {
      if (*labels == 4 || tries > 60) {
        if (*labels != 4) failures.push_back("the pages did not load in every window");
        next();
      } else {
        settle(tries + 1);
      }
    });
  }

  void next() {
    if (index_ >= screens_.size()) {
      app_.exit(0);
      return;
    }
    const Screen& s = screens_[index_];
    s.prepare(*state_);
    poll(0);
  }

  void poll(int tries) {
    const Screen& s = screens_[index_];
    auto started = app_.evaluate_script(s.window, kProbe, [this, tries](platform::Result<Json> r) {
      const Screen& s = screens_[index_];
      Json probe = r && r->is_string() ? Json::parse(r->get<std::string>()) : Json::object();
      bool drawn = probe.value("page", Json()).is_string() && probe["page"] == s.kind &&
                   probe.value("text", std::string()).find(s.marker) != std::string::npos;
      if (!probe.value("errors", Json::array()).empty())
        failures.push_back(fmt::format("{}: script errors {}", s.name, probe["errors"].dump()));
      if (!drawn && tries < 100) {
        after(50, [this, tries] { poll(tries + 1); });
        return;
      }
      if (drawn && probe.value("styleRules", 0) == 0)
        failures.push_back(fmt::format("{}: drawn without any style rule (the stylesheet did not apply)", s.name));
      if (!drawn) failures.push_back(fmt::format("{}: the {} page was not drawn ({})", s.name, s.kind, probe.dump()));
      // Let the page paint, then take the window's picture.
      after(250, [this] {
        snap(screens_[index_]);
        ++index_;
        next();
      });
    });
    if (!started) {
      failures.push_back(fmt::format("{}: could not run a script in {}: {}", s.name, s.window, started.error()));
      ++index_;
      next();
    }
  }

  void snap(const Screen& s) {
    auto file = out_ / (s.name + ".png");
    std::string cmd = fmt::format(
        "id=$(xdotool search --name '^pages-e2e-{}$' | head -n1) && [ -n \"$id\" ] && xdotool windowraise \"$id\" "
        "&& sleep 0.2 && import -window \"$id\" '{}' >/dev/null 2>&1",
        s.window, file.string());
    if (std::system(cmd.c_str()) == 0) saved.push_back(file.string());
  }

  platform::App& app_;
  StatePtr state_;
  std::filesystem::path out_;
  std::vector<Screen> screens_ = screens();
  std::size_t index_ = 0;
};

TEST(PagesOnScreen, EveryPageKindDrawsInItsWindowWithoutScriptErrors) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X display (run under xvfb-run)";
  setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);

  const std::filesystem::path out = std::filesystem::path(TESSMEREL_BINARY_DIR) / "e2e-screens";
  std::filesystem::create_directories(out);
  const std::filesystem::path home = std::filesystem::temp_directory_path() / fmt::format("tm-pages-e2e-{}", getpid());
  std::filesystem::create_directories(home);

  auto context = std::make_shared<config::AppContext>(config::generated_context(config::embedded_asset_table()));
  StatePtr state;
  std::unique_ptr<Driver> driver;

  platform::gtk::GtkRunOptions options;
  options.context = context;
  options.args = {"pages-e2e"};
  options.register_services = [](platform::App&) { return platform::ok(); };
  // Every command the pages send while they are only drawn is noted: none is expected but the
  // notice page's report of its height.
  std::vector<std::string> commands;
  options.hooks.invoke_handler = [&state, &commands](platform::App& app, platform::InvokeContext call,
                                                     platform::Responder responder) {
    if (call.command != "page_state" && call.command != "fit_notice") commands.push_back(call.window_label + " " + call.command + " " + call.args.dump());
    // The notice window takes the height its page measures, as the application sizes it.
    if (call.command == "fit_notice" && call.window_label == "notice" && call.args.value("height", Json()).is_number()) {
      const double height = std::clamp(std::ceil(call.args["height"].get<double>()), 44.0, 480.0);
      (void)app.set_size("notice", {400, height});
      return responder.resolve(Json());
    }
    make_invoke_handler([&state] { return state; })(app, std::move(call), std::move(responder));
  };
  options.hooks.setup = [&](platform::App& app) -> platform::Status {
    ShellStateInit init;
    init.settings_path = home / "settings.json";
    init.services = testing::inert_services();
    state = std::make_shared<ShellState>(app, std::move(init));
    {
      auto core = lock_shell_state(*state);
      cli::DesktopHello hello;
      hello.cli.version = "1.8.0";
      hello.telemetry = cli::TelemetrySummary{true, cli::TelemetrySource::User};
      core->hello = hello;
    }
    struct W {
      const char* label;
      double x, y, w, h;
    };
    // Side by side, so that no window hides part of another in the pictures.
    // The small windows at the sizes the application gives them: settings 480 × 480; the
    // agents window 520 wide and 44 per agent, 30 per space, 268 for the rest and 30 for the
    // terminals line high (3 agents in 2 spaces with terminals: 490); the notice 400 wide and
    // as high as the page reports (see fit_notice above).
    for (W w : {W{"main", 0, 0, 1100, 720}, W{"settings", 1120, 0, 480, 480}, W{"notice", 1120, 720, 400, 120},
                W{"agents", 1620, 0, 520, 490}}) {
      platform::WindowOptions o;
      o.label = w.label;
      o.url = build_shell_page_url("blank");
      o.title = fmt::format("pages-e2e-{}", w.label);
      o.position = platform::LogicalPosition{w.x, w.y};
      o.inner_size = {w.w, w.h};
      o.focus_on_open = false;
      if (auto st = app.create_window(std::move(o)); !st) return st;
    }
    driver = std::make_unique<Driver>(app, state, out);
    driver->start();
    return platform::ok();
  };

  auto code = platform::gtk::run_gtk_app(std::move(options));
  ASSERT_TRUE(code) << code.error();
  ASSERT_TRUE(driver);
  for (const auto& f : driver->failures) ADD_FAILURE() << f;
  for (const auto& f : driver->saved) std::printf("screen: %s\n", f.c_str());
  EXPECT_EQ(commands, std::vector<std::string>{});
  std::error_code ec;
  std::filesystem::remove_all(home, ec);
}

}  // namespace
}  // namespace tessmerel
