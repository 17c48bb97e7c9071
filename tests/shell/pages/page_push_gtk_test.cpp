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

#include <cstdio>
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
#include "platform/bridge.h"
#include "platform/gtk/gtk_app.h"
#include "platform/gtk/gtk_internal.h"
#include "platform/gtk_display.h"
#include "platform/gtk_run.h"
#include "platform/gtk_steps.h"
#include "platform/gtk_view_script.h"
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

// The GTK backend's run options of a test named `name`, with our pages and no services.
platform::gtk::GtkRunOptions engine_options(const std::string& name) {
  platform::gtk::GtkRunOptions options;
  options.context = std::make_shared<config::AppContext>(config::generated_context(config::embedded_asset_table()));
  options.args = {name};
  options.register_services = [](platform::App&) { return platform::ok(); };
  return options;
}

// The shell's state of a test, its settings in `home`.
StatePtr new_state(platform::App& app, const gtk_test::ScratchHome& home) {
  ShellStateInit init;
  init.settings_path = home.path() / "settings.json";
  return std::make_shared<ShellState>(app, std::move(init));
}

// A page's first screen comes with its document, drawn from `state` as it is then.
void serve_first_state(platform::gtk::GtkRunOptions& options, const StatePtr& state) {
  options.hooks.first_page_state = [&state](platform::App&, std::string_view label) -> std::optional<std::string> {
    if (!state) return std::nullopt;
    return page_state_text(*state, label);
  };
}

// Runs the application until its steps end (or `limit` passes) and reports their failures.
template <class S>
void run_steps(platform::gtk::GtkRunOptions options, std::unique_ptr<S>& steps, std::chrono::seconds limit) {
  auto code = gtk_test::run_gtk_test(std::move(options), limit, [&steps] { steps->fail("the run did not end"); });
  ASSERT_TRUE(code) << code.error();
  ASSERT_TRUE(steps);
  for (const auto& f : steps->failures) ADD_FAILURE() << f;
}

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

  auto options = engine_options("page-push-gtk");
  options.hooks.invoke_handler = make_invoke_handler([&state] { return state; });
  options.hooks.setup = [&](platform::App& app) -> platform::Status {
    state = new_state(app, home);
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

  run_steps(std::move(options), steps, std::chrono::seconds(90));
  if (HasFatalFailure()) return;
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

  auto options = engine_options("first-state-gtk");
  auto dispatch = make_invoke_handler([&state] { return state; });
  options.hooks.invoke_handler = [&fetches, dispatch](platform::App& app, platform::InvokeContext ctx,
                                                      platform::Responder responder) {
    if (ctx.command == "page_state") return fetches.push_back(std::move(responder));
    dispatch(app, std::move(ctx), std::move(responder));
  };
  serve_first_state(options, state);
  options.hooks.setup = [&](platform::App& app) -> platform::Status {
    state = new_state(app, home);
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

  run_steps(std::move(options), steps, std::chrono::seconds(60));
}

// An agents page of `count` agents where agent `renamed` carries the round's name, and the
// round's error line: a state of some 60 kB, which pushes deliver as what changed.
AgentsView numbered_agents(int count, int renamed, int round) {
  AgentsView view;
  view.version = "0.5.0";
  for (int i = 0; i < count; ++i) {
    if (i % 25 == 0) view.spaces.push_back(AgentSpace{fmt::format("space {}", i / 25), {}});
    AgentRow row;
    row.id = fmt::format("agent-{:04}", i);
    row.label = i == renamed ? fmt::format("Renamed {} in round {}", i, round) : fmt::format("Agent number {}", i);
    row.about = "web-app/feature-login";
    row.started_at = "2026-12-14T05:00:00.000Z";
    view.spaces.back().agents.push_back(std::move(row));
  }
  view.error = fmt::format("error line of round {}", round);
  return view;
}

// Keeps every payload that reaches the page, as JSON text.
constexpr const char* kRecord = R"JS((function () {
  window.__payloads = [];
  window.__TESSMEREL__.listen('shell://page-state', function (p) {
    window.__payloads.push(JSON.stringify(p));
  }).then(function () { window.__listening = true; });
  return true;
})())JS";

