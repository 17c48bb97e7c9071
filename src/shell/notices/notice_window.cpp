/*
 * Builds, sizes, places and closes the window that draws the held notice. The public functions
 * lock the state briefly and hand window work to the main thread, where show_on_main or
 * place_on_main reads the state afresh, so a queued job acts on the notice held when it runs.
 * Height starts as an estimate from the texts and is replaced by the page's own measure through
 * fit_notice_height, which places the window again. notice_shown and notice_height describe the
 * window on screen and are reset when it goes.
 */
#include "shell/notices/notice_window.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "runtime/runtime.h"
#include "shell/core/log_targets.h"
#include "shell/core/main_hop.h"
#include "shell/notices/notice.h"
#include "shell/pages/page_push.h"
#include "shell/core/state.h"
#include "shell/core/trace.h"

namespace tessmerel {

// Defined in notice.cpp, so both files write to the same log target.
spdlog::logger& log_notice();

namespace {

constexpr std::string_view kNotice = "notice";
constexpr std::string_view kMain = "main";

// 20 becomes 44 and 600 becomes 480. A value that is not a number would pass through unchanged, so
// measured heights are checked before they get here.
double clamp_height(double h) { return std::min(std::max(h, kNoticeMinHeight), kNoticeMaxHeight); }

// A note in an agents stage is drawn as one strip with its button inside.
bool drawn_as_strip(const Notice& n) { return n.kind == NoticeKind::Note && is_agents_stage(n.stage); }

// The greater of two values; a side that is not a number gives way to the other.
double greater(double a, double b) { return std::fmax(a, b); }

// A failed query counts as false.
bool queried_true(const platform::Result<bool>& r) { return r && *r; }

// Builds the window at `main`'s corner; false (logged) when it cannot be built. Main thread.
bool build_notice_window(const StatePtr& state, double height) {
  platform::App& app = state->app;
  auto frame = logical_window_frame(app, kMain);
  if (!frame) {
    log_notice().warn("could not show the notice: {}", frame.error());
    return false;
  }
  // The corner depends on the height, so the same value must be used for the position and for the
  // window's size.
  const platform::LogicalPosition at = notice_corner(*frame, height);
  // Checked first because the message needs two more window queries, which are wasted when info is
  // off.
  if (log_notice().should_log(spdlog::level::info)) {
    log_notice().info("notice window at {},{} {}x{}; main at {},{} {}x{} (focused {}, fullscreen {})", at.x, at.y,
                      kNoticeWidth, height, frame->x, frame->y, frame->width, frame->height,
                      queried_true(app.is_focused(kMain)), queried_true(app.is_fullscreen(kMain)));
  }
  auto built = app.create_window(notice_window_options(state, height, at));
  if (!built) {
    log_notice().warn("could not show the notice: {}", built.error());
    return false;
  }
  return true;
}

// A timer that cannot be started is only logged; the notice is already on screen and can still be
// dismissed by hand.
void spawn_auto_clear(const StatePtr& state, std::uint64_t generation) {
  try {
    runtime::spawn(auto_clear_notice_task(state, generation));
  } catch (const std::exception& e) {
    log_notice().error("could not start the notice's timer: {}", e.what());
  }
}

void show_on_main(const StatePtr& state) {
  trace::mark("notice_show");
  platform::App& app = state->app;
  if (!app.has_window(kMain)) return;
  // The window is queried before the lock is taken, so the lock is not held during calls to the
  // window layer.
  const bool visible = queried_true(app.is_visible(kMain));
  const bool minimized = queried_true(app.is_minimized(kMain));
  const bool exists = app.has_window(kNotice);
  double height = 0;
  bool first = false;
  std::uint64_t generation = 0;
  {
    auto core = lock_shell_state(*state);
    // The notice stays held with its shown flag untouched, so show_pending_notice can bring it up
    // later.
    if (!visible || minimized || core->phase != ShellPhase::Ready) return;
    if (!core->current_notice) return;
    height = estimate_notice_height(*core->current_notice);
    // A new window opens at the estimate: a height measured before it (by a page made ahead)
    // is not its own, and its page's measure must still reach it.
    if (!exists) core->notice_height.reset();
    // True only for the first drawing of a plain notice. Drawing it again finds notice_shown set,
    // so one notice does not get a second timer.
    first = is_plain_notice(*core->current_notice) && !core->notice_shown;
    core->notice_shown = true;
    // Read under the same lock as the notice, so that the timer belongs to the notice drawn here.
    generation = core->notice_generation;
  }
  if (exists) {
    auto scale = app.scale_factor(kNotice);
    auto inner = app.inner_size(kNotice);
    // The inner size is in physical pixels, so it is divided by the scale. At scale 2 an inner
    // height of 200 is 100 logical: an estimate of 130 grows the window at once, while one of 90
    // leaves it until the page reports its height.
    if (scale && inner && *scale > 0 && height > inner->height / *scale) {
      // Stored before placing, because place_on_main prefers this value to its own estimate.
      lock_shell_state(*state)->notice_height = height;
      place_notice_window(state);
    }
    push_page_state(*state, kNotice);
  } else if (!build_notice_window(state, height)) {
    // Nothing came up: the notice waits for the next showing (when `main` gains the focus), and
    // so does the timer of a plain notice, or it would be cleared before anyone saw it.
    auto core = lock_shell_state(*state);
    // A newer notice may have been taken while the window was being built; its flag is not this
    // call's to change.
    if (core->notice_generation == generation) core->notice_shown = false;
    return;
  }
  if (first) spawn_auto_clear(state, generation);
}

void place_on_main(const StatePtr& state) {
  platform::App& app = state->app;
  if (!app.has_window(kNotice) || !app.has_window(kMain)) return;
  double height = kNoticeMinHeight;
  {
    // The page's measure comes first, then the estimate, and the least height when no notice is
    // held.
    auto core = lock_shell_state(*state);
    if (core->notice_height)
      height = *core->notice_height;
    else if (core->current_notice)
      height = estimate_notice_height(*core->current_notice);
  }
  if (trace::enabled()) trace::mark("notice_place", fmt::format("{}", height));
  auto frame = logical_window_frame(app, kMain);
  if (!frame) return log_notice().warn("could not place the notice: {}", frame.error());
  // The position is worked out from the new height, so a failed resize ends here instead of moving
  // a window of the old size.
  if (auto sized = app.set_size(kNotice, {kNoticeWidth, height}); !sized)
    return log_notice().warn("could not place the notice: {}", sized.error());
  if (auto moved = app.set_position(kNotice, notice_corner(*frame, height)); !moved)
    log_notice().warn("could not place the notice: {}", moved.error());
}

}  // namespace

double text_rows(std::string_view text, double width) {
  std::size_t n = 0;
  for (unsigned char c : text)
    if ((c & 0xC0) != 0x80) ++n;  // one per scalar value: continuation bytes do not count
  // 80 characters at 36 a row give 2.2, so 3 rows; an empty text still takes one. Line breaks and
  // word wrapping are not considered, which is why this is only an estimate.
  return std::max(1.0, std::ceil(static_cast<double>(n) / width));
}

double estimate_notice_height(const Notice& notice) {
  // A 40-character title takes 2 rows: 20 * 2 + 34 = 74. A 50-character body adds 19 * 2 + 4 = 42,
  // and a link 42 more, for 158; an update adds 66, for 224. A link and a progress together add
  // their 42 once, and a strip's link adds nothing because its button sits inside the strip.
  double h = 20 * text_rows(notice.title, 36) + 34;
  if (notice.body) h += 19 * text_rows(*notice.body, 38) + 4;
  if ((notice.link && !drawn_as_strip(notice)) || notice.progress) h += 42;
  if (notice.kind == NoticeKind::Update) h += 66;
  return clamp_height(h);
}

platform::Result<WindowFrame> logical_window_frame(const platform::App& app, std::string_view label) {
  auto scale = app.scale_factor(label);
  if (!scale) return Err{scale.error()};
  auto position = app.outer_position(label);
  if (!position) return Err{position.error()};
  auto size = app.outer_size(label);
  if (!size) return Err{size.error()};
  const double s = *scale;
  // The queries answer in physical pixels: at scale 1.5, an outer size of 1500 by 900 becomes 1000
  // by 600.
  return WindowFrame{position->x / s, position->y / s, size->width / s, size->height / s};
}

platform::LogicalPosition centred_on(const WindowFrame& main, double width, double height) {
  // For a `main` at x 100 and 1000 wide, a 400-wide window starts at 100 + 300 = 400. One 1200
  // wide would give -100, which is raised to 0, so it starts at 100.
  return {main.x + std::max((main.width - width) / 2, 0.0), main.y + std::max((main.height - height) / 2, 0.0)};
}

platform::LogicalPosition notice_corner(const WindowFrame& main, double height) {
  // For `main` at 100,50 sized 1000 by 700 and a height of 100, x is 1100 - 416 = 684 and y is 750
  // - 100 - 16 = 634. If `main` were only 300 wide, x would come to -16 and `main`'s own 100 is
  // taken.
  return {greater(main.x + main.width - (kNoticeWidth + kNoticeMargin), main.x),
          greater(main.y + main.height - height - kNoticeMargin, main.y)};
}

platform::WindowOptions owned_page_window_options(const StatePtr& state, std::string_view label, double width,
                                                  double height, std::optional<platform::LogicalPosition> at) {
  platform::WindowOptions o;
  o.label = std::string(label);
  o.url = build_shell_page_url(*state, label);
  o.title = "Tessmerel";
  o.inner_size = {width, height};
  o.position = at;
  o.owner = std::string(kMain);
  o.decorations = false;
  o.skip_taskbar = true;
  o.focus_on_open = false;
  // Never taking the keyboard by itself, it is reached from `main` with F6.
  o.reached_with_f6 = true;
  o.resizable = false;
  o.minimizable = false;
  o.maximizable = false;
  // On screen with its page drawn, never as a blank box, and drawn by the process of our pages.
  o.show_when_drawn = true;
  o.own_pages_process = true;
  // The callback lives as long as the window's options do and must not keep the shell state alive.
  // Once the state is gone it answers false to every address.
  std::weak_ptr<ShellState> weak = state;
  o.on_navigation = [weak](platform::App&, std::string_view, const platform::NavigationRequest& request) {
    auto s = weak.lock();
    return s && is_shell_page_url(*s, request.url);
  };
  return o;
}

platform::WindowOptions notice_window_options(const StatePtr& state, double height, platform::LogicalPosition at) {
  auto o = owned_page_window_options(state, kNotice, kNoticeWidth, height, at);
  o.keep_spare = true;
  return o;
}

void show_notice_window(const StatePtr& state) {
  if (!state) return;
  run_on_main_now_or_later(state->app, [state] { show_on_main(state); });
}

void show_pending_notice(const StatePtr& state) {
  if (!state) return;
  {
    auto core = lock_shell_state(*state);
    // Only a first check: show_on_main tests the notice and `main` again when it runs.
    if (!core->current_notice || core->notice_shown) return;
  }
  show_notice_window(state);
}

void place_notice_window(const StatePtr& state) {
  if (!state) return;
  run_on_main_now_or_later(state->app, [state] { place_on_main(state); });
}

void fit_notice_height(const StatePtr& state, double height) {
  if (!state) return;
  if (trace::enabled() && std::isfinite(height) && height > 0)
    trace::mark("notice_fit", fmt::format("{}", clamp_height(std::ceil(height))));
  {
    auto core = lock_shell_state(*state);
    if (!core->current_notice) return;
    // Tested before clamping, which would turn zero or a negative height into a believable 44.
    if (!std::isfinite(height) || height <= 0) {
      log_notice().warn("notice: ignored a measured height of {}", height);
      return;
    }
    // Rounded up so that a fraction of a row is not cut off: 101.2 becomes 102.
    const double h = clamp_height(std::ceil(height));
    // Resizing can make the page report again; an unchanged height stops here, so the two do not
    // keep triggering each other.
    if (core->notice_height == h) return;
    core->notice_height = h;
  }
  place_notice_window(state);
}

void hide_notice_window(const StatePtr& state) {
  if (!state) return;
  {
    auto core = lock_shell_state(*state);
    core->notice_shown = false;
    core->notice_height.reset();
  }
  run_on_main_now_or_later(state->app, [state] {
    // Looked up when the job runs, since the window may have gone while the job was queued.
    if (state->app.has_window(kNotice)) (void)state->app.close(kNotice);
  });
}

void notice_window_destroyed(const StatePtr& state) {
  if (!state || state->app.has_window(kNotice)) return;  // a newer notice window stands
  auto core = lock_shell_state(*state);
  // The notice itself stays held, so show_pending_notice can show it again in a new window.
  core->notice_shown = false;
  core->notice_height.reset();
}

}  // namespace tessmerel
