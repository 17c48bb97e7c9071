/*
 * Keeps the last known geometry of each tracked window in memory and mirrors it in a JSON file.
 * The service loads the file while it is constructed; window_changed then merges each observation
 * into the stored entry, and only a real difference marks the state dirty and asks for a delayed
 * save. Parsing, serializing and merging are free functions without state of their own, while the
 * service and its delayed callback share one Inner. Nothing here locks, so the service's calls and
 * the scheduled callback have to run on the same thread.
 */
#include "platform/services/window_state.h"

#include "platform/services/main_hop.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <limits>
#include <sstream>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

#include <glib.h>

#include "json/generic.h"
#include "platform/services/log.h"
#include "json/text.h"

namespace tessmerel::platform {
namespace {

constexpr std::string_view kLogTarget = "tessmerel_desktop::window_state";
constexpr std::uint32_t kLargestSide = 100000;

// Leaves `out` alone unless the value fits T. The JSON library keeps unsigned and signed integers
// apart, so each is compared in its own 64-bit type before the cast. For a 32-bit unsigned T,
// 4294967296 fails the first check (the largest is 4294967295) and -1 fails the second, instead of
// wrapping to a huge width.
template <class T>
bool read_int(const nlohmann::json& entry, const char* key, T& out) {
  auto it = entry.find(key);
  if (it == entry.end() || !it->is_number_integer()) return false;
  if (it->is_number_unsigned()) {
    const auto v = it->get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return false;
    out = static_cast<T>(v);
    return true;
  }
  const auto v = it->get<std::int64_t>();
  if (v < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
      v > static_cast<std::int64_t>(std::numeric_limits<T>::max()))
    return false;
  out = static_cast<T>(v);
  return true;
}

bool read_bool(const nlohmann::json& entry, const char* key, bool& out) {
  auto it = entry.find(key);
  if (it == entry.end() || !it->is_boolean()) return false;
  out = it->get<bool>();
  return true;
}

// All eight fields must be present with the right type, otherwise the whole entry is refused;
// extra keys are ignored. A width written as 800.0 is a floating-point number to the JSON library
// and is refused too.
std::optional<WindowGeometry> read_entry(const nlohmann::json& entry) {
  if (!entry.is_object()) return std::nullopt;
  WindowGeometry g;
  if (!read_int(entry, "width", g.width) || !read_int(entry, "height", g.height) || !read_int(entry, "x", g.x) ||
      !read_int(entry, "y", g.y) || !read_bool(entry, "maximized", g.maximized) ||
      !read_bool(entry, "visible", g.visible) || !read_bool(entry, "decorated", g.decorated) ||
      !read_bool(entry, "fullscreen", g.fullscreen))
    return std::nullopt;
  // A side of 100000 passes and 100001 does not. Only the size is limited: x and y may be
  // negative, as they are on a monitor left of or above the origin.
  if (g.width == 0 || g.height == 0 || g.width > kLargestSide || g.height > kLargestSide) return std::nullopt;
  return g;
}

// Writes a temporary file in the same folder and renames it over the target, so a reader finds
// either the whole old text or the whole new one. The folder must be the same because a rename
// cannot cross file systems. The flush comes before the rename, since a power cut could otherwise
// leave the final name on a file whose data never reached the disk.
Status write_atomically(const std::filesystem::path& path, const std::string& text) {
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return fail("Could not create the folder of " + path.string() + ": " + ec.message() + ".");
  // The process id keeps two running instances from writing into the same temporary file.
  const auto tmp = path.string() + ".tmp-" + std::to_string(::getpid());
  // O_TRUNC allows reuse of a leftover from an earlier process with the same id; O_NOFOLLOW makes
  // the open fail if a symbolic link has that name.
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail("Could not write " + path.string() + ": " + std::generic_category().message(errno) + ".");
  std::size_t done = 0;
  // write() may take fewer bytes than it was given, so the loop goes on from `done`; a call
  // interrupted by a signal is simply repeated.
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Kept before close and unlink, which may overwrite errno.
      const int err = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return fail("Could not write " + path.string() + ": " + std::generic_category().message(err) + ".");
    }
    done += static_cast<std::size_t>(n);
  }
  ::fsync(fd);
  ::close(fd);
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return fail("Could not write " + path.string() + ": " + std::generic_category().message(err) + ".");
  }
  return ok();
}

class WindowStateService final : public WindowState {
 public:
  explicit WindowStateService(WindowStateOptions options) : inner_(std::make_shared<Inner>()) {
    inner_->options = std::move(options);
    // Filled in once here, so window_changed can call it without a test; calling an empty
    // std::function would throw.
    if (!inner_->options.schedule) inner_->options.schedule = invoke_on_main_context_after;
    load();
  }

