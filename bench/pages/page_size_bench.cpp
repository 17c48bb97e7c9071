// The agents page at 10, 100, 1,000 and 3,000 agents in a real WebKit window: time from a push
// to its paint on screen, against two floors measured in turns with it in the same window on
// the same page: one text node of the page changed by a script sent into it, and the same
// change made by a script of the page itself; and a burst of 100 pushes from a worker. A
// benchmark, run by hand under a display:
//   xvfb-run -a <build>/bench/pages/page_size_bench [rounds]
//
// Every time is read outside the engine, from the X server (screen_watch.h): from the change
// (the push, the script's sending, the page's own change) to the damage after which the page's
// error line first showed what it shows once everything has settled. Each change writes a new
// text into that line: a push writes it with the page state (and changes one row), the floors
// write it into the line's text node. The main thread's share of a push is its CPU time from
// the push to that paint; the page counts the deliveries it receives.
#include <glib.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <limits>
#include <memory>
#include <optional>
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
// Last: Xlib's macros (Bool, Status, None, …) would stand for the names above.
#include <gdk/gdkx.h>
#include "../common/screen_watch.h"

using namespace tessmerel;
using platform::Json;

namespace {

using tessmerel::bench::after;
using tessmerel::bench::median;
using tessmerel::bench::monotonic_ns;
using tessmerel::bench::ScreenRect;
using tessmerel::bench::ScreenWatch;

AgentsView agents_view(std::size_t count, const std::string& marker, int salt) {
  // One row changes from push to push.
  AgentsView view = bench::many_agents(
      count, [](std::size_t k) { return fmt::format("Workspace {}", k); },
      [salt](std::size_t i) { return (i == 0 && salt % 2) ? AgentRowState::Stopping : AgentRowState::Running; });
  view.error = marker;
  return view;
}

// The page's clock (performance.now(), whole milliseconds in this engine) on CLOCK_MONOTONIC,
// the clock of the screen watch. A reading spins until the page's clock turns to a new
// millisecond and answers it: that turn came between the reading's sending and its answer,
// which bounds where the page's clock starts; many readings narrow the bounds.
class PageClock {
 public:
  static constexpr const char* kTurnScript =
      "(function(){var t=performance.now(),b;while((b=performance.now())===t);return b;})()";
  void note(std::int64_t sent_ns, std::int64_t answered_ns, double turned_ms) {
    const auto turned = std::int64_t(turned_ms * 1e6);
    low_ = std::max(low_, sent_ns - turned);
    high_ = std::min(high_, answered_ns - turned);
  }
  bool consistent() const { return low_ <= high_; }
  std::int64_t at(double page_ms) const { return (low_ + high_) / 2 + std::int64_t(page_ms * 1e6); }
  double uncertainty_ms() const { return double(high_ - low_) / 2e6; }

 private:
  std::int64_t low_ = std::numeric_limits<std::int64_t>::min();
  std::int64_t high_ = std::numeric_limits<std::int64_t>::max();
};

// Sets the text of the error line's text node.
std::string set_error_text(const std::string& marker) {
  return fmt::format("document.querySelector('.ds-error').firstChild.data={};", Json(marker).dump());
}

// The page changes the error line itself, from a timer of its own, as its clock turns to a new
// millisecond, and notes that millisecond.
std::string page_change_script(const std::string& marker) {
  return fmt::format(
      "setTimeout(function(){{var t=performance.now(),b;while((b=performance.now())===t);{}window.__changedAt=b;}},20);"
      "true",
      set_error_text(marker));
}

struct SizeFigures {
  std::size_t agents = 0;
  double first = -1;             // the first push of this size (every row new)
  std::vector<double> pushes;    // pushes that change one row and the error line
  std::vector<double> push_cpu;  // main thread CPU per push
  std::vector<double> texts;     // the error line's text node set by a script sent into the page
  std::vector<double> page_texts;  // the same, set by a script of the page itself
  std::vector<double> bursts;      // the last of a burst's pushes painted
  std::vector<double> burst_cpu;   // main thread CPU per burst
  std::vector<double> deliveries;  // deliveries the page received per burst
};

// A measure's result: ms from its start to the paint, the main thread's CPU meanwhile.
using Done = std::function<void(double ms, double cpu_ms)>;

class Bench {
 public:
  Bench(platform::App& app, StatePtr state, int rounds, std::vector<std::size_t> sizes)
      : app_(app), state_(std::move(state)), rounds_(rounds), sizes_(std::move(sizes)) {}

  void start() { wait_loaded([this] { open_watch(); }); }
  std::vector<SizeFigures> figures;
  std::string problem;
  double clock_uncertainty_ms = -1;

