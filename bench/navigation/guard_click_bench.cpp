// X button event to commit of a click on an allowed link in `main`, with the link guard's script
// in the page and without it, in one run, median of each. A benchmark, run by hand under a
// display with xdotool (see README.md).
//
// `main` (the GTK backend, the shell's navigation policy and page-load hooks) shows a page of a
// loopback origin known as This machine's workbench. Each round clicks one of two links with the
// pointer (xdotool): one to another page of the same origin (the guard lets the engine have it)
// and one to the hosted workspace, another origin `main` may show while signed in (the guard
// passes it, as the policy's passes for this state say). It times from the button
// press as GTK hands it to the web view to the engine's commit of the new page; `main` then goes
// back. Before each return the guard's script is put in or taken out of the page's content, so
// the rounds alternate: with, without, without, with, …
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "config/context.h"
#include "platform/gtk/gtk_app.h"
#include "platform/gtk/gtk_internal.h"
#include "platform/link_guard.h"
#include "runtime/runtime.h"
#include "shell/core/state.h"
#include "shell/core/url.h"
#include "shell/navigation/hooks.h"
#include "shell/navigation/policy.h"
#include "../common/click_rounds.h"
#include "../common/gtk_bench.h"
#include "../common/pair_stats.h"
#include "../common/static_server.h"

using namespace tessmerel;

namespace {

using tessmerel::bench::after;
using tessmerel::bench::ClickRounds;
using tessmerel::bench::median;
using tessmerel::bench::PairSummary;
using tessmerel::bench::summarize_pairs;

using tessmerel::bench::free_port;
using tessmerel::bench::StaticServer;

enum class Target { SameOrigin, Hosted };

// What the "guarded" pages carry (GUARD_BENCH_SCRIPT), to tell apart where the guard's cost lies:
//   full     the guard's script (the default)
//   none     nothing: the "guarded" pages are bare too, so the run's ratios show the benchmark's
//            own spread (the bare click against itself)
//   noop     a script that does nothing, in the guard's world
//   start    the guard's script without its listeners (what every page start runs)
//   inert    the guard's script whose listeners return at once
//   profile  the guard's script, timing its start and its listeners with performance.now() into
//            the origin's sessionStorage; the sums are printed at the end
//   file:P   the text of file P, with this run's passes where it says @PASSES@ (what `print`
//            shows is a start)
//   print    prints the guard's script with this run's passes, and runs nothing
std::string variant() {
  const char* v = std::getenv("GUARD_BENCH_SCRIPT");
  return v && *v ? v : "full";
}

void replace_once(std::string& s, std::string_view what, std::string_view with) {
  const auto at = s.find(what);
  if (at == std::string::npos) {
    std::fprintf(stderr, "the guard's script has no `%.*s`\n", int(what.size()), what.data());
    std::exit(2);
  }
  s.replace(at, what.size(), with);
}

// Adds `ms` to the sum `key` (and one to its count) in sessionStorage.
constexpr std::string_view kProfileAdd =
    "function __add(key, ms) { var p = JSON.parse(sessionStorage.getItem('guardProfile') || '{}');"
    " var e = p[key] || [0, 0]; e[0] += ms; e[1] += 1; p[key] = e;"
    " sessionStorage.setItem('guardProfile', JSON.stringify(p)); }\n";

std::string timed(std::string_view name) {
  return fmt::format(
      "function {0}(e) {{ var __s = performance.now(); try {{ return {0}__(e); }}"
      " finally {{ if (e.isTrusted && e.type === 'click') __add('{0}', performance.now() - __s); }} }}\n"
      "  function {0}__(e) {{",
      name);
}

std::string variant_script(std::string script, const std::vector<platform::GuardPass>& passes) {
  const std::string v = variant();
  const std::string listeners = "['click', 'auxclick', 'submit', 'keydown'].forEach(";
  if (v == "full") return script;
  if (v == "none") return {};
  if (v == "noop") return "(function () { 'use strict'; })();";
  if (v == "start") {
    replace_once(script, listeners, "[].forEach(");
    return script;
  }
  if (v == "inert") {
    replace_once(script, "function first(e) {", "function first(e) { return;");
    return script;
  }
  if (v == "profile") {
    replace_once(script, "function first(e) {", timed("first"));
    replace_once(script, "function late(e) {", timed("late"));
    return std::string(kProfileAdd) + "var __t0 = performance.now();\n" + script +
           "\n__add('start', performance.now() - __t0);\n";
  }
  if (v.starts_with("file:")) {
    std::ifstream in(v.substr(5));
    std::stringstream text;
    text << in.rdbuf();
    if (!in) {
      std::fprintf(stderr, "GUARD_BENCH_SCRIPT: cannot read %s\n", v.c_str() + 5);
      std::exit(2);
    }
    // The run's passes (its servers' ports change from run to run) where the text says @PASSES@.
    platform::Json map = platform::Json::object();
    for (const auto& p : passes) map[p.origin] = p.held_path;
    std::string out = text.str();
    if (const auto at = out.find("@PASSES@"); at != std::string::npos) out.replace(at, 8, map.dump());
    return out;
  }
  if (v == "print") {
    std::printf("%s\n", script.c_str());
    std::exit(0);
  }
  std::fprintf(stderr, "GUARD_BENCH_SCRIPT: not full, noop, start, inert, profile, file: or print: %s\n", v.c_str());
  std::exit(2);
}
// Which links the rounds click (GUARD_BENCH_LINKS): `both` (the default) in turns, or `same`, the
// same-origin link only (twice its pairs in the same time).
bool same_origin_only() {
  const char* v = std::getenv("GUARD_BENCH_LINKS");
  const std::string links = v && *v ? v : "both";
  if (links != "both" && links != "same") {
    std::fprintf(stderr, "GUARD_BENCH_LINKS: not both or same: %s\n", links.c_str());
    std::exit(2);
  }
  return links == "same";
}

struct Key {
  Target target;
  bool guarded;
  bool operator<(const Key& o) const { return std::tie(target, guarded) < std::tie(o.target, o.guarded); }
};

class Bench {
 public:
  Bench(platform::App& app, std::string local, std::string hosted, int rounds)
      : rounds(app, local + "/a.html", 50), app_(app), local_(std::move(local)), hosted_(std::move(hosted)),
        rounds_(rounds) {
    this->rounds.on_home = [this] { next(); };
    this->rounds.on_commit = [this](double ms) {
      ms_to_commit[key_].push_back(ms);
      timed_rounds_[done_ - 1] = {ms, asked_, released_, pressed_at_ms()};
      if (asked_) ms_ask_to_commit[key_].push_back(ms - *asked_);
    };
    this->rounds.on_asked = [this](double ms) {
      asked_ = ms;
      ms_to_ask[key_].push_back(ms);
    };
  }