  bool tracks(std::string_view label) const override {
    const auto& deny = inner_->options.denylist;
    return std::find(deny.begin(), deny.end(), label) == deny.end();
  }

  // The label is tested again because load() takes over every readable entry of the file,
  // including those of windows on the deny list.
  std::optional<WindowGeometry> saved(std::string_view label) const override {
    if (!tracks(label)) return std::nullopt;
    auto it = inner_->windows.find(std::string(label));
    if (it == inner_->windows.end()) return std::nullopt;
    return it->second;
  }

  std::uint32_t flags() const override { return inner_->options.flags; }

  // The order matters: the merge needs the entry as it was before this observation, the correction
  // for maximising works on the merged result, and only the corrected result is compared with the
  // stored one.
  void window_changed(std::string_view label, const WindowGeometry& observed) override {
    if (!tracks(label)) return;
    const std::string key(label);
    std::optional<WindowGeometry> stored;
    if (auto it = inner_->windows.find(key); it != inner_->windows.end()) stored = it->second;
    WindowGeometry merged = merge_observed(stored, observed, inner_->options.flags);
    take_back_maximising_move(key, stored, observed, merged);
    // Window systems often repeat the same state; an unchanged result causes no write.
    if (stored && *stored == merged) return;
    inner_->windows[key] = merged;
    inner_->dirty = true;
    // One timer serves all windows: changes that arrive while it runs are picked up by the same
    // save, which writes the map as it stands when the timer fires.
    if (inner_->save_pending) return;
    inner_->save_pending = true;
    // The timer may outlive the service. With a weak pointer the callback then does nothing, so a
    // change still waiting at that moment reaches the file only through save_now().
    std::weak_ptr<Inner> weak = inner_;
    inner_->options.schedule(inner_->options.debounce, [weak] {
      if (auto inner = weak.lock()) {
        // Cleared before saving, so the next change can schedule a new save even when this one
        // fails.
        inner->save_pending = false;
        // save_now() may have written everything in the meantime; then there is nothing left to
        // do.
        if (inner->dirty) {
          auto st = inner->save();
          if (!st) log::target(kLogTarget).warn("{}", st.error());
        }
      }
    });
  }

  Status save_now() override { return inner_->save(); }

  std::filesystem::path file_path() const override { return inner_->path(); }

 private:
  struct Inner {
    WindowStateOptions options;
    std::map<std::string, WindowGeometry> windows;
    // Per window, the normal geometry as it was before the last change of it that has not
    // been written yet (see take_back_maximising_move).
    std::map<std::string, WindowGeometry> before_last_move;
    // True while `windows` holds a change that no successful save has written.
    bool dirty = false;
    bool save_pending = false;

    std::filesystem::path path() const { return options.folder / options.file_name; }

    // Writes the whole map whether or not it is dirty. Entries of denied labels are left out, so
    // any that were loaded from the file disappear from it at the first save.
    Status save() {
      std::map<std::string, WindowGeometry> kept;
      for (const auto& [label, g] : windows)
        if (std::find(options.denylist.begin(), options.denylist.end(), label) == options.denylist.end())
          kept.emplace(label, g);
      auto st = write_atomically(path(), serialize_window_states(kept));
      if (st) dirty = false;
      // What was written has settled: it is the user's, never a window manager's step on the
      // way into the maximised state.
      before_last_move.clear();
      return st;
    }
  };

  // A window manager that maximises a window (or makes it full-screen) moves it to the corner
  // of the work area first and only then announces the new state (openbox does), so the move
  // arrives looking like the user's own while the window is still normal. When the state then
  // turns maximised or full-screen, the last normal size and position not written yet are
  // taken back, and the window keeps the geometry it had before, to come back to. A change
  // that was already written is left alone (a window manager that announces the state first
  // sends no such move).
  void take_back_maximising_move(const std::string& key, const std::optional<WindowGeometry>& stored,
                                 const WindowGeometry& observed, WindowGeometry& merged) {
    // Example: a window stored at 200,150 is reported at 0,0 while still normal, so 200,150 is
    // remembered here and 0,0 is stored. The next report says maximised: the merge keeps 0,0, and
    // the code below puts 200,150 back.
    auto& before = inner_->before_last_move;
    const bool normal_now = !observed.maximized && !observed.fullscreen;
    if (!stored) return;
    const bool was_normal = !stored->maximized && !stored->fullscreen;
    if (normal_now) {
      // Only a change of geometry counts; showing or hiding the window leaves the remembered one
      // alone. Each new move replaces it, so after A, B, C and then maximising, the window returns
      // to B.
      if (merged.x != stored->x || merged.y != stored->y || merged.width != stored->width ||
          merged.height != stored->height)
        before.insert_or_assign(key, *stored);
      return;
    }
    auto it = before.find(key);
    if (it == before.end()) return;
    // Going from maximised to full-screen, say, keeps the stored normal geometry and merely drops
    // the remembered one.
    if (was_normal) {
      merged.x = it->second.x;
      merged.y = it->second.y;
      merged.width = it->second.width;
      merged.height = it->second.height;
    }
    // Used at most once, so a later change of state cannot bring back an outdated position.
    before.erase(it);
  }

