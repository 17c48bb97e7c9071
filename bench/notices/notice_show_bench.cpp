// Time from show_notice to the notice drawn at its measured height, in real WebKit windows,
// beside the floor: the same notice page in a window of the window layer opened at once at its
// final place and size (the notice's own window options, no estimate, no fit, no move). The two
// alternate in one run, each round closing its window before the next; median of the rounds
// (20 by default) for a one-line note and for a note with a body. A benchmark, run by hand under
// a display:
//   xvfb-run -a -s "-screen 0 1600x1000x24" <build>/bench/notices/notice_show_bench [rounds]
//
// show_notice is called on the main thread, as the control channel's show_notice does. The end
// is the first animation frame after the page shows the round's title in a view as tall as the
// height the page measured (the shell's notice_height once the page reported it; the floor
// opens at the height its application round measured). The page stamps that frame with
// performance.timeOrigin + performance.now(); the start is the wall clock here, both in
// milliseconds since the epoch. The page is polled for the stamp every 2 ms.
#include <glib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "config/context.h"
#include "platform/gtk/gtk_app.h"
#include "platform/services/log.h"
#include "runtime/runtime.h"
#include "shell/core/state.h"
#include "shell/notices/notice.h"
#include "shell/notices/notice_window.h"
#include "shell/pages/commands.h"
#include "shell/pages/page_push.h"
#include "shell/pages/page_state.h"
#include "../common/gtk_bench.h"

using namespace tessmerel;
using platform::Json;