// What the delivery scripts keep in their isolated world: the number of the payload the page
// holds and its count of pieces (null when it holds none).
constexpr const char* kHeld =
    "(function(){var m=window.__tessmerelDelivered,o=m&&m.get('shell://page-state');"
    "return JSON.stringify(o?{seq:o.seq,pieces:o.pieces.length}:null);})()";

class PieceSteps : public Steps {
 public:
  using Steps::Steps;

  void recording(std::function<void()> next) {
    poll("main", "JSON.stringify(!!window.__TESSMEREL__ && document.body.innerText.indexOf('Agent number 1') >= 0)",
         [](const Json& v) { return v == Json(true); },
         [=, this](const Json&) {
           run_js("main", kRecord);
           poll("main", "JSON.stringify(window.__listening === true)", [](const Json& v) { return v == Json(true); },
                [next](const Json&) { next(); });
         });
  }

  // Shows round `round` and waits until the page got its state and drew it; `then` gets the
  // payloads that reached the page.
  void push_round(int round, std::function<void(const Json&)> then) {
    const Json expected = show_round(round);
    poll("main", "JSON.stringify((window.__payloads || []).map(function (t) { return JSON.parse(t); }))",
         [expected](const Json& v) { return v.is_array() && !v.empty() && v.back() == expected; },
         [=, this](const Json& got) {
           poll("main",
                fmt::format("JSON.stringify(document.body.innerText.indexOf('Renamed {} in round {}') >= 0)",
                            round % 300, round),
                [](const Json& v) { return v == Json(true); }, [then, got](const Json&) { then(got); });
         });
  }

  // Shows round `round`; its state is what the page should get.
  Json show_round(int round) {
    show_page(state(), numbered_agents(300, round % 300, round));
    expected_.push_back(Json::parse(page_state_text(state(), "main")));
    return expected_.back();
  }

  // Every payload that reached the page is the state of a round, in the order of the rounds.
  void expect_states_of_rounds(const Json& got) {
    std::size_t at = 0;
    for (const Json& payload : got) {
      while (at < expected_.size() && expected_[at] != payload) ++at;
      if (at == expected_.size()) return fail("the page got a state no round made, or out of order");
    }
  }

  // The payload the isolated world holds, as kHeld gives it.
  void held(std::function<void(const Json&)> then) {
    gtk_test::string_of_script(platform::gtk::gtk_web_view_of(app_, "main"), kHeld,
                               std::string(platform::kBridgeWorldName).c_str(),
                               [then = std::move(then)](std::optional<std::string> text) {
                                 then(text ? Json::parse(*text, nullptr, false) : Json());
                               });
  }
  void in_isolated_world(const std::string& script) {
    webkit_web_view_evaluate_javascript(platform::gtk::gtk_web_view_of(app_, "main"), script.c_str(), -1,
                                        std::string(platform::kBridgeWorldName).c_str(), nullptr, nullptr, nullptr,
                                        nullptr);
  }

 private:
  std::vector<Json> expected_;
};

