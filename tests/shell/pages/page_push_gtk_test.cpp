// Page pushes into real WebKit windows (GTK backend) under a private Xvfb display: a window
// runs one delivery at a time and the pushes made meanwhile go once, with the newest state,
// when the engine reports the delivery ran, failed, or the window closed. Built when the test
// program links the GTK backend (TESSMEREL_PAGES_GTK_TESTS); skipped without a display.
//
// The pages count what reaches them through a listener of their own bridge. A page is held
// busy, where a case needs it, by an alert() the test answers only when it is ready (the
// engine runs no delivery script in that page meanwhile).
#ifdef TESSMEREL_PAGES_GTK_TESTS

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <future>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <webkit2/webkit2.h>

#include "config/context.h"
#include "platform/gtk/gtk_app.h"
#include "platform/gtk/gtk_internal.h"
#include "platform/gtk_display.h"
#include "platform/gtk_run.h"
#include "platform/gtk_steps.h"
#include "platform/services/main_hop.h"
#include "shell/core/state.h"
#include "shell/pages/commands.h"
#include "shell/pages/page_push.h"
#include "shell/pages/page_state.h"

namespace tessmerel {
namespace {

using platform::Json;
using Strings = std::vector<std::string>;

using gtk_test::after;

ServiceStoppedView stopped(std::string error) { return ServiceStoppedView{false, std::move(error), std::nullopt}; }

// Records every page state that reaches the page: the error text of a service-stopped view,
// "" for any other view.
constexpr const char* kCount = R"JS((function () {
  window.__states = [];
  window.__TESSMEREL__.listen('shell://page-state', function (p) {
    window.__states.push(p && p.view && typeof p.view.error === 'string' ? p.view.error : '');
  }).then(function () { window.__listening = true; });
  return true;
})())JS";

// The test's steps (about 20 s for each wait), with the page pushes' own helpers.
class Steps : public gtk_test::Steps {
 public:
  Steps(platform::App& app, StatePtr state) : gtk_test::Steps(app, 400), state_(std::move(state)) {}
  ShellState& state() { return *state_; }

  // The page of `label` is drawn, and counts the page states that reach it.
  void counting(const std::string& label, std::function<void()> next) {
    poll(label, "JSON.stringify(!!window.__TESSMEREL__ && !!document.querySelector('[data-page]'))",
         [](const Json& v) { return v == Json(true); },
         [=, this](const Json&) {
           run_js(label, kCount);
           poll(label, "JSON.stringify(window.__listening === true)", [](const Json& v) { return v == Json(true); },
                [next](const Json&) { next(); });
         });
  }

  // The page states that reached `label`'s page once the last of them is `last`.
  void states_until(const std::string& label, const std::string& last, std::function<void(const Strings&)> then) {
    poll(label, "JSON.stringify(window.__states || null)",
         [last](const Json& v) { return v.is_array() && !v.empty() && v.back() == last; },
         [then](const Json& v) { then(v.is_array() ? v.get<Strings>() : Strings{}); });
  }

  // The page of `label` is held by an alert until release(label).
  void hold(const std::string& label, std::function<void()> next) {
    auto* view = platform::gtk::gtk_web_view_of(app_, label);
    if (!view) {
      fail("no web view for " + label);
      return next();
    }
    if (!handlers_.count(view))
      handlers_[view] = g_signal_connect(view, "script-dialog",
                                         G_CALLBACK(+[](WebKitWebView*, WebKitScriptDialog* dialog, gpointer data) {
                                           auto* held = static_cast<WebKitScriptDialog**>(data);
                                           if (*held) return gboolean(FALSE);
                                           *held = webkit_script_dialog_ref(dialog);
                                           return gboolean(TRUE);
                                         }),
                                         &held_[label]);
    run_js(label, "setTimeout(function(){alert('held');},0);true");
    wait_for([this, label] { return held_[label] != nullptr; }, next);
  }
  void release(const std::string& label) {
    if (auto* dialog = std::exchange(held_[label], nullptr)) {
      webkit_script_dialog_close(dialog);
      webkit_script_dialog_unref(dialog);
    }
  }
  // A window that closed takes its handler with its view.
  void forget(const std::string& label) {
    release(label);
    for (auto it = handlers_.begin(); it != handlers_.end();)
      it = platform::gtk::gtk_web_view_of(app_, label) == it->first ? handlers_.erase(it) : std::next(it);
  }
  void drop_handlers_of_closed_views() { handlers_.clear(); }

 private:
  StatePtr state_;
  std::map<std::string, WebKitScriptDialog*> held_;
  std::map<WebKitWebView*, gulong> handlers_;
};

platform::WindowOptions page_window(const std::string& label, const std::string& page, double x) {
  platform::WindowOptions o;
  o.label = label;
  o.url = build_shell_page_url(page);
  o.title = "page pushes " + label;
  o.position = platform::LogicalPosition{x, 0};
  o.inner_size = {520, 400};
  o.focus_on_open = false;
  return o;
}