  ClickRounds rounds;
  const std::string& problem = rounds.problem;
  // Per target and guard: from the button press to the commit of the new page, and to the
  // navigation hook's first hearing of it, and from that hearing to the commit.
  std::map<Key, std::vector<double>> ms_to_commit, ms_to_ask, ms_ask_to_commit;
  // What a pair of rounds gives: guarded / bare, or guarded - bare (ms).
  enum class Figure { Ratio, Difference };
  // What is timed: from the press to the commit, or to the navigation hook's hearing of the target
  // (`asked`), or from the release to the commit.
  enum class Span { PressToCommit, PressToAsked, ReleaseToCommit };
  // The figure of each pair of rounds of `t` (rounds 2k and 2k + 1 click the same link, one with
  // the guard and one without, one right after the other, in either order; see key_of), timed to
  // `span`. A change of the machine's load that lasts longer than a pair of clicks weighs on both
  // of a pair alike.
  PairSummary paired(Target t, Figure figure, Span span = Span::PressToCommit) const {
    std::vector<double> figures;
    for (const auto& [n, round] : timed_rounds_) {
      if (n % 2 != 0 || key_of(n).target != t) continue;
      const auto partner = timed_rounds_.find(n + 1);
      if (partner == timed_rounds_.end()) continue;
      const bool guarded_first = key_of(n).guarded;
      const Timed& on = guarded_first ? round : partner->second;
      const Timed& off = guarded_first ? partner->second : round;
      const std::optional<double> a = on.span(span), b = off.span(span);
      if (!a || !b) continue;
      if (figure == Figure::Difference) figures.push_back(*a - *b);
      else if (*b > 0) figures.push_back(*a / *b);
    }
    return summarize_pairs(figures);
  }
  // Every round's times, one line each, to GUARD_BENCH_SAMPLES (a path) when it is set.
  void write_samples() const {
    const char* path = std::getenv("GUARD_BENCH_SAMPLES");
    if (!path || !*path) return;
    std::ofstream out(path);
    out << "round,link,guarded,press_at_ms,press_to_commit_ms,press_to_asked_ms,press_to_release_ms\n";
    auto cell = [](const std::optional<double>& ms) { return ms ? fmt::format("{:.3f}", *ms) : std::string(); };
    for (const auto& [n, r] : timed_rounds_)
      out << fmt::format("{},{},{},{},{},{},{}\n", n, key_of(n).target == Target::SameOrigin ? "same_origin" : "hosted",
                         key_of(n).guarded ? 1 : 0, cell(r.pressed_at), cell(r.commit), cell(r.asked), cell(r.released));
  }
  // From the press to the release (xdotool's own wait), over every round.
  PairSummary press_to_release() const {
    std::vector<double> ms;
    for (const auto& [n, round] : timed_rounds_)
      if (round.released) ms.push_back(*round.released);
    return summarize_pairs(ms, 0.95, 0);
  }
  std::string profile;  // GUARD_BENCH_SCRIPT=profile: {"start"|"first"|"late": [sum of ms, count]}