 private:
  void wait_loaded(std::function<void()> then, int tries = 0) {
    auto ran = app_.evaluate_script("main", "document.readyState === 'complete' && !!document.querySelector('.ds-error')",
                                    [=, this](platform::Result<Json> r) {
                                      if (r && *r == Json(true)) return after(300, then);
                                      if (tries > 400) return fail("the page did not load");
                                      after(50, [=, this] { wait_loaded(then, tries + 1); });
                                    });
    if (!ran) fail(ran.error());
  }

  void fail(std::string what) {
    if (problem.empty()) problem = std::move(what);
    app_.exit(1);
  }

  static GtkWidget* find_view(GtkWidget* widget) {
    if (WEBKIT_IS_WEB_VIEW(widget)) return widget;
    if (!GTK_IS_CONTAINER(widget)) return nullptr;
    GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
    GtkWidget* found = nullptr;
    for (GList* c = children; c && !found; c = c->next) found = find_view(GTK_WIDGET(c->data));
    g_list_free(children);
    return found;
  }

  // The screen watch on main's X window, and where its view lies in it; then the deliveries'
  // counter and the page's clock.
  void open_watch() {
    GList* tops = gtk_window_list_toplevels();
    for (GList* t = tops; t && !window_; t = t->next) {
      const char* title = gtk_window_get_title(GTK_WINDOW(t->data));
      if (title && std::string(title) == "main") window_ = GTK_WIDGET(t->data);
    }
    g_list_free(tops);
    GtkWidget* view = window_ ? find_view(window_) : nullptr;
    if (!view || !gtk_widget_get_window(window_)) return fail("no window to watch");
    gtk_widget_translate_coordinates(view, window_, 0, 0, &view_x_, &view_y_);
    std::string why;
    watch_ = ScreenWatch::open(gdk_x11_window_get_xid(gtk_widget_get_window(window_)), why);
    if (!watch_) return fail(why);
    auto ran = app_.evaluate_script(
        "main",
        fmt::format("window.__deliveries=0;window.addEventListener('{}',function(){{window.__deliveries++;}});true",
                    platform::kBridgeEventName),
        [this](platform::Result<Json>) { read_clock(0); });
    if (!ran) fail(ran.error());
  }

  void read_clock(int k) {
    if (k == 60) {
      if (!clock_.consistent()) return fail("the page's clock does not turn whole milliseconds");
      clock_uncertainty_ms = clock_.uncertainty_ms();
      return next_size();
    }
    const std::int64_t sent = monotonic_ns();
    auto ran = app_.evaluate_script("main", PageClock::kTurnScript, [=, this](platform::Result<Json> r) {
      const std::int64_t answered = monotonic_ns();
      if (!r || !r->is_number()) return fail("could not read the page's clock");
      clock_.note(sent, answered, r->get<double>());
      after(5, [=, this] { read_clock(k + 1); });
    });
    if (!ran) fail(ran.error());
  }

  // The error line's place in the window (it moves with the size of the list).
  void locate_error(std::function<void()> then) {
    auto ran = app_.evaluate_script(
        "main",
        "(function(){var r=document.querySelector('.ds-error').getBoundingClientRect();"
        "return [r.left,r.top,r.width,r.height,window.innerHeight];})()",
        [=, this](platform::Result<Json> r) {
          if (!r || !r->is_array() || r->size() != 5) return fail("the page has no error line");
          const auto& v = *r;
          rect_ = ScreenRect{view_x_ + int(v[0].get<double>()), view_y_ + int(v[1].get<double>()),
                             int(v[2].get<double>()), int(v[3].get<double>())};
          if (rect_.width <= 0 || rect_.height <= 0 || v[1].get<double>() + v[3].get<double>() > v[4].get<double>())
            return fail("the error line is not in sight");
          then();
        });
    if (!ran) fail(ran.error());
  }

  // Runs `change` (which returns when the change started, CLOCK_MONOTONIC, or none when only the
  // page can say: `started` then asks it) and hands on the time from that start to the paint of
  // the error line's final image, once `marker` is in the page and the line has been still for
  // 150 ms.
  void measure(const std::string& marker, std::function<void()> change, Done done,
               std::function<void(std::function<void(std::optional<std::int64_t>)>)> started = {}, int waited = 0) {
    // From rest: the window has not changed on screen for 300 ms (a list that changed its length
    // shows its scroll bar, which then fades out over several seconds, a frame at a time).
    if (monotonic_ns() - watch_->last_damage_ns() < 300'000'000 && waited < 1000)
      return after(20, [=, this] { measure(marker, change, done, started, waited + 1); });
    if (!watch_->watch(rect_)) return fail("cannot read the window");
    const double cpu0 = tessmerel::bench::cpu_ms(CLOCK_THREAD_CPUTIME_ID);
    const std::int64_t t0 = monotonic_ns();
    change();
    settle(marker, cpu0, t0, std::move(done), std::move(started), 0);
  }

