// The notice window: a small frameless window labelled "notice" at the bottom right corner of
// `main`, 400 wide and as tall as its content. It exists only while a notice is on screen. Until
// the page has measured itself its height is estimated from the notice's texts; the page then
// reports its height (fit_notice_height) and the window follows `main` when `main` moves, is
// resized or changes scale.
//
// Sizes and positions are logical units. The public functions may be called from any thread:
// lock work happens at once, window work on the main thread.
#pragma once

#include <optional>
#include <string_view>

#include "platform/platform.h"
#include "shell/core/services.h"
#include "shell/core/shell_types.h"

namespace tessmerel {

struct ShellState;

inline constexpr double kNoticeWidth = 400;
inline constexpr double kNoticeMargin = 16;
inline constexpr double kNoticeMinHeight = 44;
inline constexpr double kNoticeMaxHeight = 480;

// A window's outer position and outer size in logical units.
struct WindowFrame {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  bool operator==(const WindowFrame&) const = default;
};

// Rows a text takes at `width` characters a row (Unicode scalar values); at least one.
double text_rows(std::string_view text, double width);
// The height a notice is expected to need before its page measures it: 44 to 480.
double estimate_notice_height(const Notice& notice);
// The window's outer frame: scale factor, outer position and outer size, the first error
// returned; divided by the scale factor. On the main thread.
platform::Result<WindowFrame> logical_window_frame(const platform::App& app, std::string_view label);
// The outer position that centres a window of this size on `main`'s frame, never left of or
// above it (a window larger than `main` starts at its corner).
platform::LogicalPosition centred_on(const WindowFrame& main, double width, double height);
// The notice's outer position for `main`'s frame: 16 from its right and bottom edges, never left
// of or above `main` (a side that is not a number gives way to the other).
platform::LogicalPosition notice_corner(const WindowFrame& main, double height);
// The settings of the notice window at that place and height.
platform::WindowOptions notice_window_options(const StatePtr& state, double height, platform::LogicalPosition at);
// A frameless window owned by `main` that shows one of our pages and keeps to them: no task-bar
// entry, no focus when it opens, fixed size. The notice and the agents window are such windows.
platform::WindowOptions owned_page_window_options(const StatePtr& state, std::string_view label, double width,
                                                  double height, std::optional<platform::LogicalPosition> at);

// Draws the held notice when `main` is visible, not minimised and the boot is done: builds the
// window (or pushes the new notice to it and grows it) and starts the auto-clear timer of a plain
// notice once it is on screen.
void show_notice_window(const StatePtr& state);
// Calls show_notice_window when a notice is held that is not on screen yet.
void show_pending_notice(const StatePtr& state);
// Sizes the window to the known or estimated height and moves it to `main`'s corner.
void place_notice_window(const StatePtr& state);
// The page's measured height: ceiling, 44 to 480; a new value resizes the window.
void fit_notice_height(const StatePtr& state, double height);
// Forgets the window's state and closes it.
void hide_notice_window(const StatePtr& state);
// The window went away without us (the window manager closed it): nothing is on screen.
void notice_window_destroyed(const StatePtr& state);

}  // namespace tessmerel