  void attach() {
    WebKitWebView* view = platform::gtk::gtk_web_view_of(app_, "main");
    ucm_ = webkit_web_view_get_user_content_manager(view);
    g_signal_connect(view, "button-press-event", G_CALLBACK(+[](GtkWidget*, GdkEventButton*, Bench* b) -> gboolean {
                       b->rounds.clicked();
                       if (!b->pressed_at_) b->pressed_at_ = std::chrono::steady_clock::now();
                       return FALSE;
                     }),
                     this);
    // The click reaches the page with the release: xdotool's wait between press and release, and
    // its spread, lie before it.
    g_signal_connect(view, "button-release-event", G_CALLBACK(+[](GtkWidget*, GdkEventButton*, Bench* b) -> gboolean {
                       if (b->pressed_at_ && !b->released_) b->released_ = b->since_press();
                       return FALSE;
                     }),
                     this);
  }

  void start() {
    passes_ = link_guard_passes(*rounds.state->nav_state.read());
    set_guard(true);
    rounds.go_home();
  }

 private:
  // The guard's script in the page's content (for the next page load), or none of it.
  void set_guard(bool on) {
    guard_on_ = on;
    webkit_user_content_manager_remove_all_scripts(ucm_);
    if (!on) return;
    const std::string text = variant_script(platform::link_guard_script(passes_), passes_);
    if (text.empty()) return;
    const std::string world(platform::kLinkGuardWorld);
    WebKitUserScript* s = webkit_user_script_new_for_world(text.c_str(),
                                                           WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                           WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world.c_str(),
                                                           nullptr, nullptr);
    webkit_user_content_manager_add_script(ucm_, s);
    webkit_user_script_unref(s);
  }

  // Round n: target and guard, interleaved so that neither goes first always (the guarded round
  // comes first in half of a link's pairs, in turns).
  static Key key_of(int n) {
    static const bool same_only = same_origin_only();
    if (same_only) return {Target::SameOrigin, ((n / 4 + n) % 2) == 0};
    const Target t = (n / 2) % 2 == 0 ? Target::SameOrigin : Target::Hosted;
    const bool guarded = ((n / 4 + n) % 2) == 0;
    return {t, guarded};
  }

  // With the home page shown: the next round, or the end of the run.
  void next() {
    if (done_ >= (same_origin_only() ? 2 : 4) * rounds_) return finish();
    const Key k = key_of(done_);
    if (k.guarded != guard_on_) {
      set_guard(k.guarded);
      rounds.go_home();
      return;
    }
    ++done_;
    key_ = k;
    asked_.reset();
    released_.reset();
    pressed_at_.reset();
    rounds.begin(k.target == Target::SameOrigin ? fmt::format("{}/b.html", local_)
                                                : fmt::format("{}/workspace.html", hosted_),
                 false);
    GdkWindow* win = gtk_widget_get_window(GTK_WIDGET(platform::gtk::gtk_web_view_of(app_, "main")));
    gint x = 0, y = 0;
    gdk_window_get_origin(win, &x, &y);
    // The links sit at fixed places: same origin at (10, 10), hosted at (10, 80), 200 × 50.
    const int ly = k.target == Target::SameOrigin ? 35 : 105;
    xdotool(fmt::format("mousemove {} {} click 1", x + 110, y + ly));
  }

