#include "e2e/first_frame.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>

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

std::optional<Image> read_image(Display* dpy, Window w, int width, int height) {
  XImage* im = XGetImage(dpy, w, 0, 0, unsigned(width), unsigned(height), AllPlanes, ZPixmap);
  if (!im) return std::nullopt;
  Image out{width, height, std::vector<std::uint32_t>(std::size_t(width) * std::size_t(height))};
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) out.pixels[std::size_t(y) * width + x] = std::uint32_t(XGetPixel(im, x, y)) & 0xffffff;
  XDestroyImage(im);
  return out;
}

// The window itself or a descendant (a window manager's frame holds the client) that is
// `width` wide and mapped.
Window find_client(Display* dpy, Window w, int width, int depth = 0) {
  XWindowAttributes a;
  if (!XGetWindowAttributes(dpy, w, &a)) return 0;
  if (a.width == width && a.map_state != IsUnmapped) return w;
  if (depth >= 3) return 0;
  Window root = 0, parent = 0, *children = nullptr;
  unsigned n = 0;
  if (!XQueryTree(dpy, w, &root, &parent, &children, &n)) return 0;
  Window found = 0;
  for (unsigned i = 0; i < n && !found; ++i) found = find_client(dpy, children[i], width, depth + 1);
  if (children) XFree(children);
  return found;
}

}  // namespace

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
  Image screen;
  std::thread thread;
  std::atomic<bool> stop{false};
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<WindowFrame> frame;
  std::string why = "no window of that width came on screen";

  void watch() {
    Window client = 0;
    SteadyClock::time_point mapped_at;
    while (!stop) {
      if (!client) {
        pollfd p{ConnectionNumber(dpy), POLLIN, 0};
        if (XPending(dpy) == 0) ::poll(&p, 1, 20);
        while (!client && XPending(dpy) > 0) {
          XEvent ev;
          XNextEvent(dpy, &ev);
          if (ev.type == MapNotify) client = find_client(dpy, ev.xmap.window, width);
        }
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
      // Read about every 2 ms: well within a frame, without starving the application.
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      auto image = read_image(dpy, client, a.width, a.height);
      if (!image) continue;
      bool differs = false;
      for (int j = 0; j < image->height && !differs; ++j)
        for (int i = 0; i < image->width && !differs; ++i) {
          const int sx = x + i, sy = y + j;
          if (sx < 0 || sy < 0 || sx >= screen.width || sy >= screen.height) continue;
          differs = image->pixels[std::size_t(j) * image->width + i] !=
                    screen.pixels[std::size_t(sy) * screen.width + sx];
        }
      if (!differs) continue;
      std::lock_guard lock(mutex);
      frame = WindowFrame{image->width, image->height, std::move(image->pixels),
                          std::chrono::duration<double, std::milli>(SteadyClock::now() - mapped_at).count()};
      changed.notify_all();
      return;
    }
  }
};

FirstFrameWatch::FirstFrameWatch(const std::string& display, int width) : state_(std::make_unique<State>()) {
  XSetErrorHandler(ignore_errors);
  state_->width = width;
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
  if (auto screen = read_image(dpy, root, a.width, a.height)) state_->screen = std::move(*screen);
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

std::string FirstFrameWatch::why() const {
  std::lock_guard lock(state_->mutex);
  return state_->why;
}

}  // namespace tessmerel::e2e
