#include "e2e/first_frame.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>

namespace tessmerel::e2e {
namespace {

using SteadyClock = std::chrono::steady_clock;

// A window may go away or be unmapped between two requests: its errors are expected.
int ignore_errors(Display*, XErrorEvent*) { return 0; }

struct Image {
  int width = 0;
  int height = 0;
  std::vector<std::uint32_t> pixels;
};

// The pixels of a rectangle of a window (of the root window: what the screen shows there).
std::optional<Image> read_image(Display* dpy, Window w, int x0, int y0, int width, int height) {
  XImage* im = XGetImage(dpy, w, x0, y0, unsigned(width), unsigned(height), AllPlanes, ZPixmap);
  if (!im) return std::nullopt;
  Image out{width, height, std::vector<std::uint32_t>(std::size_t(width) * std::size_t(height))};
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) out.pixels[std::size_t(y) * width + x] = std::uint32_t(XGetPixel(im, x, y)) & 0xffffff;
  XDestroyImage(im);
  return out;
}

// The window itself or a descendant (a window manager's frame holds the client) that is
// `width` wide and mapped; with `frame_slack`, the window manager's frame of one: the window
// mapped on the root, `width` to `width` + `frame_slack` wide.
Window find_client(Display* dpy, Window w, int width, int frame_slack = 0, int depth = 0) {
  XWindowAttributes a;
  if (!XGetWindowAttributes(dpy, w, &a)) return 0;
  if (frame_slack > 0)
    return a.width >= width && a.width <= width + frame_slack && a.map_state != IsUnmapped ? w : 0;
  if (a.width == width && a.map_state != IsUnmapped) return w;
  if (depth >= 3) return 0;
  Window root = 0, parent = 0, *children = nullptr;
  unsigned n = 0;
  if (!XQueryTree(dpy, w, &root, &parent, &children, &n)) return 0;
  Window found = 0;
  for (unsigned i = 0; i < n && !found; ++i) found = find_client(dpy, children[i], width, 0, depth + 1);
  if (children) XFree(children);
  return found;
}

// What the screen shows in a rectangle once it stopped changing: the same three times, 150 ms
// apart, for at most `limit` (the last image read then).
std::optional<Image> settled_image(Display* dpy, int x, int y, int width, int height,
                                   std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  const auto until = SteadyClock::now() + limit;
  std::optional<Image> image = read_image(dpy, DefaultRootWindow(dpy), x, y, width, height);
  for (int same = 0; image && same < 2 && SteadyClock::now() < until;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    std::optional<Image> again = read_image(dpy, DefaultRootWindow(dpy), x, y, width, height);
    if (!again) return std::nullopt;
    same = again->pixels == image->pixels ? same + 1 : 0;
    image = std::move(again);
  }
  return image;
}

}  // namespace

std::optional<WindowFrame> settled_screen_area(const std::string& display, int x, int y, int width, int height,
                                               std::chrono::milliseconds limit) {
  if (width <= 0 || height <= 0) return std::nullopt;
  Display* dpy = XOpenDisplay(display.c_str());
  if (!dpy) return std::nullopt;
  XSetErrorHandler(ignore_errors);
  std::optional<Image> image = settled_image(dpy, x, y, width, height, limit);
  XCloseDisplay(dpy);
  if (!image) return std::nullopt;
  return WindowFrame{image->width, image->height, std::move(image->pixels), 0};
}

bool WindowFrame::blank() const {
  for (std::uint32_t p : pixels)
    if (p != pixels.front()) return false;
  return true;
}

bool WindowFrame::save_png(const std::filesystem::path& file) const {
  const std::filesystem::path ppm = file.string() + ".ppm";
  {
    std::ofstream out(ppm, std::ios::binary);
    out << "P6\n" << width << " " << height << "\n255\n";
    for (std::uint32_t p : pixels) {
      const char rgb[3] = {char((p >> 16) & 0xff), char((p >> 8) & 0xff), char(p & 0xff)};
      out.write(rgb, 3);
    }
  }
  const std::string command = "convert '" + ppm.string() + "' '" + file.string() + "' 2>/dev/null";
  const bool ok = std::system(command.c_str()) == 0;
  std::filesystem::remove(ppm);
  return ok;
}

struct FirstFrameWatch::State {
  Display* dpy = nullptr;
  int width = 0;
  int frame_slack = 0;
  Image screen;
  std::thread thread;
  std::atomic<bool> stop{false};
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<WindowFrame> frame;
  int frame_x = 0, frame_y = 0;  // where on the screen the frame was read
  std::string why = "no window of that width came on screen";

