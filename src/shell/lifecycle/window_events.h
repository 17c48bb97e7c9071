// The window-event hook: the account of focused time, the work that waits for the user's
// attention when `main` gains the focus, the notice window kept against `main`, and the end
// of the application when `main` closes.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "platform/platform.h"
#include "runtime/clock.h"
#include "runtime/task.h"

namespace tessmerel {

struct ShellState;

// The least time between two health-and-account tasks started by focusing `main`.
inline constexpr std::chrono::seconds kFocusCheckSpacing{5};
// A downloaded update is recalled on focus at most this often.
inline constexpr std::chrono::seconds kUpdateReminderSpacing{900};

// What the hook needs beyond the state: the clock and the way tasks are started (tests pass a
// manual clock and collect the tasks; the defaults are the real clock and the global runtime).
struct WindowEventEnv {
  runtime::Clock* clock = nullptr;                            // null: the real clock
  std::function<void(runtime::Task<void>)> spawn;             // empty: runtime::spawn
};

// True when an update check (or its reminder) is due: no time kept, the wall clock went back,
// or at least 900 seconds passed.
bool is_check_due(std::optional<std::chrono::system_clock::time_point> last,
                  std::chrono::system_clock::time_point now);

// The hook. `state` is null until the setup hook has made the shared state; every branch then
// does nothing. Runs on the main thread and never waits.
void on_window_event(const std::shared_ptr<ShellState>& state, platform::App& app, std::string_view label,
                     const platform::WindowEvent& event, const WindowEventEnv& env = {});

}  // namespace tessmerel
