// Our pages in real WebKit windows (GTK backend) under a private Xvfb display, pressed as the
// user presses them, where the command closes the very window whose page sent it: "Done" in
// Settings, the notice's dismiss button, "Close" and Escape in the agents window. The window
// goes, the application keeps running, and the other windows' pages are still answered.
// Built when the test program links the GTK backend (TESSMEREL_PAGES_GTK_TESTS); skipped
// without a display.
#ifdef TESSMEREL_PAGES_GTK_TESTS

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "config/context.h"
#include "platform/gtk/gtk_app.h"
#include "platform/gtk_display.h"
#include "platform/gtk_run.h"
#include "platform/gtk_steps.h"
#include "shell/core/state.h"
#include "shell/pages/commands.h"
#include "shell/pages/page_push.h"
#include "shell/pages/page_state.h"

namespace tessmerel {
namespace {

using platform::Json;

platform::WindowOptions page_window(const std::string& label, const std::string& page, double x) {
  platform::WindowOptions o;
  o.label = label;
  o.url = build_shell_page_url(page);
  o.title = "own window " + label;
  o.position = platform::LogicalPosition{x, 0};
  o.inner_size = {480, 420};
  o.focus_on_open = false;
  return o;
}

// True once the page of a window has drawn a screen of this kind.
std::string drawn(const std::string& page) {
  return fmt::format("JSON.stringify((document.querySelector('[data-page]') || {{dataset: {{}}}}).dataset.page === {})",
                     Json(page).dump());
}

TEST(OwnWindowInTheEngine, APageThatClosesItsOwnWindowLeavesTheApplicationRunning) {
  if (!gtk_test::gtk_ready()) GTEST_SKIP() << "no display";
  gtk_test::ScratchHome home("own-window-gtk");

  StatePtr state;
  std::unique_ptr<gtk_test::Steps> steps;

  platform::gtk::GtkRunOptions options;
  options.context = std::make_shared<config::AppContext>(config::generated_context(config::embedded_asset_table()));
  options.args = {"own-window-gtk"};
  options.register_services = [](platform::App&) { return platform::ok(); };
  options.hooks.invoke_handler = make_invoke_handler([&state] { return state; });
  options.hooks.setup = [&](platform::App& app) -> platform::Status {
    ShellStateInit init;
    init.settings_path = home.path() / "settings.json";
    state = std::make_shared<ShellState>(app, std::move(init));
    lock_shell_state(*state)->main_page = ServiceStoppedView{false, std::string("still here"), std::nullopt};
    // As the application's own operations do on the main thread: the window goes at once,
    // while its page's call is still being handled.
    state->services.dismiss_current_notice = [](StatePtr s) {
      lock_shell_state(*s)->current_notice.reset();
      (void)s->app.close("notice");
    };
    // The notice page reports its height as it draws; nothing to size here.
    state->services.fit_notice_height = [](StatePtr, double) {};
    state->services.close_agents_window = [](StatePtr s) {
      lock_shell_state(*s)->agents_window_hold.reset();
      (void)s->app.close("agents");
    };
    if (auto st = app.create_window(page_window("main", "service-stopped", 0)); !st) return st;
    steps = std::make_unique<gtk_test::Steps>(app, 400);
    gtk_test::Steps& s = *steps;

    struct Case {
      std::string label;
      std::string page;
      std::string press;  // the user's press, run in the page a moment after the script returns
    };
    const std::vector<Case> cases = {
        {"settings", "settings",
         "Array.from(document.querySelectorAll('[data-actions] button')).find(b => b.textContent === 'Done').click()"},
        {"notice", "notice", "document.querySelector('.ds-notice__close').click()"},
        {"agents", "agents", "document.getElementById('agents-close').click()"},
        {"agents", "agents",
         "document.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape', bubbles: true}))"},
        // The command called straight, its answer awaited by a page that is going away.
        {"settings", "settings", "window.__TESSMEREL__.invoke('close_settings').then(() => {}, () => {})"},
    };
    // The page that stays is asked after each close: it must be in place first (a window made
    // later may draw its page sooner, its engine process being up by then).
    s.add("main draws its page", [&s](auto next) {
      s.poll("main", drawn("service-stopped"), [](const Json& v) { return v == Json(true); },
             [next](const Json&) { next(); });
    });
    for (std::size_t i = 0; i < cases.size(); ++i) {
      const Case c = cases[i];
      s.add(fmt::format("{} closed by its own page ({})", c.label, i), [&s, &state, c](auto next) {
        if (c.label == "agents") lock_shell_state(*state)->agents_window_hold = AgentsHold{AgentsHoldRestart{"0.5.0"}};
        if (c.label == "notice") {
          Notice notice;
          notice.title = "Saved";
          lock_shell_state(*state)->current_notice = notice;
        }
        if (auto st = s.app().create_window(page_window(c.label, c.page, 500)); !st) {
          s.fail("could not open the window: " + st.error());
          return next();
        }
        s.poll(c.label, drawn(c.page), [](const Json& v) { return v == Json(true); }, [&s, c, next](const Json&) {
          s.run_js(c.label, "setTimeout(function () { " + c.press + "; }, 0); true");
          s.wait_for([&s, c] { return !s.app().has_window(c.label); }, [&s, next] {
            // The application still runs its loop and answers the page that stays.
            s.run_js("main", "window.__fetched = null; window.__TESSMEREL__.invoke('page_state')"
                             ".then(function (p) { window.__fetched = p.view.error; }); true");
            s.poll("main", "JSON.stringify(window.__fetched)", [](const Json& v) { return v == Json("still here"); },
                   [next](const Json&) { next(); });
          });
        });
      });
    }

    s.start();
    return platform::ok();
  };

  auto code = gtk_test::run_gtk_test(std::move(options), std::chrono::seconds(120),
                                     [&steps] { steps->fail("the run did not end"); });
  ASSERT_TRUE(code) << code.error();
  ASSERT_TRUE(steps);
  for (const auto& f : steps->failures) ADD_FAILURE() << f;
}

}  // namespace
}  // namespace tessmerel

#endif  // TESSMEREL_PAGES_GTK_TESTS
