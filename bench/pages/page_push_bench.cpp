// Time from push_page_state to the page's finished redraw in a real WebKit window, median over
// many pushes (target: under 16 ms), and the page script's size after compression (target:
// under 40 kB). A benchmark, run by hand under a display; prints one line per measure.
//
// Each round arms the page (paint_timer_script: performance.now() now, and again once the frame
// that paints the awaited error text is over), then pushes a state whose error text carries the
// round's number. The time is read back by polling.
#include <glib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "config/context.h"
#include "platform/gtk/gtk_app.h"
#include "shell/pages/page_push.h"
#include "shell/pages/page_state.h"
#include "shell/core/state.h"
#include "../common/gtk_bench.h"

using namespace tessmerel;
using platform::Json;

namespace {

using tessmerel::bench::after;

class Bench {
 public:
  Bench(platform::App& app, StatePtr state, int rounds) : app_(app), state_(std::move(state)), rounds_(rounds) {}

  void start() { wait_loaded(0); }
  std::vector<double> samples;
  std::string problem;

 private:
  void wait_loaded(int tries) {
    evaluate("!!document.querySelector('[data-page]')", [this, tries](platform::Result<Json> r) {
      if (r && *r == Json(true)) return round();
      if (tries > 200) {
        problem = "the page did not load";
        return app_.exit(1);
      }
      after(50, [this, tries] { wait_loaded(tries + 1); });
    });
  }

  void round() {
    if (static_cast<int>(samples.size()) >= rounds_) return app_.exit(0);
    const std::string marker = fmt::format("round-{}-done", round_++);
    const std::string arm = tessmerel::bench::paint_timer_script(Json(marker).dump());
    evaluate(arm);
    show_page(*state_, ServiceStoppedView{round_ % 2 == 0, marker, "detail of " + marker});
    poll(0);
  }

  void poll(int tries) {
    evaluate("window.__pm && window.__pm.t2 !== undefined ? window.__pm.t2 - window.__pm.t0 : -1",
             [this, tries](platform::Result<Json> r) {
               double ms = r && r->is_number() ? r->get<double>() : -1;
               if (ms >= 0) {
                 samples.push_back(ms);
                 return round();
               }
               if (tries > 400) {
                 problem = "a push was not drawn";
                 return app_.exit(1);
               }
               after(2, [this, tries] { poll(tries + 1); });
             });
  }

  // Runs a script in `main`; one the window cannot run ends the bench with the reason (its
  // callback would never come).
  void evaluate(std::string_view script, platform::ScriptCallback done = {}) {
    if (auto st = app_.evaluate_script("main", script, std::move(done)); !st) {
      problem = "could not run a script in main: " + st.error();
      app_.exit(1);
    }
  }

  platform::App& app_;
  StatePtr state_;
  int rounds_;
  int round_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
  auto context = std::make_shared<config::AppContext>(config::generated_context(config::embedded_asset_table()));
  std::size_t script_bytes = 0, all_bytes = 0;
  for (const auto& [path, data] : context->assets.list_assets()) {
    all_bytes += data.size();
    if (path.ends_with(".js")) script_bytes += data.size();
  }
  std::printf("page script, Brotli-compressed: %.1f kB (target under 40 kB); all page files: %.1f kB\n",
              script_bytes / 1000.0, all_bytes / 1000.0);
  if (!tessmerel::bench::start_window_bench()) return 0;  // the size above is its figure then

  const auto home = std::filesystem::temp_directory_path() / fmt::format("tm-page-bench-{}", getpid());
  std::filesystem::create_directories(home);
  StatePtr state;
  std::unique_ptr<Bench> bench;
  auto options = tessmerel::bench::shell_page_run_options(
      context, "page_push_bench", home, state, [&](platform::App& app, const StatePtr& made) -> platform::Status {
        lock_shell_state(*made)->main_page = ServiceStoppedView{};
        platform::WindowOptions o;
        o.label = "main";
        o.url = build_shell_page_url("service-stopped");
        o.title = "page push bench";
        o.inner_size = {1100, 720};
        if (auto st = app.create_window(std::move(o)); !st) return st;
        bench = std::make_unique<Bench>(app, made, rounds);
        bench->start();
        return platform::ok();
      });
  auto code = platform::gtk::run_gtk_app(std::move(options));
  if (!tessmerel::bench::run_gave_figures(code, bench.get(), home)) return 1;
  auto s = bench->samples;
  std::sort(s.begin(), s.end());
  auto pct = [&](double p) { return s[std::min(s.size() - 1, static_cast<std::size_t>(p * s.size()))]; };
  std::printf("push to finished redraw over %zu pushes: median %.2f ms, p90 %.2f ms, max %.2f ms (target median under 16 ms)\n",
              s.size(), tessmerel::bench::median(s), pct(0.9), s.back());
  return 0;
}
