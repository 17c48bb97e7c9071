#pragma once
// The click-and-wait loop of the link benchmarks: `main`, under the shell's navigation policy and
// page-load hooks (or a hook that allows at once), shows a home page; each round clicks from it
// to a target page and times from the click to the engine's commit of the target; once the
// target has finished loading `main` goes back home for the next round.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "platform/platform.h"
#include "shell/core/state.h"
#include "shell/navigation/hooks.h"
#include "gtk_bench.h"

namespace tessmerel::bench {

class ClickRounds {
 public:
  using Clock = std::chrono::steady_clock;

  // `settle_ms`: the wait after a page has finished loading before the next step.
  ClickRounds(platform::App& app, std::string home_url, unsigned settle_ms)
      : app_(app), home_url_(std::move(home_url)), settle_ms_(settle_ms) {}

  StatePtr state;
  // Whether the shell's policy and hooks judge the loads (else every load is allowed at once).
  bool shell_hooks = true;
  std::string problem;
  // With the home page shown and no round under way: starts the next round (click) or ends the run.
  std::function<void()> on_home;
  // The time from a round's click to the commit of its target.
  std::function<void(double ms)> on_commit;
  // The time from a round's click to the navigation hook's first hearing of its target (what the
  // page did with the click before it asked to go), when set.
  std::function<void(double ms)> on_asked;

  bool on_navigation(const platform::NavigationRequest& request) {
    if (request.main_frame && request.url == target_ && clicked_at_ && !asked_) {
      asked_ = true;
      if (on_asked) on_asked(std::chrono::duration<double, std::milli>(Clock::now() - *clicked_at_).count());
    }
    return !shell_hooks || tessmerel::on_navigation(state, request);
  }

  void on_page_load(platform::PageLoadEvent event, const std::string& url) {
    // The commit is timed as it is reported: what the hook then does comes after it.
    if (event == platform::PageLoadEvent::Committed && url == target_ && clicked_at_) {
      const auto took = std::chrono::duration<double, std::milli>(Clock::now() - *clicked_at_).count();
      clicked_at_.reset();
      if (on_commit) on_commit(took);
    }
    if (shell_hooks) tessmerel::on_page_load(state, event, url);
    if (event == platform::PageLoadEvent::Finished) after(settle_ms_, [this, url] { next(url); });
  }

  // `main` loads the home page again.
  void go_home() { (void)app_.navigate("main", home_url_); }

  // A round towards `target` begins: the click follows, timed from `clicked` (now unless the
  // caller notes the moment itself, as the engine receives it).
  void begin(std::string target, bool clicked_now = true) {
    target_ = std::move(target);
    clicked_at_.reset();
    asked_ = false;
    if (clicked_now) clicked_at_ = Clock::now();
  }
  // The moment of the click, once the first time it is called during a round.
  void clicked() {
    if (!target_.empty() && !clicked_at_) clicked_at_ = Clock::now();
  }

  // Ends the run with `why`.
  void fail(std::string why) {
    problem = std::move(why);
    app_.exit(1);
  }

  // The window `main` of the run: empty, with this loop's policy and page-load hooks.
  platform::Status open_main(std::string title, int width, int height) {
    platform::WindowOptions o;
    o.label = "main";
    o.url = "about:blank";
    o.title = std::move(title);
    o.inner_size = {double(width), double(height)};
    o.on_navigation = [this](platform::App&, std::string_view, const platform::NavigationRequest& r) {
      return on_navigation(r);
    };
    o.on_page_load = [this](platform::App&, std::string_view, platform::PageLoadEvent e, const std::string& url) {
      on_page_load(e, url);
    };
    return app_.create_window(std::move(o));
  }

 private:
  void next(const std::string& finished) {
    if (!target_.empty()) {
      if (finished != target_) return;
      target_.clear();
      go_home();
      return;
    }
    if (finished == home_url_ && on_home) on_home();
  }

  platform::App& app_;
  std::string home_url_;
  unsigned settle_ms_;
  std::string target_;
  std::optional<Clock::time_point> clicked_at_;
  bool asked_ = false;
};

}  // namespace tessmerel::bench
