#pragma once
// Window geometry kept across runs in ".window-state.json" in the configuration folder:
// size, position, maximised, visible, decorations and full-screen of every window except
// those on the deny list ("notice" and "settings"), so only `main` and `agents` come back
// where the user left them.
//
// File: a JSON object keyed by window label, each entry
//   {"width": u32, "height": u32, "x": i32, "y": i32,
//    "maximized": bool, "visible": bool, "decorated": bool, "fullscreen": bool}
// in logical pixels. An unreadable file is warned about and ignored; an entry with a wrong
// shape is skipped (the others still count). Saving merges with the entries already known,
// so a window that is not open keeps its last geometry; the file is replaced atomically.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/result.h"

namespace tessmerel::platform {

inline constexpr std::string_view kWindowStateFileName = ".window-state.json";

// Which parts are saved and restored.
enum StateFlags : std::uint32_t {
  kStateSize = 1u << 0,
  kStatePosition = 1u << 1,
  kStateMaximized = 1u << 2,
  kStateVisible = 1u << 3,
  kStateDecorations = 1u << 4,
  kStateFullscreen = 1u << 5,
  kStateAll = 0x3f,
};

// One window's geometry in logical pixels. Size and position are those of the window
// when it is neither maximised nor full-screen (what to come back to).
struct WindowGeometry {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool maximized = false;
  bool visible = true;
  bool decorated = true;
  bool fullscreen = false;
  bool operator==(const WindowGeometry&) const = default;
};

struct WindowStateOptions {
  std::filesystem::path folder;  // the configuration folder (config::config_dir())
  std::string file_name = std::string(kWindowStateFileName);
  std::vector<std::string> denylist = {"notice", "settings"};
  std::uint32_t flags = kStateAll;
  // Changes are written this long after the last one (and at once by save_now()).
  std::chrono::milliseconds debounce{500};
  // Runs `fn` once after `delay` on the main thread; empty = a GLib timeout on the default
  // main context. Tests inject their own.
  std::function<void(std::chrono::milliseconds delay, std::function<void()> fn)> schedule;
};

// ---- pure parts (no display, no timers) ----

// Reads the file's text. Entries of the wrong shape are skipped and listed in `skipped`.
struct ParsedWindowStates {
  std::map<std::string, WindowGeometry> windows;
  std::vector<std::string> skipped;
};
Result<ParsedWindowStates> parse_window_states(std::string_view text);
std::string serialize_window_states(const std::map<std::string, WindowGeometry>& windows);

// What an observed window state does to the stored one: flags outside `flags` keep their
// stored value; while the window is maximised or full-screen its size and position are
// not taken (they are the screen's), so the window comes back to its normal geometry.
WindowGeometry merge_observed(const std::optional<WindowGeometry>& stored,
                              const WindowGeometry& observed, std::uint32_t flags);

// ---- the service ----

class WindowState {
 public:
  virtual ~WindowState() = default;
  // Whether the label's geometry is kept (not on the deny list).
  virtual bool tracks(std::string_view label) const = 0;
  // The geometry to apply when the window is created; none for untracked labels or
  // windows never saved. Only the parts in the flags are meaningful.
  virtual std::optional<WindowGeometry> saved(std::string_view label) const = 0;
  virtual std::uint32_t flags() const = 0;
  // The window moved, resized, changed state or is closing: remember it and write the
  // file after the debounce. Untracked labels are ignored. Main thread.
  virtual void window_changed(std::string_view label, const WindowGeometry& observed) = 0;
  // Writes now (at exit). The error is a full sentence naming the file.
  virtual Status save_now() = 0;
  virtual std::filesystem::path file_path() const = 0;
};

// Loads the file at once (an unreadable file is logged at warn and ignored).
std::unique_ptr<WindowState> make_window_state(WindowStateOptions options);

}  // namespace tessmerel::platform