TEST(PagePushInTheEngine, OneDeliveryAtATimePerWindowAndTheNewestStateLast) {
  if (!gtk_test::gtk_ready()) GTEST_SKIP() << "no display";
  gtk_test::ScratchHome home("page-push-gtk");

  StatePtr state;
  std::unique_ptr<Steps> steps;
  std::optional<platform::Status> direct_done;  // the completion of a delivery sent directly

  platform::gtk::GtkRunOptions options;
  options.context = std::make_shared<config::AppContext>(config::generated_context(config::embedded_asset_table()));
  options.args = {"page-push-gtk"};
  options.register_services = [](platform::App&) { return platform::ok(); };
  options.hooks.invoke_handler = make_invoke_handler([&state] { return state; });
  options.hooks.setup = [&](platform::App& app) -> platform::Status {
    ShellStateInit init;
    init.settings_path = home.path() / "settings.json";
    state = std::make_shared<ShellState>(app, std::move(init));
    lock_shell_state(*state)->main_page = stopped("start");
    if (auto st = app.create_window(page_window("main", "service-stopped", 0)); !st) return st;
    if (auto st = app.create_window(page_window("agents", "agents", 540)); !st) return st;
    steps = std::make_unique<Steps>(app, state);
    Steps& s = *steps;

    s.add("both pages count what reaches them", [&s](auto next) {
      s.counting("main", [&s, next] { s.counting("agents", next); });
    });

    // A burst from a worker while the page is busy with a delivery: it reaches the page as one
    // delivery of its newest state once the engine is done with the first.
    s.add("a burst while a delivery is under way", [&s](auto next) {
      s.hold("main", [&s, next] {
        show_page(s.state(), stopped("held"));  // under way: the page runs no script now
        // Each push of the burst waits until the main thread has taken it (its hop ran), so
        // every one of them reaches the push on the main thread.
        auto burst = std::make_shared<std::thread>();
        *burst = std::thread([&s, burst, next] {
          for (int i = 0; i < 100; ++i) {
            show_page(s.state(), stopped(fmt::format("burst {}", i)));
            std::promise<void> taken;
            s.app().run_on_main([&taken] { taken.set_value(); });
            taken.get_future().wait();
          }
          s.app().run_on_main([&s, burst, next] {
            burst->join();
            s.release("main");
            s.states_until("main", "burst 99", [&s, next](const Strings& got) {
              if (got != Strings{"held", "burst 99"})
                s.fail(fmt::format("the page got {} states: {}", got.size(), fmt::join(got, " | ")));
              s.poll("main", "JSON.stringify(document.body.innerText.indexOf('burst 99') >= 0)",
                     [](const Json& v) { return v == Json(true); }, [next](const Json&) { next(); });
            });
          });
        });
      });
    });

    // The web process ends while a delivery is under way: the engine reports the script as
    // failed, the completion comes, and the push that waited goes; later pushes are not held.
    s.add("a delivery that fails", [&s, &direct_done](auto next) {
      s.hold("main", [&s, &direct_done, next] {
        show_page(s.state(), stopped("before the end"));
        show_page(s.state(), stopped("waited"));
        // One more sent straight to the window layer, to read its completion.
        std::string text;
        append_built_page_state(text, s.state(), "main");
        (void)s.app().emit_json_to_window("main", kPageStateEvent, text,
                                          [&direct_done](const platform::Status& st) { direct_done = st; });
        webkit_web_view_terminate_web_process(platform::gtk::gtk_web_view_of(s.app(), "main"));
        s.release("main");  // its answer goes to a process that is gone
        s.wait_for([&direct_done] { return direct_done.has_value(); }, [&s, &direct_done, next] {
          // The window's layer reloads the page: count again there.
          s.counting("main", [&s, &direct_done, next] {
            if (direct_done && *direct_done) s.fail("the delivery the engine dropped was reported as run");
            show_page(s.state(), stopped("after the reload"));
            s.states_until("main", "after the reload", [next](const Strings&) { next(); });
          });
        });
      });
    });

    // A window closes with a delivery under way and one waiting: nothing crashes, the other
    // window's delivery and the one waiting behind it still go, and a new window of that name
    // is not held.
    s.add("a window closes with a delivery under way", [&s](auto next) {
      s.run_js("main", "window.__states = []; true");
      auto ran = s.app().evaluate_script("agents", "true", [&s, next](platform::Result<Json>) {
        push_page_state(s.state(), "agents");
        push_page_state(s.state(), "agents");
        show_page(s.state(), stopped("main one"));
        show_page(s.state(), stopped("main two"));
        s.forget("agents");
        if (auto closed = s.app().close("agents"); !closed) s.fail("could not close: " + closed.error());
        if (s.state().delivery_holds.count("agents")) s.fail("the closed window is still held");
        s.states_until("main", "main two", [&s, next](const Strings& got) {
          if (got != Strings{"main one", "main two"}) s.fail(fmt::format("main got {}", fmt::join(got, " | ")));
          if (auto st = s.app().create_window(page_window("agents", "agents", 540)); !st) {
            s.fail("could not open the window again: " + st.error());
            return next();
          }
          s.counting("agents", [&s, next] {
            push_page_state(s.state(), "agents");
            s.states_until("agents", "", [next](const Strings&) { next(); });
          });
        });
      });
      if (!ran) {
        s.fail("could not run a script in agents: " + ran.error());
        next();
      }
    });

    s.start();
    return platform::ok();
  };

  auto code = gtk_test::run_gtk_test(std::move(options), std::chrono::seconds(90), [&steps] { steps->fail("the run did not end"); });
  ASSERT_TRUE(code) << code.error();
  ASSERT_TRUE(steps);
  for (const auto& f : steps->failures) ADD_FAILURE() << f;
  EXPECT_TRUE(direct_done.has_value());
}


