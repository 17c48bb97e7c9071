#pragma once
// When a change of a page is on screen, read from the X server: the real-window benchmarks'
// measure of "painted", the same for every kind of change (a push, a script of the page, a
// script sent into it), outside the web engine.
//
// A thread of its own, on an X connection of its own, watches one window's damage (XDamage).
// Each time the server reports the window damaged, it reads a rectangle of it (the part a
// measure looks at) and notes the time of that damage (CLOCK_MONOTONIC) and a hash of what the
// rectangle shows, when it differs from the last one noted; and the CPU time the benchmark's
// main thread had spent by then. A measure then asks for the first time the rectangle showed
// the image it shows once everything has settled: its change painted.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xdamage.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tessmerel::bench {

inline std::int64_t monotonic_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return std::int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

inline double cpu_ms(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

struct ScreenRect {
  int x = 0, y = 0, width = 0, height = 0;
};

class ScreenWatch {
 public:
  // One image the rectangle showed: from the damage that led to it.
  struct Change {
    std::int64_t at_ns = 0;
    std::uint64_t hash = 0;
    double main_cpu_ms = 0;  // the main thread's CPU time then
  };

  // Watches `window` (an X window id) on the display of $DISPLAY; the main thread is the caller's.
  // Empty, with `why` set, when the display or its DAMAGE extension is missing.
  static std::unique_ptr<ScreenWatch> open(unsigned long window, std::string& why) {
    std::unique_ptr<ScreenWatch> w(new ScreenWatch);
    w->window_ = window;
    pthread_getcpuclockid(pthread_self(), &w->main_cpu_);
    w->reader_ = XOpenDisplay(nullptr);
    w->events_ = XOpenDisplay(nullptr);
    int event_base = 0, error_base = 0;
    if (!w->reader_ || !w->events_) {
      why = "cannot open the display";
      return nullptr;
    }
    if (!XDamageQueryExtension(w->events_, &event_base, &error_base)) {
      why = "the X server has no DAMAGE extension";
      return nullptr;
    }
    w->damage_event_ = event_base + XDamageNotify;
    w->wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    w->damage_ = XDamageCreate(w->events_, window, XDamageReportNonEmpty);
    XSync(w->events_, False);
    w->thread_ = std::thread([raw = w.get()] { raw->run(); });
    return w;
  }

  ~ScreenWatch() {
    stop_ = true;
    if (wake_ >= 0) {
      const std::uint64_t one = 1;
      (void)!write(wake_, &one, sizeof one);
    }
    if (thread_.joinable()) thread_.join();
    if (wake_ >= 0) close(wake_);
    if (events_) XCloseDisplay(events_);
    if (reader_) XCloseDisplay(reader_);
  }
  ScreenWatch(const ScreenWatch&) = delete;
  ScreenWatch& operator=(const ScreenWatch&) = delete;

  // From now on, notes the images of `rect` (window coordinates); forgets the ones noted before.
  // Returns the hash of what it shows now.
  std::optional<std::uint64_t> watch(ScreenRect rect) {
    const auto now = hash_of(reader_, rect);
    std::lock_guard lock(mu_);
    rect_ = rect;
    changes_.clear();
    last_ = now;
    return now;
  }

  // What the watched rectangle shows now (read on the caller's connection).
  std::optional<std::uint64_t> current() {
    ScreenRect rect;
    {
      std::lock_guard lock(mu_);
      rect = rect_;
    }
    return hash_of(reader_, rect);
  }

  // The first change, at or after `since_ns`, to the image `final` (what the rectangle shows once
  // settled): when the change a measure made was painted.
  std::optional<Change> first_to(std::uint64_t final, std::int64_t since_ns) const {
    std::lock_guard lock(mu_);
    for (const auto& c : changes_)
      if (c.at_ns >= since_ns && c.hash == final) return c;
    return std::nullopt;
  }

  // When the server last reported the window damaged (anywhere); 0 before it ever did.
  std::int64_t last_damage_ns() const { return last_damage_.load(); }

  // When the rectangle last showed a new image since `watch`; none while it has not changed.
  std::optional<std::int64_t> last_change_ns() const {
    std::lock_guard lock(mu_);
    if (changes_.empty()) return std::nullopt;
    return changes_.back().at_ns;
  }

 private:
  ScreenWatch() = default;

  static int ignore_errors(Display*, XErrorEvent*) { return 0; }

  // FNV-1a over the rectangle's pixels; none when it cannot be read (off screen, unmapped).
  std::optional<std::uint64_t> hash_of(Display* dpy, ScreenRect r) const {
    if (r.width <= 0 || r.height <= 0) return std::nullopt;
    auto* old = XSetErrorHandler(ignore_errors);
    XImage* im = XGetImage(dpy, window_, r.x, r.y, unsigned(r.width), unsigned(r.height), AllPlanes, ZPixmap);
    XSetErrorHandler(old);
    if (!im) return std::nullopt;
    std::uint64_t h = 1469598103934665603ULL;
    const int row_bytes = im->width * im->bits_per_pixel / 8;
    for (int y = 0; y < im->height; ++y) {
      const auto* row = reinterpret_cast<const unsigned char*>(im->data) + std::size_t(y) * std::size_t(im->bytes_per_line);
      for (int i = 0; i < row_bytes; ++i) {
        h ^= row[i];
        h *= 1099511628211ULL;
      }
    }
    XDestroyImage(im);
    return h;
  }

  void run() {
    const int x = ConnectionNumber(events_);
    while (!stop_) {
      pollfd fds[2] = {{x, POLLIN, 0}, {wake_, POLLIN, 0}};
      if (XPending(events_) == 0) poll(fds, 2, -1);
      std::int64_t damaged_at = 0;
      while (XPending(events_) > 0) {
        XEvent ev;
        XNextEvent(events_, &ev);
        if (ev.type != damage_event_) continue;
        if (!damaged_at) damaged_at = monotonic_ns();
        XDamageSubtract(events_, reinterpret_cast<XDamageNotifyEvent*>(&ev)->damage, None, None);
      }
      if (!damaged_at) continue;
      last_damage_ = damaged_at;
      const double cpu = cpu_ms(main_cpu_);
      ScreenRect rect;
      {
        std::lock_guard lock(mu_);
        rect = rect_;
      }
      const auto h = hash_of(events_, rect);
      std::lock_guard lock(mu_);
      // A rectangle changed while this one was read is read again at the next damage.
      if (!h || rect.x != rect_.x || rect.y != rect_.y || rect.width != rect_.width || rect.height != rect_.height ||
          h == last_)
        continue;
      last_ = h;
      changes_.push_back({damaged_at, *h, cpu});
    }
  }

  unsigned long window_ = 0;
  clockid_t main_cpu_{};
  Display* reader_ = nullptr;  // the caller's reads
  Display* events_ = nullptr;  // the thread's
  Damage damage_ = 0;
  int damage_event_ = 0;
  int wake_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<std::int64_t> last_damage_{0};
  std::thread thread_;
  mutable std::mutex mu_;
  ScreenRect rect_;
  std::optional<std::uint64_t> last_;
  std::vector<Change> changes_;
};

}  // namespace tessmerel::bench

// Xlib's macros would stand for names of the code that includes this.
#undef Bool
#undef Status
#undef None
#undef True
#undef False
#undef Success
