/*
 * Models an application's windows, main-thread queue and exit as plain in-memory state. Window
 * operations look up a label in windows_, change the fields of that entry and report an unknown
 * label as an error. The bridge is kept in step: a view is added after its window is stored and
 * removed when the window closes. Work for the main thread collects in queue_ under a lock and
 * runs only inside run_pending(), on the thread that calls it. Hooks given to build() hear of
 * window and run events.
 */
#include "platform/headless/headless_app.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "config/context.h"
#include "platform/services/menus.h"

namespace tessmerel::platform::headless {

// context_ is declared before bridge_ and so is ready when the bridge reads runtime_authority from
// it. The two actions look the window up on each call, so a label closed in the meantime gives an
// error instead of a stale pointer.
HeadlessApp::HeadlessApp(std::shared_ptr<const config::AppContext> context)
    : context_(std::move(context)),
      bridge_(context_->runtime_authority,
              BridgeWindowActions{
                  [this](std::string_view label) -> Status {
                    auto* w = window(label);
                    if (!w) return missing(label);
                    ++w->drags;
                    return ok();
                  },
                  [this](std::string_view label) -> Status {
                    auto* w = window(label);
                    if (!w) return missing(label);
                    // A window that cannot be maximised (or resized) stays as it is.
                    if (w->options.maximizable && w->options.resizable) w->maximized = !w->maximized;
                    return ok();
                  }}) {}

// The result is dropped: if calls are still unanswered at the limit, destruction goes on.
HeadlessApp::~HeadlessApp() { (void)wait_for_answers(std::chrono::seconds(20)); }

Status HeadlessApp::build(AppHooks hooks) {
  hooks_ = std::move(hooks);
  // Installed before setup runs, so windows that the setup hook creates and loads can already
  // reach the handler. A failing setup returns before Ready is sent.
  bridge_.set_command_handler(hooks_.invoke_handler);
  if (hooks_.setup) {
    auto st = hooks_.setup(*this);
    if (!st) return st;
  }
  if (hooks_.on_run_event) hooks_.on_run_event(*this, RunEvent{RunEventKind::Ready, 0});
  return ok();
}

void HeadlessApp::set_command_handler(CommandHandler handler) {
  hooks_.invoke_handler = handler;
  bridge_.set_command_handler(std::move(handler));
}

Status HeadlessApp::missing(std::string_view label) const { return fail(fmt::format("no window labelled {}", label)); }

// Returns null for an unknown label. Since std::map nodes stay put, the pointer survives the
// creation of other windows but not the closing of its own.
const HeadlessWindow* HeadlessApp::window(std::string_view label) const {
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : &it->second;
}
HeadlessWindow* HeadlessApp::window(std::string_view label) {
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : &it->second;
}

Status HeadlessApp::create_window(WindowOptions options) {
  // All refusals come before the first change, so a failed call leaves the map, the focus and the
  // bridge as they were.
  if (options.label.empty()) return fail("a window needs a label");
  if (windows_.contains(options.label)) return fail(fmt::format("a window labelled {} already exists", options.label));
  if (options.owner && !windows_.contains(*options.owner))
    return fail(fmt::format("the owner window {} does not exist", *options.owner));
  HeadlessWindow w;
  w.visible = options.visible;
  w.title = options.title;
  w.inner = options.inner_size;
  // Each side is raised on its own: 300 x 200 with a minimum of 400 x 100 becomes 400 x 200.
  if (options.min_inner_size) {
    w.inner.width = std::max(w.inner.width, options.min_inner_size->width);
    w.inner.height = std::max(w.inner.height, options.min_inner_size->height);
  }
  if (options.position) w.position = *options.position;
  // A window created hidden takes no focus, even with focus_on_open set, and then leaves the focus
  // of the others alone.
  w.focused = options.visible && options.focus_on_open;
  // Label and address are copied out because options is moved into the window before they are
  // used.
  const std::string label = options.label;
  const std::string url = options.url;
  w.options = std::move(options);
  if (w.focused)
    for (auto& [_, other] : windows_) other.focused = false;
  windows_.emplace(label, std::move(w));
  bridge_.add_view(label);
  // As in the GTK layer: the application menu's keys work in every window.
  if (services_.menus) (void)services_.menus->attach_shortcuts(label);
  // Comes last because load() finds the window by label and commits the page through the bridge,
  // so both must know it by now.
  if (!url.empty()) load(label, url);
  return ok();
}

bool HeadlessApp::has_window(std::string_view label) const { return windows_.contains(label); }

// Labels come out in the map's sorted order, not in order of creation.
std::vector<std::string> HeadlessApp::window_labels() const {
  std::vector<std::string> out;
  for (const auto& [label, _] : windows_) out.push_back(label);
  return out;
}

// Declares w in the calling method and may return from it, so it must stand as a statement of its
// own at the top of a method returning Status.
#define TM_WINDOW_OR_FAIL(w, label) \
  auto* w = window(label);          \
  if (!w) return missing(label)

Status HeadlessApp::show(std::string_view label) {
  TM_WINDOW_OR_FAIL(w, label);
  w->visible = true;
  return ok();
}
// Hiding also drops the focus, and a later show() does not bring it back.
Status HeadlessApp::hide(std::string_view label) {
  TM_WINDOW_OR_FAIL(w, label);
  w->visible = false;
  w->focused = false;
  return ok();
}
Status HeadlessApp::restore(std::string_view label) {
  TM_WINDOW_OR_FAIL(w, label);
  w->minimized = false;
  return ok();
}
Status HeadlessApp::focus(std::string_view label) {
  TM_WINDOW_OR_FAIL(w, label);
  for (auto& [_, other] : windows_) other.focused = false;
  w->focused = true;
  return ok();
}
Status HeadlessApp::close(std::string_view label) {
  auto it = windows_.find(label);
  if (it == windows_.end()) return missing(label);
  // The key dies with erase() and label might view storage that goes too, so the steps below use
  // this copy.
  const std::string name = it->first;
  // Taken out before the erase, so the callbacks outlive the window and run once the window and
  // its bridge view are gone.
  auto held = std::move(it->second.held_deliveries);
  windows_.erase(it);
  bridge_.remove_view(name);
  // Deliveries the page had not finished are over with the window.
  for (auto& done : held) done(fail("the window closed"));
  if (hooks_.on_window_event) hooks_.on_window_event(*this, name, WindowEvent{WindowEventKind::Destroyed});
  return ok();
}
Status HeadlessApp::set_title(std::string_view label, std::string_view title) {
  TM_WINDOW_OR_FAIL(w, label);
  w->title = std::string(title);
  return ok();
}
Status HeadlessApp::set_zoom(std::string_view label, double factor) {
  TM_WINDOW_OR_FAIL(w, label);
  // Written as a negation so that NaN is refused too, since NaN > 0 is false; infinity is caught
  // by isfinite.
  if (!(factor > 0) || !std::isfinite(factor)) return fail(fmt::format("invalid zoom factor {}", factor));
  w->zoom = factor;
  return ok();
}
Status HeadlessApp::set_size(std::string_view label, LogicalSize inner) {
  TM_WINDOW_OR_FAIL(w, label);
  // Checked before the minimum is applied, so 0 x 0 is an error and is not raised to the minimum.
  if (!(inner.width > 0 && inner.height > 0)) return fail("a window size must be positive");
  if (w->options.min_inner_size) {
    inner.width = std::max(inner.width, w->options.min_inner_size->width);
    inner.height = std::max(inner.height, w->options.min_inner_size->height);
  }
  w->inner = inner;
  return ok();
}
Status HeadlessApp::set_position(std::string_view label, LogicalPosition outer) {
  TM_WINDOW_OR_FAIL(w, label);
  w->position = outer;
  return ok();
}
Status HeadlessApp::maximize(std::string_view label) {
  TM_WINDOW_OR_FAIL(w, label);
  w->maximized = true;
  return ok();
}
Status HeadlessApp::unmaximize(std::string_view label) {
  TM_WINDOW_OR_FAIL(w, label);
  w->maximized = false;
  return ok();
}

// An expr with commas in braces needs its own parentheses, as the preprocessor splits arguments at
// commas that only braces enclose.
#define TM_QUERY(name, type, expr)                                  \
  Result<type> HeadlessApp::name(std::string_view label) const {    \
    const auto* w = window(label);                                  \
    if (!w) return fail(fmt::format("no window labelled {}", label)); \
    return expr;                                                    \
  }

// Geometry is stored in logical units and scaled on reading, rounded to the nearest integer with
// halves away from zero: 101 at scale 1.5 is 151.5 and gives 152. Outer and inner size are equal,
// as no frame is modelled.
TM_QUERY(is_visible, bool, w->visible)
TM_QUERY(is_minimized, bool, w->minimized)
TM_QUERY(is_maximized, bool, w->maximized)
TM_QUERY(is_fullscreen, bool, w->fullscreen)
TM_QUERY(is_focused, bool, w->focused)
TM_QUERY(scale_factor, double, w->scale)
TM_QUERY(outer_position, PhysicalPosition,
         (PhysicalPosition{static_cast<std::int32_t>(std::lround(w->position.x * w->scale)),
                           static_cast<std::int32_t>(std::lround(w->position.y * w->scale))}))
TM_QUERY(outer_size, PhysicalSize,
         (PhysicalSize{static_cast<std::uint32_t>(std::lround(w->inner.width * w->scale)),
                       static_cast<std::uint32_t>(std::lround(w->inner.height * w->scale))}))
TM_QUERY(inner_size, PhysicalSize,
         (PhysicalSize{static_cast<std::uint32_t>(std::lround(w->inner.width * w->scale)),
                       static_cast<std::uint32_t>(std::lround(w->inner.height * w->scale))}))
TM_QUERY(current_url, std::string, w->url)

void HeadlessApp::run_on_main(std::function<void()> fn) {
  std::lock_guard lock(queue_mu_);
  // The earliest possible time counts as due on every pass, so such work runs in the order it was
  // queued.
  queue_.push_back(Queued{std::chrono::steady_clock::time_point::min(), std::move(fn)});
}

void HeadlessApp::run_on_main_after(std::chrono::microseconds delay, std::function<void()> fn) {
  std::lock_guard lock(queue_mu_);
  queue_.push_back(Queued{std::chrono::steady_clock::now() + delay, std::move(fn)});
}

bool HeadlessApp::wait_for_answers(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    {
      std::lock_guard lock(calls_mu_);
      // An entry expires when the last owner of its outcome lets go; the responder's callback is
      // one, so a call still waiting for its answer stays listed.
      std::erase_if(calls_, [](const std::weak_ptr<CallOutcome>& c) { return c.expired(); });
      if (calls_.empty()) return true;
    }
    // Checked after the list, so a zero limit still returns true when nothing is outstanding. The
    // lock is released by now, because work run below may make page calls that take it again.
    if (std::chrono::steady_clock::now() >= deadline) return false;
    run_pending();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

std::size_t HeadlessApp::run_pending() {
  std::size_t n = 0;
  for (;;) {
    std::function<void()> fn;
    std::optional<std::chrono::steady_clock::time_point> wait_until;
    {
      std::lock_guard lock(queue_mu_);
      if (queue_.empty()) return n;
      const auto now = std::chrono::steady_clock::now();
      // Picks the first due entry in queue order, not the one due earliest: if A was queued before
      // B and both times have passed, A runs first even when B was due sooner.
      auto due = std::find_if(queue_.begin(), queue_.end(), [now](const Queued& q) { return q.due <= now; });
      if (due == queue_.end()) {
        wait_until = std::min_element(queue_.begin(), queue_.end(), [](const Queued& a, const Queued& b) {
                       return a.due < b.due;
                     })->due;
      } else {
        fn = std::move(due->fn);
        queue_.erase(due);
      }
    }
    if (wait_until) {
      // Sleeps without the lock, so other threads can go on queueing; their work is seen after the
      // wake-up.
      std::this_thread::sleep_until(*wait_until);
      continue;
    }
    // Runs unlocked, so fn may queue more work; this same loop then runs and counts it before
    // returning.
    fn();
    ++n;
  }
}

void HeadlessApp::exit(int code) {
  // The first completed exit wins. The code is stored between the two events, so exit_code() is
  // still empty in the ExitRequested hook and set in the Exit hook.
  if (exit_code_) return;
  // As the GTK backend does: every window leaves the screen before the run hook runs.
  for (auto& [_, w] : windows_) w.visible = false;
  if (hooks_.on_run_event) hooks_.on_run_event(*this, RunEvent{RunEventKind::ExitRequested, code});
  exit_code_ = code;
  if (hooks_.on_run_event) hooks_.on_run_event(*this, RunEvent{RunEventKind::Exit, code});
}

void HeadlessApp::fire_window_event(std::string_view label, const WindowEvent& event) {
  if (event.kind == WindowEventKind::Focused) {
    // Changes only the named window; the focus flags of the others stay, unlike in focus().
    if (auto* w = window(label)) w->focused = event.focused;
  }
  if (hooks_.on_window_event) hooks_.on_window_event(*this, label, event);
}

void HeadlessApp::user_close(std::string_view label) {
  if (!window(label)) return;
  // The hook may close the window, and label could view that window's own key, so a copy is used
  // from here on.
  const std::string name(label);
  if (hooks_.on_window_event) hooks_.on_window_event(*this, name, WindowEvent{WindowEventKind::CloseRequested});
  // Looked up again because the hook may have closed the window already; a second close() would
  // only fail.
  if (window(name)) (void)close(name);
}

}  // namespace tessmerel::platform::headless
