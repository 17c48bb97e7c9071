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
#include "../common/click_rounds.h"
#include "../common/gtk_bench.h"
#include "../common/static_server.h"

using namespace tessmerel;
using Clock = std::chrono::steady_clock;

namespace {

using tessmerel::bench::ClickRounds;
using tessmerel::bench::median;

using tessmerel::bench::free_port;
using tessmerel::bench::StaticServer;

class Bench {
 public:
  Bench(platform::App& app, std::string origin, int rounds)
      : rounds(app, origin + "/a.html", 20), app_(app), origin_(std::move(origin)), rounds_(rounds) {
    this->rounds.shell_hooks = false;  // until the first round
    this->rounds.on_home = [this] { next(); };
    this->rounds.on_commit = [this](double ms) { (this->rounds.shell_hooks ? policy_ms : floor_ms).push_back(ms); };
  }

  ClickRounds rounds;
  std::vector<double> policy_ms, floor_ms;
  const std::string& problem = rounds.problem;

 private:
  void next() {
    const int done = static_cast<int>(policy_ms.size() + floor_ms.size());
    if (done >= 2 * rounds_) return app_.exit(0);
    // Interleaved: policy, floor, floor, policy, … so that neither always goes first.
    rounds.shell_hooks = (done / 2 + done) % 2 == 0;
    const std::string target = fmt::format("{}/b.html?round={}", origin_, done);
    const std::string script =
        fmt::format("document.getElementById('go').href = '{}'; document.getElementById('go').click(); true", target);
    rounds.begin(target);
    if (auto went = app_.evaluate_script("main", script); !went) rounds.fail(went.error());
  }

  platform::App& app_;
  std::string origin_;
  int rounds_;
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
  StatePtr state;
  auto options = tessmerel::bench::shell_run_options(
      std::make_shared<config::AppContext>(config::generated_context(config::embedded_asset_table())),
      "click_commit_bench", home, state, [&](platform::App& app, const StatePtr& made) -> platform::Status {
        bench = std::make_unique<Bench>(app, origin, rounds);
        bench->rounds.state = made;
        made->nav_state.write()->local_origin = parse_url(origin + "/");
        if (auto st = bench->rounds.open_main("click to commit bench", 1000, 700); !st) return st;
        bench->rounds.go_home();
        return platform::ok();
      });
  auto code = platform::gtk::run_gtk_app(std::move(options));
  if (!tessmerel::bench::run_gave_figures(code, bench.get(), home)) return 1;
  const double policy = median(bench->policy_ms), floor = median(bench->floor_ms);
  std::printf(
      "{\"rounds\": %d, \"policy_median_ms\": %.3f, \"allow_at_once_median_ms\": %.3f, \"ratio\": %.3f}\n",
      static_cast<int>(bench->policy_ms.size()), policy, floor, floor > 0 ? policy / floor : 0.0);
  return 0;
}
