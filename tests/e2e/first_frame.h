// What a window shows when it first comes on screen, read from the X server: the screen is
// taken once it has settled, then, from the moment the next top-level window of a given width
// is mapped, what the screen shows where it lies is read as fast as the server answers; the
// first image that differs from what the screen showed there before (a window not drawn yet,
// or not let on screen yet, still shows what lay under it) is its first visible frame. A frame
// of one colour is a blank box.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tessmerel::e2e {

struct WindowFrame {
  int width = 0;
  int height = 0;
  std::vector<std::uint32_t> pixels;  // 0xRRGGBB, row by row
  double ms_after_map = 0;            // when it was read, after the window was mapped
  // One colour throughout: nothing of the page is drawn.
  bool blank() const;
  // Writes it as a PNG (through ImageMagick's `convert`); false when that fails.
  bool save_png(const std::filesystem::path& file) const;
};

// What the screen of `display` shows in a rectangle once it stopped changing (the same three
// times, 150 ms apart, for at most `limit`); nothing when it cannot be read.
std::optional<WindowFrame> settled_screen_area(const std::string& display, int x, int y, int width, int height,
                                               std::chrono::milliseconds limit = std::chrono::seconds(5));

class FirstFrameWatch {
 public:
  // Takes the screen of `display` once settled and starts watching for a window `width` wide
  // (a frameless one, or the client inside a window manager's frame); with `frame_slack`, for
  // the window manager's frame round one, up to `frame_slack` wider: what the screen shows of a
  // decorated window as it comes, its frame included.
  FirstFrameWatch(const std::string& display, int width, int frame_slack = 0);
  ~FirstFrameWatch();
  FirstFrameWatch(const FirstFrameWatch&) = delete;
  FirstFrameWatch& operator=(const FirstFrameWatch&) = delete;

  // The first visible frame of that window, once it came within `limit`.
  std::optional<WindowFrame> first_frame(std::chrono::milliseconds limit);
  // What the screen shows where the first frame was read, once it stopped changing (the same
  // three times, 150 ms apart, for at most 5 s): the window as it settled. Ends the watch.
  std::optional<WindowFrame> settled_frame();
  // Why there is none, for messages.
  std::string why() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace tessmerel::e2e