  void xdotool(const std::string& args) {
    const std::string cmd = fmt::format("xdotool {} >/dev/null 2>&1 &", args);
    if (std::system(cmd.c_str()) != 0) rounds.fail("xdotool failed");
  }

  // Ends the run; with the profile, once its sums are read from the page's sessionStorage.
  void finish() {
    if (variant() != "profile" && !variant().starts_with("file:")) return app_.exit(0);
    const std::string read = "sessionStorage.getItem('guardProfile') || '{}'";
    webkit_web_view_evaluate_javascript(
        platform::gtk::gtk_web_view_of(app_, "main"), read.c_str(), gssize(read.size()), nullptr, nullptr, nullptr,
        +[](GObject* view, GAsyncResult* result, gpointer data) {
          auto* b = static_cast<Bench*>(data);
          if (JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, nullptr)) {
            char* text = jsc_value_to_string(v);
            b->profile = text ? text : "";
            g_free(text);
            g_object_unref(v);
          }
          b->app_.exit(0);
        },
        this);
  }

  platform::App& app_;
  std::string local_, hosted_;
  int rounds_;
  int done_ = 0;
  bool guard_on_ = true;
  WebKitUserContentManager* ucm_ = nullptr;
  std::vector<platform::GuardPass> passes_;
  Key key_{Target::SameOrigin, true};
  std::optional<double> asked_, released_;
  std::optional<std::chrono::steady_clock::time_point> pressed_at_;
  std::optional<double> pressed_at_ms() const {
    if (!pressed_at_) return std::nullopt;
    return std::chrono::duration<double, std::milli>(pressed_at_->time_since_epoch()).count();
  }
  double since_press() const {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - *pressed_at_).count();
  }
  struct Timed {
    std::optional<double> commit, asked, released;  // ms from the press
    std::optional<double> pressed_at;  // ms of the steady clock
    std::optional<double> span(Span s) const {
      if (s == Span::PressToAsked) return asked;
      if (s == Span::PressToCommit) return commit;
      if (!commit || !released) return std::nullopt;
      return *commit - *released;
    }
  };
  std::map<int, Timed> timed_rounds_;  // round -> its times from the press
};