  void settle(const std::string& marker, double cpu0, std::int64_t t0, Done done,
              std::function<void(std::function<void(std::optional<std::int64_t>)>)> started, int tries) {
    if (tries > 2000) return fail(fmt::format("`{}` was never painted", marker));
    const auto last = watch_->last_change_ns();
    if (!last || monotonic_ns() - *last < 150'000'000)
      return after(10, [=, this] { settle(marker, cpu0, t0, done, started, tries + 1); });
    const std::string check = fmt::format("document.querySelector('.ds-error').textContent==={}", Json(marker).dump());
    auto ran = app_.evaluate_script("main", check, [=, this](platform::Result<Json> r) {
      if (!r || *r != Json(true)) return after(10, [=, this] { settle(marker, cpu0, t0, done, started, tries + 1); });
      const auto final = watch_->current();
      if (!final) return fail("cannot read the window");
      auto finish = [=, this](std::optional<std::int64_t> began) {
        if (!began) return fail("the page did not say when it changed");
        const auto paint = watch_->first_to(*final, *began);
        if (!paint) return fail(fmt::format("`{}` is in the page but its paint was not seen", marker));
        done(double(paint->at_ns - *began) / 1e6, paint->main_cpu_ms - cpu0);
      };
      if (started) started(finish);
      else finish(t0);
    });
    if (!ran) fail(ran.error());
  }

  void next_size() {
    if (figures.size() == sizes_.size()) return app_.exit(0);
    figures.emplace_back();
    figures.back().agents = sizes_[figures.size() - 1];
    const std::size_t n = figures.back().agents;
    const std::string marker = fmt::format("size {} first", n);
    // Views are built before the measure starts; it times the push alone. The error line is
    // looked for in the page as the size left it.
    auto view = std::make_shared<AgentsView>(agents_view(n, marker, 0));
    push_unmeasured(agents_view(n, fmt::format("size {} before", n), 0), [=, this] {
      locate_error([=, this] {
        measure(marker, [this, view] { show_page(*state_, std::move(*view)); },
                [this](double ms, double) {
                  figures.back().first = ms;
                  round(0);
                });
      });
    });
  }

  // A push of this size's list before its first measure, so that the error line has its place.
  void push_unmeasured(AgentsView view, std::function<void()> then) {
    const std::string marker = *view.error;
    show_page(*state_, std::move(view));
    wait_text(marker, std::move(then), 0);
  }

  void wait_text(const std::string& marker, std::function<void()> then, int tries) {
    const std::string check = fmt::format("document.querySelector('.ds-error').textContent==={}", Json(marker).dump());
    auto ran = app_.evaluate_script("main", check, [=, this](platform::Result<Json> r) {
      if (r && *r == Json(true)) return after(300, then);
      if (tries > 1000) return fail("a push was not drawn");
      after(20, [=, this] { wait_text(marker, then, tries + 1); });
    });
    if (!ran) fail(ran.error());
  }

  // One round: a push, the text node set from outside, the same change by the page itself, in
  // an order that turns from round to round, then a burst.
  void round(int k) {
    if (k == rounds_) return next_size();
    std::vector<std::function<void(std::function<void()>)>> steps = {
        [=, this](std::function<void()> next) { push(k, next); },
        [=, this](std::function<void()> next) { text(k, next); },
        [=, this](std::function<void()> next) { page_text(k, next); },
    };
    std::rotate(steps.begin(), steps.begin() + k % 3, steps.end());
    steps.push_back([=, this](std::function<void()> next) { burst(k, next); });
    run_steps(std::make_shared<decltype(steps)>(std::move(steps)), 0, [=, this] { round(k + 1); });
  }

  using Steps = std::vector<std::function<void(std::function<void()>)>>;
  void run_steps(std::shared_ptr<Steps> steps, std::size_t i, std::function<void()> then) {
    if (i == steps->size()) return then();
    (*steps)[i]([=, this] { run_steps(steps, i + 1, then); });
  }

  void push(int k, std::function<void()> next) {
    const std::size_t n = figures.back().agents;
    const std::string marker = fmt::format("size {} push {}", n, k);
    auto view = std::make_shared<AgentsView>(agents_view(n, marker, k + 1));
    measure(marker, [this, view] { show_page(*state_, std::move(*view)); },
            [this, next](double ms, double cpu) {
              figures.back().pushes.push_back(ms);
              figures.back().push_cpu.push_back(cpu);
              next();
            });
  }

