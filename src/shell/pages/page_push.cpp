#include "shell/pages/page_push.h"

#include <chrono>
#include <functional>
#include <stdexcept>
#include <utility>

#include "platform/platform.h"
#include "runtime/main_thread.h"
#include "shell/core/log_targets.h"
#include "shell/pages/page_state.h"
#include "shell/core/state.h"

namespace tessmerel {
namespace {

constexpr std::string_view kMain = "main";

std::string page_url_from(const std::vector<ParsedUrl>& origins, std::string_view page_name) {
  if (origins.empty()) throw std::logic_error("at least one shell origin");
  std::string url = origins.front().origin();
  if (url.empty()) throw std::logic_error("index.html joins the shell origin");
  url += "/index.html#/";
  url += page_name;
  return url;
}

// The key under which show_page's main-thread part waits (window labels have no spaces).
constexpr std::string_view kShowMain = "show main";

// A page state text up to this size keeps its buffer for the next push.
constexpr std::size_t kKeptText = std::size_t{4} << 20;

// Pushes from tasks come in bursts (a list that changes many times in a row): a delivery from
// a task waits until no push for its window came for this long, so that a long page is
// written, sent and drawn once for the burst rather than once for its first state and again
// for its newest; a single push waits this long once.
constexpr auto kPushQuiet = std::chrono::milliseconds(1);
// However long the burst, its newest state is sent this long after its first push at most.
constexpr auto kPushHold = std::chrono::milliseconds(50);

void delivery_done(ShellState& state, const std::string& label);

// On the main thread: runs `go` once the pushes waiting under `key` have paused (at once when
// they have), taking the key.
void when_settled(ShellState& state, std::string key, std::function<void()> go) {
  auto wait = state.pending_pushes.settle(key, PendingPushes::Clock::now(), kPushQuiet, kPushHold);
  if (!wait) return go();
  state.app.run_on_main_after(std::chrono::ceil<std::chrono::microseconds>(*wait),
                              [s = &state, key = std::move(key), go = std::move(go)]() mutable {
                                when_settled(*s, std::move(key), std::move(go));
                              });
}

// From a task: queues `go` for the main thread behind the pushes of `key`.
void queue_settled(ShellState& state, std::string key, std::function<void()> go) {
  state.app.run_on_main_after(kPushQuiet, [s = &state, key = std::move(key), go = std::move(go)]() mutable {
    when_settled(*s, std::move(key), std::move(go));
  });
}

// On the main thread. A window runs one delivery at a time: while one is under way a push
// only marks the window as waiting, and the end of that delivery sends the state then stored
// (the newest), once. A window that closes meanwhile gets nothing.
void deliver(ShellState& state, const std::string& label) {
  platform::App& app = state.app;
  if (!app.has_window(label)) {
    state.delivery_holds.erase(label);
    return;
  }
  if (auto held = state.delivery_holds.find(label); held != state.delivery_holds.end() && held->second.under_way) {
    held->second.waiting = true;
    return;
  }
  try {
    // Main thread only, and the window layer is done with the text when it returns: one
    // buffer, kept warm, serves every push. The page is written from where it is kept (a
    // copy of a long list would cost more than writing it).
    static thread_local std::string text;
    text.clear();
    append_built_page_state(text, state, label);
    state.delivery_holds[label].under_way = true;
    // `done` may run before emit_json_to_window returns (nothing sent): nothing of the hold
    // is used after the call.
    auto sent = app.emit_json_to_window(label, kPageStateEvent, text,
                                        [s = &state, label](const auto&) { delivery_done(*s, label); });
    if (text.capacity() > kKeptText) std::string().swap(text);
    if (!sent) log_shell().warn("could not update the {} page: {}", label, sent.error());
  } catch (const std::exception& e) {
    log_shell().warn("could not update the {} page: {}", label, e.what());
  }
}

// On the main thread, when the window is done with a delivery (run, failed or closed): the
// window takes the next one, with the newest state, if a push came meanwhile.
void delivery_done(ShellState& state, const std::string& label) {
  auto held = state.delivery_holds.find(label);
  if (held == state.delivery_holds.end()) return;
  const bool waiting = held->second.waiting;
  state.delivery_holds.erase(held);
  if (waiting) deliver(state, label);
}

// On the main thread: shows the page stored in main_page now (the newest one); `anew` loads it
// even where one of our pages is on show.
void show_in_main(ShellState& state, bool anew = false) {
  platform::App& app = state.app;
  if (!app.has_window(kMain)) return;
  // Where main is going, not only where it was: a push to a shell page main is leaving would
  // be lost with it.
  auto current = app.destination_url(kMain);
  if (!anew && current && is_shell_page_url(state, *current)) {
    deliver(state, std::string(kMain));
    return;
  }
  std::string_view kind = page_kind_name(lock_shell_state(state)->main_page);  // a static name
  auto went = app.navigate(kMain, build_shell_page_url(state, kind));
  if (!went) log_shell().error("could not show a page: {}", went.error());
}

}  // namespace

PageStatePayload page_state_payload(const PageState& state) {
  return PageStatePayload{std::string(kPageStateEvent), serialize_page_state(state)};
}

std::string page_state_text(ShellState& state, std::string_view label) {
  std::string text;
  append_built_page_state(text, state, label);
  return text;
}

void push_page_state(ShellState& state, std::string_view label) {
  if (runtime::is_main_thread()) return deliver(state, std::string(label));
  // A delivery already waiting for this window builds the state when it runs, so it carries
  // this push's changes too; so does a waiting show_page for `main`.
  if (label == kMain && state.pending_pushes.waiting(kShowMain)) return;
  if (!state.pending_pushes.add(label)) return;
  queue_settled(state, std::string(label), [s = &state, label = std::string(label)] { deliver(*s, label); });
}

namespace {

void store_and_show(ShellState& state, PageView view, bool anew) {
  const std::string_view kind = page_kind_name(view);
  log_shell().info("showing the {} page", kind);
  {
    auto core = lock_shell_state(state);
    core->main_space = MainSpace::ShellPage;
    // The page replaced is freed after the lock (a long list takes a while), where it does not
    // hold up the main thread writing the newest one.
    std::swap(core->main_page, view);
  }
  if (anew) return state.app.run_on_main([s = &state] { show_in_main(*s, true); });
  if (runtime::is_main_thread()) return show_in_main(state);
  if (!state.pending_pushes.add(kShowMain)) return;
  queue_settled(state, std::string(kShowMain), [s = &state] { show_in_main(*s); });
}

}  // namespace

void show_page(ShellState& state, PageView view) { store_and_show(state, std::move(view), false); }

void show_page_anew(ShellState& state, PageView view) { store_and_show(state, std::move(view), true); }

std::string build_shell_page_url(const ShellState& state, std::string_view page_name) {
  auto nav = state.nav_state.read();
  return page_url_from(nav->shell_origins, page_name);
}

std::string build_shell_page_url(std::string_view page_name) {
  return page_url_from(build_shell_origins(), page_name);
}

bool is_shell_page_url(const ShellState& state, std::string_view url) {
  auto parsed = parse_url(url);
  if (!parsed) return false;
  auto nav = state.nav_state.read();
  for (const ParsedUrl& origin : nav->shell_origins)
    if (is_same_origin(*parsed, origin)) return true;
  return false;
}

}  // namespace tessmerel
