// The application's hooks on the desktop-shell layer: the setup hook, the command dispatcher,
// the window-event hook and the run-event hook, all over the one shared state.
#include <chrono>
#include <cstdlib>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "app/entry.h"
#include "app/hooks.h"
#include "app/services.h"
#include "config/test_switches.h"
#include "platform/services/menus.h"
#include "runtime/runtime.h"
#include "shell/pages/commands.h"
#include "shell/pages/page_push.h"
#include "shell/lifecycle/quit.h"
#include "shell/lifecycle/setup.h"
#include "shell/lifecycle/window_events.h"
#include "shell/updates/updates.h"
#include "shell/menus/menu_event.h"
#include "shell/notices/notice.h"

namespace tessmerel::app {

std::string desktop_user_agent(std::string_view version, unsigned protocol) {
  return tessmerel::desktop_user_agent(version, protocol);
}

namespace {

// {"op":"show_notice","title":"…","body":"…","link":"…"}: a plain note, as the shell shows one
// (the body is optional; a link label gives it a "check again" button). Lets end-to-end tests
// drive the notice window's sizes, layout and timer.
// {"op":"refresh_account","force":true}: starts an account refresh as a focus of `main` does
// (force passes the 3 s throttle); answered at once, before the refresh ends. Lets the
// benchmarks time a refresh apart from the focus change that usually starts it.
bool test_control_ops(platform::App&, const std::string& op, const platform::Json& request,
                      const std::function<void(platform::Json)>& reply) {
  if (op != "show_notice" && op != "refresh_account") return false;
  auto fail = [&](const char* message) {
    reply(platform::Json{{"ok", false}, {"error", message}});
    return true;  // the op is ours, answered with an error
  };
  auto state = managed_state();
  if (!state) return fail("the shell is not set up yet");
  if (op == "refresh_account") {
    auto force = request.find("force");
    if (force != request.end() && !force->is_boolean()) return fail("force must be true or false");
    const bool forced = force != request.end() && force->get<bool>();
    runtime::spawn([](StatePtr s, bool f) -> runtime::Task<void> {
      co_await s->services.refresh_account(s, f);
    }(state, forced));
    reply(platform::Json{{"ok", true}, {"value", nullptr}});
    return true;
  }
  auto title = request.find("title");
  auto body = request.find("body");
  if (title == request.end() || !title->is_string()) return fail("show_notice needs a title");
  auto link = request.find("link");
  if (body != request.end() && !body->is_string()) return fail("the body must be a text");
  if (link != request.end() && !link->is_string()) return fail("the link must be a text");
  Notice notice = new_notice(title->get<std::string>());
  if (body != request.end()) notice.body = body->get<std::string>();
  if (link != request.end()) notice.link = NoticeLink{link->get<std::string>(), NoticeCheckAgain{}};
  state->services.show_notice(state, std::move(notice));
  reply(platform::Json{{"ok", true}, {"value", nullptr}});
  return true;
}

}  // namespace

AppWiring make_app_wiring() {
  AppWiring w;
  w.hooks.setup = [](platform::App& app) {
    // Tests hold the setup back to play a slow start (test builds only).
    if (auto delay = config::test_switch("TESSMEREL_DESKTOP_TEST_SETUP_DELAY_MS"))
      std::this_thread::sleep_for(std::chrono::milliseconds(std::strtoul(delay->c_str(), nullptr, 10)));
    runtime::init();
    SetupOptions options;
    options.install_services = [](ShellServices& s) {
      install_app_services(s, updates::default_updates_config());
    };
    if (app.services().menus) {
      app.menus().set_menu_hook([](const std::string& id) { on_menu_event(managed_state(), id); });
      // Quit ends the loop with code 0; the run-event hook runs the quit sequence.
      app.menus().set_quit_handler([&app] { app.exit(0); });
    }
    return setup_app(app, options);
  };
  w.hooks.invoke_handler = make_invoke_handler([] { return managed_state(); });
  w.hooks.first_page_state = [](platform::App&, std::string_view label) -> std::optional<std::string> {
    if (auto state = managed_state()) return page_state_text(*state, label);
    return std::nullopt;
  };
  w.hooks.redraw_page = [](platform::App& app, std::string_view label, std::function<void(platform::Status)> done) {
    auto state = managed_state();
    if (!state) return done(platform::fail("the application is not set up"));
    std::string text;
    try {
      text = page_state_text(*state, label);
    } catch (const std::exception& e) {
      return done(platform::fail(e.what()));
    }
    (void)app.emit_json_to_window(label, kPageStateEvent, text, std::move(done));
  };
  w.hooks.on_window_event = [](platform::App& app, std::string_view label, const platform::WindowEvent& ev) {
    if (auto state = managed_state()) {
      on_window_event(state, app, label, ev);
    } else if (label == "main" && ev.kind == platform::WindowEventKind::CloseRequested) {
      app.exit(0);
    }
  };
  w.hooks.on_run_event = [](platform::App& app, const platform::RunEvent& ev) {
    if (auto state = managed_state()) on_run_event(state, app, ev);
  };
  w.state_exists = [] { return managed_state() != nullptr; };
  w.test_ops = test_control_ops;
  return w;
}

}  // namespace tessmerel::app
