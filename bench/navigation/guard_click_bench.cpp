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
#include "../common/static_server.h"

using namespace tessmerel;

namespace {

using tessmerel::bench::after;
using tessmerel::bench::ClickRounds;
using tessmerel::bench::median;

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
      round_to_commit[done_ - 1] = ms;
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
  // Round -> its time to the commit. Rounds 2k and 2k + 1 click the same link, one with the guard
  // and one without, one after the other (see key_of).
  std::map<int, double> round_to_commit;

  // The median over the pairs of rounds of `t` of guarded / bare: a change of the machine's load
  // that lasts longer than a pair of clicks weighs on both of a pair alike.
  double paired_ratio(Target t) const {
    std::vector<double> ratios;
    for (const auto& [n, ms] : round_to_commit) {
      if (n % 2 != 0 || key_of(n).target != t) continue;
      const auto partner = round_to_commit.find(n + 1);
      if (partner == round_to_commit.end()) continue;
      const bool guarded_first = key_of(n).guarded;
      const double on = guarded_first ? ms : partner->second, off = guarded_first ? partner->second : ms;
      if (off > 0) ratios.push_back(on / off);
    }
    return median(ratios);
  }
  std::string profile;  // GUARD_BENCH_SCRIPT=profile: {"start"|"first"|"late": [sum of ms, count]}

  void attach() {
    WebKitWebView* view = platform::gtk::gtk_web_view_of(app_, "main");
    ucm_ = webkit_web_view_get_user_content_manager(view);
    g_signal_connect(view, "button-press-event", G_CALLBACK(+[](GtkWidget*, GdkEventButton*, Bench* b) -> gboolean {
                       b->rounds.clicked();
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

  // Round n: target and guard, interleaved so that neither goes first always.
  static Key key_of(int n) {
    const Target t = (n / 2) % 2 == 0 ? Target::SameOrigin : Target::Hosted;
    const bool guarded = ((n / 4 + n) % 2) == 0;
    return {t, guarded};
  }

  // With the home page shown: the next round, or the end of the run.
  void next() {
    if (done_ >= 4 * rounds_) return finish();
    const Key k = key_of(done_);
    if (k.guarded != guard_on_) {
      set_guard(k.guarded);
      rounds.go_home();
      return;
    }
    ++done_;
    key_ = k;
    asked_.reset();
    rounds.begin(k.target == Target::SameOrigin ? fmt::format("{}/b.html", local_)
                                                : fmt::format("{}/workspace.html", hosted_),
                 false);
    GdkWindow* win = gtk_widget_get_window(GTK_WIDGET(platform::gtk::gtk_web_view_of(app_, "main")));
    gint x = 0, y = 0;
    gdk_window_get_origin(win, &x, &y);
    // The links sit at fixed places: same origin at (10, 10), hosted at (10, 80), 200 × 50.
    const int ly = k.target == Target::SameOrigin ? 35 : 105;
    const std::string cmd = fmt::format("xdotool mousemove {} {} click 1 >/dev/null 2>&1 &", x + 110, y + ly);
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
  std::optional<double> asked_;
};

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
  const std::string paired = fmt::format("\"same_origin\": {:.3f}, \"hosted\": {:.3f}",
                                         bench->paired_ratio(Target::SameOrigin), bench->paired_ratio(Target::Hosted));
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