// {"pairs": n, "median": m, "quartiles": [q1, q3], "interval_95": [low, high]}
std::string summary_json(const PairSummary& s, int decimals) {
  return fmt::format("{{\"pairs\": {}, \"median\": {:.{}f}, \"quartiles\": [{:.{}f}, {:.{}f}], \"interval_95\": [{:.{}f}, {:.{}f}]}}",
                     s.pairs, s.median, decimals, s.q1, decimals, s.q3, decimals, s.low, decimals, s.high, decimals);
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 30;
  if (!tessmerel::bench::start_window_bench()) return 2;

  const auto home = std::filesystem::temp_directory_path() / fmt::format("tm-guard-bench-{}", getpid());
  std::filesystem::create_directories(home / "local");
  std::filesystem::create_directories(home / "hosted");
  const std::uint16_t local_port = free_port(), hosted_port = free_port();
  const std::string local = fmt::format("http://127.0.0.1:{}", local_port);
  const std::string hosted = fmt::format("http://localhost:{}", hosted_port);
  std::ofstream(home / "local" / "a.html")
      << "<!doctype html><title>a</title><style>a { position: absolute; left: 10px; width: 200px; height: 50px;"
         " display: block; background: #eee; }</style>"
         "<a style=\"top: 10px\" href=\"/b.html\">same origin</a>"
         "<a style=\"top: 80px\" href=\""
      << hosted << "/workspace.html\">hosted</a>";
  std::ofstream(home / "local" / "b.html") << "<!doctype html><title>b</title><p>b</p>";
  std::ofstream(home / "hosted" / "workspace.html") << "<!doctype html><title>hosted</title><p>hosted</p>";
  StaticServer local_server(home / "local", local_port);
  StaticServer hosted_server(home / "hosted", hosted_port);
  ::usleep(1'500'000);  // the servers' start

  std::unique_ptr<Bench> bench;
  StatePtr state;
  auto options = tessmerel::bench::shell_run_options(
      std::make_shared<config::AppContext>(config::generated_context(config::embedded_asset_table())),
      "guard_click_bench", home, state, [&](platform::App& app, const StatePtr& made) -> platform::Status {
        bench = std::make_unique<Bench>(app, local, hosted, rounds);
        bench->rounds.state = made;
        {
          auto nav = made->nav_state.write();
          nav->local_origin = parse_url(local + "/");
          nav->hosted_origin = parse_url(hosted + "/");
          nav->signed_in = true;
        }
        if (auto st = bench->rounds.open_main("guard click bench", 800, 600); !st) return st;
        bench->attach();
        Bench* b = bench.get();
        after(500, [b] { b->start(); });
        return platform::ok();
      });
  auto code = platform::gtk::run_gtk_app(std::move(options));
  if (!tessmerel::bench::run_gave_figures(code, bench.get(), home)) return 1;
  auto series = [&](const char* name, Target t, std::map<Key, std::vector<double>>& ms) {
    const double on = median(ms[{t, true}]), off = median(ms[{t, false}]);
    return fmt::format("\"{}\": {{\"guarded_median_ms\": {:.2f}, \"bare_median_ms\": {:.2f}, \"ratio\": {:.3f}}}", name,
                       on, off, off > 0 ? on / off : 0.0);
  };
  // To the commit (the figure sought); to the hook's hearing of the target (the part of it spent
  // before the engine asked to go: xdotool's press, the page's and the guard's handling of the
  // click); from that hearing to the commit (the load and the new page's start).
  // The ratio of each pair of rounds (guarded / bare, the one right after the other), median of
  // the pairs: steadier from run to run than the ratio of the two medians when the load moves.
  // Per pair also guarded - bare, to the commit and to the hook's hearing: the guard's cost in ms.
  auto pairs_of = [&](const char* name, Target t) {
    using F = Bench::Figure;
    using S = Bench::Span;
    return fmt::format(
        "\"{}\": {{\"ratio\": {},\n   \"difference_ms\": {},\n   \"asked_difference_ms\": {},\n"
        "   \"from_release\": {{\"ratio\": {}, \"difference_ms\": {}}}}}",
        name, summary_json(bench->paired(t, F::Ratio), 3), summary_json(bench->paired(t, F::Difference), 2),
        summary_json(bench->paired(t, F::Difference, S::PressToAsked), 2),
        summary_json(bench->paired(t, F::Ratio, S::ReleaseToCommit), 3),
        summary_json(bench->paired(t, F::Difference, S::ReleaseToCommit), 2));
  };
  const std::string paired = same_origin_only() ? pairs_of("same_origin", Target::SameOrigin)
                                                : pairs_of("same_origin", Target::SameOrigin) + ",\n  " +
                                                      pairs_of("hosted", Target::Hosted);
  bench->write_samples();
  const PairSummary release = bench->press_to_release();
  std::printf("{\"press_to_release_ms\": {\"median\": %.2f, \"quartiles\": [%.2f, %.2f]}}\n", release.median, release.q1,
              release.q3);
  std::printf("{\"script\": \"%s\", \"rounds\": %d, %s, %s,\n \"paired\": {%s},\n \"asked\": {%s, %s},\n \"asked_to_commit\": {%s, %s}}\n",
              variant().c_str(), rounds, series("same_origin", Target::SameOrigin, bench->ms_to_commit).c_str(),
              series("hosted", Target::Hosted, bench->ms_to_commit).c_str(), paired.c_str(),
              series("same_origin", Target::SameOrigin, bench->ms_to_ask).c_str(),
              series("hosted", Target::Hosted, bench->ms_to_ask).c_str(),
              series("same_origin", Target::SameOrigin, bench->ms_ask_to_commit).c_str(),
              series("hosted", Target::Hosted, bench->ms_ask_to_commit).c_str());
  if (!bench->profile.empty()) std::printf("{\"script\": \"profile\", \"sums_ms_and_counts\": %s}\n", bench->profile.c_str());
  return 0;
}
