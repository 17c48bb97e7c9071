// The agents page at 10, 100, 1,000 and 3,000 agents in a real WebKit window: time from a push
// to the redraw on screen, against a floor measured in the same run (the same page's final
// markup set into a second window as static markup and painted), and a burst of 100 pushes
// from a worker against one push. A benchmark, run by hand under a display:
//   xvfb-run -a <build>/bench/pages/page_size_bench [rounds]
//
// Times are taken in the page (paint_timer_script: from the arming to the end of the rendering
// update that paints the awaited text, whether the text came between frames, as the floor's
// markup does, or inside a frame's callbacks, where the page draws a pushed state). The main
// thread's share of a push is its CPU time from the push to the
// read-back of that time (polled every 8 ms); the page counts the deliveries it receives.
#include <glib.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "config/context.h"
#include "platform/bridge.h"
#include "platform/gtk/gtk_app.h"
#include "shell/core/state.h"
#include "shell/pages/page_push.h"
#include "shell/pages/page_state.h"
#include "../common/gtk_bench.h"
#include "many_agents.h"

using namespace tessmerel;
using platform::Json;

namespace {

using tessmerel::bench::after;
using tessmerel::bench::median;

double thread_cpu_ms() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

AgentsView agents_view(std::size_t count, const std::string& marker, int salt) {
  // One row changes from push to push.
  AgentsView view = bench::many_agents(
      count, [](std::size_t k) { return fmt::format("Workspace {}", k); },
      [salt](std::size_t i) { return (i == 0 && salt % 2) ? AgentRowState::Stopping : AgentRowState::Running; });
  view.error = marker;
  return view;
}

// Arms the page: t0 now, t2 once the frame that shows `marker` is painted; counts the
// bridge's deliveries meanwhile.
std::string arm_script(const std::string& marker) {
  return tessmerel::bench::paint_timer_script(
      Json(marker).dump(),
      fmt::format("pm.n=0;if(!window.__pmCount){{window.__pmCount=1;"
                  "window.addEventListener('{}',function(){{window.__pm&&window.__pm.n++;}});}}",
                  platform::kBridgeEventName));
}

constexpr const char* kReadBack =
    "JSON.stringify(window.__pm && window.__pm.t2 !== undefined ? [window.__pm.t2 - window.__pm.t0, window.__pm.n] : null)";

struct SizeFigures {
  std::size_t agents = 0;
  double first = -1;            // the first push of this size (every row new)
  std::vector<double> pushes;   // pushes that change one row and the error line
  std::vector<double> floors;   // static markup of the same page
  std::vector<double> push_cpu; // main thread CPU per push
  std::vector<double> bursts;       // the last of a burst's pushes painted
  std::vector<double> burst_cpu;    // main thread CPU per burst
  std::vector<double> deliveries;   // deliveries the page received per burst
};

class Bench {
 public:
  Bench(platform::App& app, StatePtr state, int rounds) : app_(app), state_(std::move(state)), rounds_(rounds) {}

  void start() { wait_loaded("main", [this] { wait_loaded("floor", [this] { next_size(); }); }); }
  std::vector<SizeFigures> figures;
  std::string problem;

 private:
  void wait_loaded(const std::string& label, std::function<void()> then, int tries = 0) {
    auto ran = app_.evaluate_script(label, "document.readyState === 'complete' && !!document.body.firstElementChild",
                                    [=, this](platform::Result<Json> r) {
                                      if (r && *r == Json(true)) return after(300, then);
                                      if (tries > 400) return fail("a page did not load");
                                      after(50, [=, this] { wait_loaded(label, then, tries + 1); });
                                    });
    if (!ran) fail(ran.error());
  }

  void fail(std::string what) {
    problem = std::move(what);
    app_.exit(1);
  }

  // Arms the page, runs `push`, and hands the time to the redraw (and deliveries, main CPU).
  void measure(const std::string& label, const std::string& marker, std::function<void()> push,
               std::function<void(double, int, double)> done) {
    auto armed = app_.evaluate_script(label, arm_script(marker), [=, this](platform::Result<Json>) {
      const double cpu0 = thread_cpu_ms();
      push();
      read_back(label, cpu0, done, 0);
    });
    if (!armed) fail(armed.error());
  }

  void read_back(const std::string& label, double cpu0, std::function<void(double, int, double)> done, int tries) {
    auto ran = app_.evaluate_script(label, kReadBack, [=, this](platform::Result<Json> r) {
      Json v = r && r->is_string() ? Json::parse(r->get<std::string>(), nullptr, false) : Json();
      if (v.is_array()) return done(v[0].get<double>(), v[1].get<int>(), thread_cpu_ms() - cpu0);
      if (tries > 1000) return fail("a push was not drawn");
      after(8, [=, this] { read_back(label, cpu0, done, tries + 1); });
    });
    if (!ran) fail(ran.error());
  }

  void next_size() {
    static constexpr std::size_t kSizes[] = {10, 100, 1000, 3000};
    if (figures.size() == std::size(kSizes)) return app_.exit(0);
    figures.emplace_back();
    figures.back().agents = kSizes[figures.size() - 1];
    const std::size_t n = figures.back().agents;
    const std::string marker = fmt::format("size {} first", n);
    // Views are built before the measure starts; it times the push alone.
    auto view = std::make_shared<AgentsView>(agents_view(n, marker, 0));
    measure("main", marker, [this, view] { show_page(*state_, std::move(*view)); },
            [this](double ms, int, double) {
              figures.back().first = ms;
              push_round(0);
            });
  }