namespace {

using tessmerel::bench::after;
using tessmerel::bench::median;

double epoch_ms() {
  return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The page stamps the first frame after it shows `title` in a view `height` tall; the stamp
// (epoch ms) once taken, else 0.
std::string drawn_script(const std::string& title, double height) {
  return fmt::format(
      "(function(){{if(window.__nd)return window.__nd;var t=document.querySelector('.ds-notice__title');"
      "if(!window.__na&&t&&t.textContent==={}&&window.innerHeight==={}){{window.__na=1;"
      "requestAnimationFrame(function(){{window.__nd=performance.timeOrigin+performance.now();}});}}return 0;}})()",
      Json(title).dump(), height);
}

struct Kind {
  const char* name;
  std::optional<std::string> body;
};

const Kind kKinds[] = {
    {"one-line note", std::nullopt},
    {"note with a body", "The local service restarts once no agent runs in it any more; nothing is lost meanwhile."},
};

struct Figures {
  std::vector<double> app, floor, heights, estimates;
};

class Bench {
 public:
  Bench(platform::App& app, StatePtr state, int rounds) : app_(app), state_(std::move(state)), rounds_(rounds) {}

  void start() { wait_main_loaded(0); }
  Figures figures[std::size(kKinds)];
  std::string problem;

 private:
  void fail(std::string what) {
    problem = std::move(what);
    app_.exit(1);
  }

  void wait_main_loaded(int tries) {
    auto ran = app_.evaluate_script("main", "document.readyState === 'complete' && !!document.body.firstElementChild",
                                    [this, tries](platform::Result<Json> r) {
                                      if (r && *r == Json(true)) return after(500, [this] { round(); });
                                      if (tries > 400) return fail("main's page did not load");
                                      after(50, [this, tries] { wait_main_loaded(tries + 1); });
                                    });
    if (!ran) fail(ran.error());
  }

  Notice note(const std::string& title) const {
    Notice n = new_notice(title);
    n.body = kKinds[kind_].body;
    return n;
  }

  // Rounds alternate: the application's show, then the floor at the height it measured.
  void round() {
    if (k_ == rounds_) {
      k_ = 0;
      if (++kind_ == std::size(kKinds)) return app_.exit(0);
    }
    const std::string title = fmt::format("Round {} of the {}", k_, kKinds[kind_].name);
    Notice n = note(title);
    figures[kind_].estimates.push_back(estimate_notice_height(n));
    const double t0 = epoch_ms();
    show_notice(state_, std::move(n));
    wait_drawn(title, t0, std::nullopt, [this](double ms, double height) {
      figures[kind_].app.push_back(ms);
      figures[kind_].heights.push_back(height);
      clear_notice(state_);
      when_closed([this, height] { floor_round(height); });
    });
  }

  void floor_round(double height) {
    const std::string title = fmt::format("Floor {} of the {}", k_, kKinds[kind_].name);
    {
      auto core = lock_shell_state(*state_);
      core->current_notice = note(title);
      core->notice_height = height;  // the page's report of its height changes nothing then
      core->notice_shown = true;
    }
    const double t0 = epoch_ms();
    auto frame = logical_window_frame(app_, "main");
    if (!frame) return fail(frame.error());
    auto built =
        app_.create_window(notice_window_options(state_, height, notice_corner(*frame, height)));
    if (!built) return fail(built.error());
    wait_drawn(title, t0, height, [this](double ms, double) {
      figures[kind_].floor.push_back(ms);
      {
        auto core = lock_shell_state(*state_);
        core->current_notice.reset();
        core->notice_height.reset();
        core->notice_shown = false;
      }
      (void)app_.close("notice");
      when_closed([this] {
        ++k_;
        round();
      });
    });
  }

  // Polls the notice window until its page stamped the frame drawn at the height (the
  // shell's measured height when none is given).
  void wait_drawn(const std::string& title, double t0, std::optional<double> height,
                  std::function<void(double, double)> done, int tries = 0) {
    if (tries > 5000) return fail(fmt::format("\"{}\" was not drawn at its height", title));
    std::optional<double> h = height;
    if (!h) h = lock_shell_state(*state_)->notice_height;
    if (!h || !app_.has_window("notice"))
      return after(2, [=, this] { wait_drawn(title, t0, height, done, tries + 1); });
    auto ran = app_.evaluate_script("notice", drawn_script(title, *h), [=, this](platform::Result<Json> r) {
      const double at = r && r->is_number() ? r->get<double>() : 0;
      if (at > 0) return done(at - t0, *h);
      after(2, [=, this] { wait_drawn(title, t0, height, done, tries + 1); });
    });
    if (!ran) fail(ran.error());
  }

  // Runs `then` a while after the notice window has gone.
  void when_closed(std::function<void()> then, int tries = 0) {
    if (!app_.has_window("notice")) return after(150, then);
    if (tries > 1000) return fail("the notice window did not close");
    after(5, [=, this] { when_closed(then, tries + 1); });
  }

  platform::App& app_;
  StatePtr state_;
  int rounds_;
  int k_ = 0;
  std::size_t kind_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
  if (!tessmerel::bench::start_window_bench()) return 2;
  const auto home = std::filesystem::temp_directory_path() / fmt::format("tm-notice-bench-{}", getpid());
  std::filesystem::create_directories(home);
  // The application's log set-up (its notice lines are part of the path), without the echo.
  log::LogConfig logs = log::default_config(home / "logs");
  logs.to_stdout = false;
  logs.file.writer = TESSMEREL_LOG_WRITER;
  log::init(logs);

  auto context = std::make_shared<config::AppContext>(config::generated_context(config::embedded_asset_table()));
  StatePtr state;
  std::unique_ptr<Bench> bench;
  platform::gtk::GtkRunOptions options;
  options.context = context;
  options.args = {"notice_show_bench"};
  options.register_services = [](platform::App&) { return platform::ok(); };
  options.hooks.invoke_handler = make_invoke_handler([&state] { return state; });
  options.hooks.on_window_event = [&state](platform::App&, std::string_view label, const platform::WindowEvent& e) {
    if (state && label == "notice" && e.kind == platform::WindowEventKind::Destroyed)
      state->services.notice_window_closed(state);
  };
  options.hooks.setup = [&](platform::App& app) -> platform::Status {
    ShellStateInit init;
    init.settings_path = home / "settings.json";
    init.services = testing::inert_services();
    install_notice_services(init.services);
    state = std::make_shared<ShellState>(app, std::move(init));
    {
      auto core = lock_shell_state(*state);
      core->phase = ShellPhase::Ready;
      core->main_space = MainSpace::ShellPage;
      core->main_page = ServiceStoppedView{};
    }
    platform::WindowOptions o;
    o.label = "main";
    o.url = build_shell_page_url("service-stopped");
    o.title = "Tessmerel";
    o.inner_size = {1100, 720};
    o.position = platform::LogicalPosition{40, 30};
    if (auto st = app.create_window(std::move(o)); !st) return st;
    bench = std::make_unique<Bench>(app, state, rounds);
    bench->start();
    return platform::ok();
  };
  auto code = platform::gtk::run_gtk_app(std::move(options));
  runtime::shutdown_global();
  if (!tessmerel::bench::run_gave_figures(code, bench.get(), home)) return 1;
  std::printf("%-18s %7s %9s %11s %11s %7s\n", "notice", "rounds", "height", "shown ms", "floor ms", "ratio");
  for (std::size_t i = 0; i < std::size(kKinds); ++i) {
    const Figures& f = bench->figures[i];
    const double app = median(f.app), floor = median(f.floor);
    std::printf("%-18s %7zu %4.0f (%3.0f) %11.1f %11.1f %7.2f\n", kKinds[i].name, f.app.size(), median(f.heights),
                median(f.estimates), app, floor, app / floor);
  }
  std::printf("height: measured (estimated); target: shown ≤ 1.2 × floor\n");
  return 0;
}