// A long page's pushes carry what changed since the delivery the page holds: the page gets
// the same states as whole pushes would give it, one after another, across a reload and when
// it refuses a change.
TEST(PagePushInTheEngine, ChangesGiveThePageTheSameStates) {
  if (!gtk_test::gtk_ready()) GTEST_SKIP() << "no display";
  gtk_test::ScratchHome home("page-push-pieces-gtk");

  StatePtr state;
  std::unique_ptr<PieceSteps> steps;

  auto options = engine_options("page-push-pieces-gtk");
  options.hooks.invoke_handler = make_invoke_handler([&state] { return state; });
  serve_first_state(options, state);
  options.hooks.setup = [&](platform::App& app) -> platform::Status {
    state = new_state(app, home);
    {
      auto core = lock_shell_state(*state);
      core->main_space = MainSpace::ShellPage;
      core->main_page = numbered_agents(300, -1, 0);
    }
    auto o = page_window("main", "agents", 0);
    o.inner_size = {900, 700};
    if (auto st = app.create_window(o); !st) return st;
    steps = std::make_unique<PieceSteps>(app, state);
    PieceSteps& s = *steps;
    auto held_seq = std::make_shared<double>(0);

    s.add("the page records what reaches it", [&s](auto next) { s.recording(next); });

    // One push at a time: the first goes whole (the page's first state came with its
    // document), each later one as a change the page builds on what it holds.
    for (int round = 1; round <= 4; ++round)
      s.add(fmt::format("push {} on its own", round), [&s, round, held_seq](auto next) {
        s.push_round(round, [&s, round, held_seq, next](const Json& got) {
          if (got.size() != std::size_t(round)) s.fail(fmt::format("the page got {} states", got.size()));
          s.expect_states_of_rounds(got);
          s.held([&s, round, held_seq, next](const Json& held) {
            if (!held.is_object() || !held["pieces"].is_number() || held["pieces"].get<int>() < 2)
              return s.fail("the page holds no pieces: " + held.dump()), next();
            const double seq = held["seq"].get<double>();
            // A change the page took: the next number, not a change refused and sent again.
            if (round > 1 && seq != *held_seq + 1) s.fail(fmt::format("held {} after {}", seq, *held_seq));
            *held_seq = seq;
            next();
          });
        });
      });

    s.add("many pushes in a row", [&s](auto next) {
      for (int round = 5; round < 40; ++round) s.show_round(round);
      s.push_round(40, [&s, next](const Json& got) {
        s.expect_states_of_rounds(got);
        next();
      });
    });

    // A new document holds nothing: the next push goes whole, and is drawn.
    s.add("a reload between pushes", [&s](auto next) {
      if (auto st = s.app().reload("main"); !st) return s.fail(st.error()), next();
      // The new document, not the one that was recording.
      s.poll("main", "JSON.stringify(window.__listening !== true)", [](const Json& v) { return v == Json(true); },
             [&s, next](const Json&) { s.recording([&s, next] {
        s.held([&s, next](const Json& before) {
          if (!before.is_null()) s.fail("a new document holds pieces: " + before.dump());
          s.push_round(41, [&s, next](const Json& got) {
            if (got.size() != 1) s.fail(fmt::format("the page got {} states", got.size()));
            s.push_round(42, [&s, next](const Json& got) {
              if (got.size() != 2) s.fail(fmt::format("the page got {} states", got.size()));
              next();
            });
          });
        });
      }); });
    });

    // The page holds another payload than the bridge made the change against (here: none, or
    // one of another number): it refuses the change, and the same state comes whole at once.
    auto round = std::make_shared<int>(43);
    for (const char* refusal : {"m.clear()", "m.get('shell://page-state').seq = -1"})
      s.add(fmt::format("a change refused by the page ({})", refusal), [&s, refusal, round](auto next) {
        s.run_js("main", "window.__payloads = []; true");
        s.held([&s, refusal, round, next](const Json& before) {
          s.in_isolated_world(fmt::format("(function(){{var m=window.__tessmerelDelivered;{};}})()", refusal));
          s.push_round((*round)++, [&s, before, next](const Json& got) {
            if (got.size() != 1) s.fail(fmt::format("the page got {} states", got.size()));
            s.held([&s, before, next](const Json& after) {
              // The change was refused and the whole sent under the number after it.
              if (!before.is_object() || !after.is_object() ||
                  after["seq"].get<double>() != before["seq"].get<double>() + 2)
                s.fail(fmt::format("held {} before, {} after", before.dump(), after.dump()));
              next();
            });
          });
        });
      });

    // For a look at what the page drew last (the renamed row and the error line of round 44).
    s.add("the last state on screen", [&s](auto next) {
      const std::string shot = std::string(TESSMEREL_BINARY_DIR) + "/page-push-pieces.png";
      if (std::system(("command -v import >/dev/null && import -window root '" + shot + "'").c_str()) != 0)
        std::fprintf(stderr, "no screenshot taken\n");
      s.poll("main", "JSON.stringify(document.body.innerText.indexOf('error line of round 44') >= 0)",
             [](const Json& v) { return v == Json(true); }, [next](const Json&) { next(); });
    });

    s.start();
    return platform::ok();
  };

  run_steps(std::move(options), steps, std::chrono::seconds(90));
}

}  // namespace
}  // namespace tessmerel

#endif  // TESSMEREL_PAGES_GTK_TESTS