  // The floor: the error line's text node set by a script sent into the page (as a push's
  // delivery is, but without the page's handling of a state).
  void text(int k, std::function<void()> next) {
    const std::string marker = fmt::format("size {} text {}", figures.back().agents, k);
    measure(marker, [this, marker] { (void)app_.evaluate_script("main", set_error_text(marker) + "true"); },
            [this, next](double ms, double) {
              figures.back().texts.push_back(ms);
              next();
            });
  }

  // The second floor: the same change made by a script of the page (a timer of its own), timed
  // from the page's clock.
  void page_text(int k, std::function<void()> next) {
    const std::string marker = fmt::format("size {} page text {}", figures.back().agents, k);
    measure(
        marker, [this, marker] { (void)app_.evaluate_script("main", page_change_script(marker)); },
        [this, next](double ms, double) {
          figures.back().page_texts.push_back(ms);
          next();
        },
        [this](std::function<void(std::optional<std::int64_t>)> told) {
          auto ran = app_.evaluate_script("main", "window.__changedAt", [=, this](platform::Result<Json> r) {
            if (!r || !r->is_number()) return told(std::nullopt);
            told(clock_.at(r->get<double>()));
          });
          if (!ran) told(std::nullopt);
        });
  }

  // 100 pushes from a worker thread, back to back; the page must end on the last. The worker
  // builds its views beforehand (so that it only pushes, and their memory is its own, as a
  // task's would be: views built here and freed there filled the main thread's heap with
  // small free blocks that its next allocation then sorted, which the burst was charged for),
  // and starts pushing when the measure starts.
  void burst(int k, std::function<void()> next) {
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
    auto counted = app_.evaluate_script("main", "window.__deliveries", [=, this](platform::Result<Json> before) {
      const int from = before && before->is_number() ? before->get<int>() : 0;
      measure(fmt::format("size {} burst {} push {}", n, k, 99), [go] { go->set_value(); },
              [=, this](double ms, double cpu) {
                figures.back().bursts.push_back(ms);
                figures.back().burst_cpu.push_back(cpu);
                auto read = app_.evaluate_script("main", "window.__deliveries", [=, this](platform::Result<Json> after) {
                  const int to = after && after->is_number() ? after->get<int>() : from;
                  figures.back().deliveries.push_back(to - from);
                  next();
                });
                if (!read) fail(read.error());
              });
    });
    if (!counted) fail(counted.error());
  }

  platform::App& app_;
  StatePtr state_;
  int rounds_;
  std::vector<std::size_t> sizes_;
  GtkWidget* window_ = nullptr;
  int view_x_ = 0, view_y_ = 0;
  std::unique_ptr<ScreenWatch> watch_;
  ScreenRect rect_;
  PageClock clock_;
};

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
  std::vector<std::size_t> sizes;
  for (int i = 2; i < argc; ++i) sizes.push_back(std::size_t(std::max(1, std::atoi(argv[i]))));
  if (sizes.empty()) sizes = {10, 100, 1000, 3000};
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
        platform::WindowOptions o;
        o.label = "main";
        o.url = build_shell_page_url("agents");
        o.title = "main";
        o.inner_size = {520, 720};
        if (auto st = app.create_window(std::move(o)); !st) return st;
        bench = std::make_unique<Bench>(app, made, rounds, sizes);
        bench->start();
        return platform::ok();
      });
  auto code = platform::gtk::run_gtk_app(std::move(options));
  if (!tessmerel::bench::run_gave_figures(code, bench.get(), home)) return 1;
  std::printf("page clock on the monotonic clock to ±%.2f ms\n", bench->clock_uncertainty_ms);
  std::printf("%7s %8s %9s %9s %8s %7s %7s %9s %9s %11s %10s %11s\n", "agents", "text ms", "page ms", "push ms",
              "first ms", "÷text", "÷page", "push cpu", "burst ms", "burst÷push", "burst cpu", "deliveries");
  for (const auto& f : bench->figures) {
    const double text = median(f.texts), page = median(f.page_texts), push = median(f.pushes);
    const double burst = median(f.bursts);
    std::printf("%7zu %8.1f %9.1f %9.1f %8.1f %7.2f %7.2f %9.1f %9.1f %11.2f %10.1f %11.0f\n", f.agents, text, page,
                push, f.first, push / text, push / page, median(f.push_cpu), burst, burst / push, median(f.burst_cpu),
                median(f.deliveries));
  }
  return 0;
}
