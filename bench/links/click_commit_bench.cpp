// Click to commit of an allowed link in `main`, in a real WebKit window: the shell's whole
// navigation policy and page-load hooks against a hook that allows at once, interleaved in one
// run, median of each. A benchmark, run by hand under a display (see README.md).
//
// `main` shows a page of a loopback origin that the shell knows as This machine's workbench
// (served by python3's http.server from a temporary folder). Each round clicks the page's link to
// another page of the same origin, with a fresh query, and times from the click to the engine's
// commit of the new page; then `main` goes back to the first page for the next round.
#include <glib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "config/context.h"
#include "platform/gtk/gtk_app.h"
#include "runtime/runtime.h"
#include "shell/core/state.h"
#include "shell/core/url.h"
#include "shell/navigation/hooks.h"
#include "../common/gtk_bench.h"
#include "../common/static_server.h"

using namespace tessmerel;
using Clock = std::chrono::steady_clock;

namespace {

using tessmerel::bench::after;
using tessmerel::bench::median;

using tessmerel::bench::free_port;
using tessmerel::bench::StaticServer;

enum class Mode { Policy, AllowAtOnce };

class Bench {
 public:
  Bench(platform::App& app, std::string origin, int rounds) : app_(app), origin_(std::move(origin)), rounds_(rounds) {}

  StatePtr state;
  Mode mode = Mode::AllowAtOnce;
  std::vector<double> policy_ms, floor_ms;
  std::string problem;

  bool on_navigation(const platform::NavigationRequest& request) {
    if (mode == Mode::AllowAtOnce) return true;
    return tessmerel::on_navigation(state, request);
  }

  void on_page_load(platform::PageLoadEvent event, const std::string& url) {
    // The commit is reported as it happens: what the hook then does comes after it.
    if (event == platform::PageLoadEvent::Committed && url == target_ && clicked_) {
      const double ms = std::chrono::duration<double, std::milli>(Clock::now() - *clicked_).count();
      (mode == Mode::Policy ? policy_ms : floor_ms).push_back(ms);
      clicked_.reset();
    }
    if (mode == Mode::Policy) tessmerel::on_page_load(state, event, url);
    if (event == platform::PageLoadEvent::Finished) after(20, [this, url] { next(url); });
  }

  void start() { (void)app_.navigate("main", origin_ + "/a.html"); }

 private:
  void next(const std::string& finished) {
    if (finished == target_) {
      target_.clear();
      (void)app_.navigate("main", origin_ + "/a.html");
      return;
    }
    if (finished != origin_ + "/a.html" || !target_.empty()) return;
    const int done = static_cast<int>(policy_ms.size() + floor_ms.size());
    if (done >= 2 * rounds_) return app_.exit(0);
    // Interleaved: policy, floor, floor, policy, … so that neither always goes first.
    mode = ((done / 2 + done) % 2 == 0) ? Mode::Policy : Mode::AllowAtOnce;
    target_ = fmt::format("{}/b.html?round={}", origin_, done);
    const std::string script =
        fmt::format("document.getElementById('go').href = '{}'; document.getElementById('go').click(); true", target_);
    clicked_ = Clock::now();
    if (auto went = app_.evaluate_script("main", script); !went) {
      problem = went.error();
      app_.exit(1);
    }
  }

  platform::App& app_;
  std::string origin_;
  int rounds_;
  std::string target_;
  std::optional<Clock::time_point> clicked_;
};

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 30;
  if (!tessmerel::bench::start_window_bench()) return 2;

  const auto home = std::filesystem::temp_directory_path() / fmt::format("tm-click-bench-{}", getpid());
  std::filesystem::create_directories(home / "site");
  std::ofstream(home / "site" / "a.html") << "<!doctype html><title>a</title><a id=\"go\" href=\"/b.html\">go</a>";
  std::ofstream(home / "site" / "b.html") << "<!doctype html><title>b</title><p>b</p>";
  const std::uint16_t port = free_port();
  StaticServer server(home / "site", port);
  const std::string origin = fmt::format("http://127.0.0.1:{}", port);
  ::usleep(1'500'000);  // the server's start

  std::unique_ptr<Bench> bench;
  platform::gtk::GtkRunOptions options;
  options.context = std::make_shared<config::AppContext>(config::generated_context(config::embedded_asset_table()));
  options.args = {"click_commit_bench"};
  options.register_services = [](platform::App&) { return platform::ok(); };
  options.hooks.setup = [&](platform::App& app) -> platform::Status {
    bench = std::make_unique<Bench>(app, origin, rounds);
    ShellStateInit init;
    init.settings_path = home / "settings.json";
    init.services = testing::inert_services();
    bench->state = std::make_shared<ShellState>(app, std::move(init));
    bench->state->nav_state.write()->local_origin = parse_url(origin + "/");
    platform::WindowOptions o;
    o.label = "main";
    o.url = "about:blank";
    o.title = "click to commit bench";
    o.inner_size = {1000, 700};
    Bench* b = bench.get();
    o.on_navigation = [b](platform::App&, std::string_view, const platform::NavigationRequest& r) {
      return b->on_navigation(r);
    };
    o.on_page_load = [b](platform::App&, std::string_view, platform::PageLoadEvent e, const std::string& url) {
      b->on_page_load(e, url);
    };
    if (auto st = app.create_window(std::move(o)); !st) return st;
    bench->start();
    return platform::ok();
  };
  auto code = platform::gtk::run_gtk_app(std::move(options));
  if (!tessmerel::bench::run_gave_figures(code, bench.get(), home)) return 1;
  const double policy = median(bench->policy_ms), floor = median(bench->floor_ms);
  std::printf(
      "{\"rounds\": %d, \"policy_median_ms\": %.3f, \"allow_at_once_median_ms\": %.3f, \"ratio\": %.3f}\n",
      static_cast<int>(bench->policy_ms.size()), policy, floor, floor > 0 ? policy / floor : 0.0);
  return 0;
}