  void load() {
    const auto path = inner_->path();
    std::ifstream in(path, std::ios::binary);
    if (!in) return;  // never saved yet
    std::stringstream buf;
    buf << in.rdbuf();
    auto parsed = parse_window_states(buf.str());
    if (!parsed) {
      log::target(kLogTarget).warn("ignored the window-state file {}: {}", json::one_line(path.string()),
                                   parsed.error());
      return;
    }
    // Skipped entries never enter `windows`, so the next save removes them from the file.
    for (const auto& label : parsed->skipped)
      log::target(kLogTarget).warn("ignored the saved state of window {} in {}: unreadable", json::excerpt(label),
                                   json::one_line(path.string()));
    inner_->windows = std::move(parsed->windows);
  }

  std::shared_ptr<Inner> inner_;
};

}  // namespace

// Only a fault of the whole document is an error. An object with one good and one malformed entry
// succeeds with one label in each list, and an empty object gives two empty lists.
Result<ParsedWindowStates> parse_window_states(std::string_view text) {
  // Read with the strict reader's limits: nesting deep enough to exhaust the stack in a copy
  // is refused, and the error stays short.
  auto parsed = json::parse_generic(text);
  if (!parsed) return fail("the file is not valid JSON: " + parsed.error());
  const nlohmann::json& doc = *parsed;
  if (!doc.is_object()) return fail("the file does not hold a JSON object");
  ParsedWindowStates out;
  for (const auto& [label, entry] : doc.items()) {
    if (auto g = read_entry(entry))
      out.windows.emplace(label, *g);
    else
      out.skipped.push_back(label);
  }
  return out;
}

std::string serialize_window_states(const std::map<std::string, WindowGeometry>& windows) {
  // Starts as an object so that an empty map is written as {} and not as null, which
  // parse_window_states would refuse.
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  for (const auto& [label, g] : windows) {
    doc[label] = {{"width", g.width},         {"height", g.height},   {"x", g.x},
                  {"y", g.y},                 {"maximized", g.maximized}, {"visible", g.visible},
                  {"decorated", g.decorated}, {"fullscreen", g.fullscreen}};
  }
  // A label with invalid UTF-8 is written with replacement characters; the library's default is to
  // throw.
  return doc.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// Example with all flags: stored 800x600 at 50,40 and observed maximised 1920x1080 at 0,0 gives
// 800x600 at 50,40 with `maximized` set. Without a stored entry the parts outside `flags` get the
// defaults of WindowGeometry.
WindowGeometry merge_observed(const std::optional<WindowGeometry>& stored, const WindowGeometry& observed,
                              std::uint32_t flags) {
  WindowGeometry out = stored.value_or(WindowGeometry{});
  const bool normal = !observed.maximized && !observed.fullscreen;
  // Without a stored normal geometry, the maximised size is still better than nothing.
  const bool take_geometry = normal || !stored;
  // A zero side means no usable size and leaves the old one in place. The position has no such
  // test, because 0 is a valid coordinate.
  if ((flags & kStateSize) && take_geometry && observed.width > 0 && observed.height > 0) {
    out.width = observed.width;
    out.height = observed.height;
  }
  if ((flags & kStatePosition) && take_geometry) {
    out.x = observed.x;
    out.y = observed.y;
  }
  if (flags & kStateMaximized) out.maximized = observed.maximized;
  if (flags & kStateVisible) out.visible = observed.visible;
  if (flags & kStateDecorations) out.decorated = observed.decorated;
  if (flags & kStateFullscreen) out.fullscreen = observed.fullscreen;
  return out;
}

std::unique_ptr<WindowState> make_window_state(WindowStateOptions options) {
  return std::make_unique<WindowStateService>(std::move(options));
}

}  // namespace tessmerel::platform