  void push_round(int k) {
    if (k == rounds_) return floor_round(0);
    const std::size_t n = figures.back().agents;
    const std::string marker = fmt::format("size {} push {}", n, k);
    auto view = std::make_shared<AgentsView>(agents_view(n, marker, k + 1));
    measure("main", marker, [this, view] { show_page(*state_, std::move(*view)); },
            [this, k](double ms, int, double cpu) {
              figures.back().pushes.push_back(ms);
              figures.back().push_cpu.push_back(cpu);
              push_round(k + 1);
            });
  }

  // The floor: the main window's markup now, set into the floor window's body as it is.
  void floor_round(int k) {
    if (k == rounds_) return burst(0);
    const std::string marker = fmt::format("floor {} {}", figures.back().agents, k);
    // Copy the drawn page, with this round's marker in place of the error text.
    const std::string copy = fmt::format(
        "(function(){{var h=document.body.innerHTML;var m=document.querySelector('.ds-error, [role=alert]');"
        "if(m)h=h.split(m.textContent).join({});return JSON.stringify(h);}})()",
        Json(marker).dump());
    auto ran = app_.evaluate_script("main", copy, [=, this](platform::Result<Json> r) {
      if (!r || !r->is_string()) return fail("could not read the page's markup");
      const std::string html = r->get<std::string>();
      // Empty the floor window first, so the measure covers parsing, layout and paint.
      auto cleared = app_.evaluate_script(
          "floor", fmt::format("window.__html={};document.body.innerHTML='';void document.body.offsetHeight;true", html),
          [=, this](platform::Result<Json>) {
            measure("floor", marker,
                    [this] { (void)app_.evaluate_script("floor", "document.body.innerHTML=window.__html;"); },
                    [this, k](double ms, int, double) {
                      figures.back().floors.push_back(ms);
                      floor_round(k + 1);
                    });
          });
      if (!cleared) fail(cleared.error());
    });
    if (!ran) fail(ran.error());
  }

  // 100 pushes from a worker thread, back to back; the page must end on the last. The worker
  // builds its views beforehand (so that it only pushes, and their memory is its own, as a
  // task's would be: views built here and freed there filled the main thread's heap with
  // small free blocks that its next allocation then sorted, which the burst was charged for),
  // and starts pushing when the measure is armed.
  void burst(int k) {
    if (k == rounds_) return next_size();
    const std::size_t n = figures.back().agents;
    auto go = std::make_shared<std::promise<void>>();
    std::promise<void> built;
    auto ready = built.get_future();
    std::thread([s = state_, n, k, started = go->get_future(), built = std::move(built)]() mutable {
      std::vector<AgentsView> views;
      for (int i = 0; i < 100; ++i)
        views.push_back(agents_view(n, fmt::format("size {} burst {} push {}", n, k, i), i));
      built.set_value();
      started.wait();
      for (auto& v : views) show_page(*s, std::move(v));
    }).detach();
    ready.wait();
    measure("main", fmt::format("size {} burst {} push {}", n, k, 99), [go] { go->set_value(); },
            [this, k](double ms, int deliveries, double cpu) {
              figures.back().bursts.push_back(ms);
              figures.back().deliveries.push_back(deliveries);
              figures.back().burst_cpu.push_back(cpu);
              burst(k + 1);
            });
  }

  platform::App& app_;
  StatePtr state_;
  int rounds_;
};

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
  if (!tessmerel::bench::start_window_bench()) return 2;
  auto context = std::make_shared<config::AppContext>(config::generated_context(config::embedded_asset_table()));
  const auto home = std::filesystem::temp_directory_path() / fmt::format("tm-page-size-bench-{}", getpid());
  std::filesystem::create_directories(home);
  StatePtr state;
  std::unique_ptr<Bench> bench;
  auto options = tessmerel::bench::shell_page_run_options(
      context, "page_size_bench", home, state, [&](platform::App& app, const StatePtr& made) -> platform::Status {
        {
          auto core = lock_shell_state(*made);
          core->main_space = MainSpace::ShellPage;
          core->main_page = agents_view(0, "loaded", 0);
        }
        for (const char* label : {"main", "floor"}) {
          platform::WindowOptions o;
          o.label = label;
          o.url = build_shell_page_url("agents");
          o.title = label;
          o.inner_size = {520, 720};
          if (auto st = app.create_window(std::move(o)); !st) return st;
        }
        bench = std::make_unique<Bench>(app, made, rounds);
        bench->start();
        return platform::ok();
      });
  auto code = platform::gtk::run_gtk_app(std::move(options));
  if (!tessmerel::bench::run_gave_figures(code, bench.get(), home)) return 1;
  std::printf("%7s %9s %9s %9s %7s %10s %9s %11s %10s %11s\n", "agents", "floor ms", "first ms", "push ms",
              "×floor", "push cpu", "burst ms", "burst÷push", "burst cpu", "deliveries");
  for (const auto& f : bench->figures) {
    const double floor = median(f.floors), push = median(f.pushes), cpu = median(f.push_cpu);
    const double burst = median(f.bursts);
    std::printf("%7zu %9.1f %9.1f %9.1f %7.2f %10.1f %9.1f %11.2f %10.1f %11.0f\n", f.agents, floor, f.first, push,
                push / floor, cpu, burst, burst / push, median(f.burst_cpu), median(f.deliveries));
  }
  return 0;
}