  void watch() {
    Window client = 0;
    // Windows mapped on the root that may hold the client: a window manager maps its frame
    // first and the client it reparented into it after (a map the root does not hear of).
    std::vector<Window> frames;
    SteadyClock::time_point mapped_at;
    while (!stop) {
      if (!client) {
        pollfd p{ConnectionNumber(dpy), POLLIN, 0};
        if (XPending(dpy) == 0) ::poll(&p, 1, frames.empty() ? 20 : 1);
        while (!client && XPending(dpy) > 0) {
          XEvent ev;
          XNextEvent(dpy, &ev);
          if (ev.type != MapNotify) continue;
          client = find_client(dpy, ev.xmap.window, width, frame_slack);
          if (!client) frames.push_back(ev.xmap.window);
        }
        for (std::size_t i = 0; !client && i < frames.size(); ++i)
          client = find_client(dpy, frames[i], width, frame_slack);
        if (client) {
          mapped_at = SteadyClock::now();
          std::lock_guard lock(mutex);
          why = "the window came on screen but never showed anything but what lay under it";
        }
        continue;
      }
      XWindowAttributes a;
      int x = 0, y = 0;
      Window child = 0;
      if (!XGetWindowAttributes(dpy, client, &a) ||
          !XTranslateCoordinates(dpy, client, DefaultRootWindow(dpy), 0, 0, &x, &y, &child))
        continue;
      // Read about every 2 ms: well within a frame, without starving the application. What the
      // screen shows where the window is: the window's own contents are undefined where it is
      // not seen (covered, or shaped out).
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      const int x0 = std::max(x, 0), y0 = std::max(y, 0);
      const int width = std::min(x + a.width, screen.width) - x0, height = std::min(y + a.height, screen.height) - y0;
      if (width <= 0 || height <= 0) continue;
      auto image = read_image(dpy, DefaultRootWindow(dpy), x0, y0, width, height);
      if (!image) continue;
      bool differs = false;
      for (int j = 0; j < height && !differs; ++j)
        for (int i = 0; i < width && !differs; ++i)
          differs = image->pixels[std::size_t(j) * width + i] !=
                    screen.pixels[std::size_t(y0 + j) * screen.width + std::size_t(x0 + i)];
      if (!differs) continue;
      std::lock_guard lock(mutex);
      frame_x = x0;
      frame_y = y0;
      frame = WindowFrame{image->width, image->height, std::move(image->pixels),
                          std::chrono::duration<double, std::milli>(SteadyClock::now() - mapped_at).count()};
      changed.notify_all();
      return;
    }
  }
};

FirstFrameWatch::FirstFrameWatch(const std::string& display, int width, int frame_slack)
    : state_(std::make_unique<State>()) {
  XSetErrorHandler(ignore_errors);
  state_->width = width;
  state_->frame_slack = frame_slack;
  state_->dpy = XOpenDisplay(display.c_str());
  if (!state_->dpy) {
    state_->why = "cannot open the display " + display;
    return;
  }
  Display* dpy = state_->dpy;
  const Window root = DefaultRootWindow(dpy);
  XSelectInput(dpy, root, SubstructureNotifyMask);
  XWindowAttributes a;
  XGetWindowAttributes(dpy, root, &a);
  // The screen once it has settled (the last frames of a page drawn just before would count as
  // the new window's).
  std::optional<Image> screen = settled_image(dpy, 0, 0, a.width, a.height);
  if (!screen) screen = read_image(dpy, root, 0, 0, a.width, a.height);
  if (screen) state_->screen = std::move(*screen);
  XSync(dpy, False);
  state_->thread = std::thread([s = state_.get()] { s->watch(); });
}

FirstFrameWatch::~FirstFrameWatch() {
  state_->stop = true;
  if (state_->thread.joinable()) state_->thread.join();
  if (state_->dpy) XCloseDisplay(state_->dpy);
}

std::optional<WindowFrame> FirstFrameWatch::first_frame(std::chrono::milliseconds limit) {
  std::unique_lock lock(state_->mutex);
  state_->changed.wait_for(lock, limit, [&] { return state_->frame.has_value(); });
  return state_->frame;
}

std::optional<WindowFrame> FirstFrameWatch::settled_frame() {
  if (!first_frame(std::chrono::milliseconds(0))) return std::nullopt;
  state_->stop = true;
  if (state_->thread.joinable()) state_->thread.join();  // the display is this thread's from here
  const WindowFrame& first = *state_->frame;
  std::optional<Image> image = settled_image(state_->dpy, state_->frame_x, state_->frame_y, first.width, first.height);
  if (!image) return std::nullopt;
  return WindowFrame{image->width, image->height, std::move(image->pixels), first.ms_after_map};
}

std::string FirstFrameWatch::why() const {
  std::lock_guard lock(state_->mutex);
  return state_->why;
}

}  // namespace tessmerel::e2e