// The document of our page carries the window's state: the first screen is drawn from it while
// the page's own fetch is never answered, texts that look like markup are drawn as text, and
// the fetch that follows only confirms what is on show.
TEST(PagePushInTheEngine, TheFirstScreenComesWithTheDocumentNotFromAFetch) {
  if (!gtk_test::gtk_ready()) GTEST_SKIP() << "no display";
  gtk_test::ScratchHome home("first-state-gtk");
  const std::string hostile = "</script><script>window.__ran = 1</script><!-- <SCRIPT> & \"x\" \u2028 ";

  StatePtr state;
  std::unique_ptr<Steps> steps;
  std::vector<platform::Responder> fetches;  // held unanswered

  platform::gtk::GtkRunOptions options;
  options.context = std::make_shared<config::AppContext>(config::generated_context(config::embedded_asset_table()));
  options.args = {"first-state-gtk"};
  options.register_services = [](platform::App&) { return platform::ok(); };
  auto dispatch = make_invoke_handler([&state] { return state; });
  options.hooks.invoke_handler = [&fetches, dispatch](platform::App& app, platform::InvokeContext ctx,
                                                      platform::Responder responder) {
    if (ctx.command == "page_state") return fetches.push_back(std::move(responder));
    dispatch(app, std::move(ctx), std::move(responder));
  };
  options.hooks.first_page_state = [&state](platform::App&, std::string_view label) -> std::optional<std::string> {
    if (!state) return std::nullopt;
    return page_state_text(*state, label);
  };
  options.hooks.setup = [&](platform::App& app) -> platform::Status {
    ShellStateInit init;
    init.settings_path = home.path() / "settings.json";
    state = std::make_shared<ShellState>(app, std::move(init));
    lock_shell_state(*state)->main_page = OpenFolderView{OpenFolderState::Working, hostile, std::nullopt};
    if (auto st = app.create_window(page_window("main", "open-folder", 0)); !st) return st;
    steps = std::make_unique<Steps>(app, state);
    Steps& s = *steps;

    s.add("drawn from the document", [&s, &fetches, hostile](auto next) {
      s.poll("main",
             "JSON.stringify([document.querySelector('h1') ? document.querySelector('h1').textContent : null,"
             " window.__ran === undefined, document.getElementById('tessmerel-page-state') === null,"
             " document.querySelectorAll('script').length])",
             [](const Json& v) { return v.is_array() && v[0].is_string() && v[0] != "Tessmerel"; },
             [&s, &fetches, hostile, next](const Json& v) {
               if (v != Json::array({"Opening " + hostile, true, true, 2}))
                 s.fail("the page shows " + v.dump());
               // The confirming fetch goes out once the listener is registered; it is still
               // unanswered, so the screen above owes nothing to it.
               s.wait_for([&fetches] { return fetches.size() == 1; }, next);
             });
    });

    // Answered with a state that moved on, the confirming fetch redraws.
    s.add("the confirming fetch", [&s, &fetches](auto next) {
      lock_shell_state(s.state())->main_page = stopped("moved on");
      std::string text;
      append_built_page_state(text, s.state(), "main");
      if (!fetches.empty()) fetches.front().resolve_text(text);
      s.poll("main", "JSON.stringify(document.body.innerText.indexOf('moved on') >= 0)",
             [](const Json& v) { return v == Json(true); }, [next](const Json&) { next(); });
    });

    s.start();
    return platform::ok();
  };

  auto code = gtk_test::run_gtk_test(std::move(options), std::chrono::seconds(60), [&steps] { steps->fail("the run did not end"); });
  ASSERT_TRUE(code) << code.error();
  ASSERT_TRUE(steps);
  for (const auto& f : steps->failures) ADD_FAILURE() << f;
}

}  // namespace
}  // namespace tessmerel

#endif  // TESSMEREL_PAGES_GTK_TESTS
