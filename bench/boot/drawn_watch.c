/* When a window is drawn, read from the X server: the benchmarks' measure of "on screen".
 * Waits for the next top-level window at least <min width> wide to be mapped, then reads its
 * contents each time the server reports it damaged (XDamage) and notes every distinct image
 * with the CLOCK_MONOTONIC time of the damage that led to it. On SIGTERM or SIGINT it prints
 * "mapped <ns>", then "drawn <ns>": the first time the window showed the image it shows at
 * the end (what the program was meant to draw), and "frames <n>", and exits.
 * Prints "WATCHING" once it listens, so that the program to watch is started after it.
 * Given a window id, it watches that window (mapped already) from the start instead: "mapped"
 * is then the time it started, and "drawn" the time of the image the window shows at the end
 * (taken once more before the end: the watch starts from the image the window shows then).
 * Usage: bench_drawn_watch <min width> [<window id>] */
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xdamage.h>
#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static volatile sig_atomic_t stop;
static void on_signal(int sig) { (void)sig; stop = 1; }

static long long now_ns(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (long long)ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

static int ignore_errors(Display *d, XErrorEvent *e) {
  (void)d;
  (void)e;
  return 0;
}

/* The client window in `w` (a window manager's frame holds it beside its own decorations):
 * the window itself or a descendant that carries WM_STATE, at least `width` wide. */
static Window find_client(Display *dpy, Window w, int width, int depth) {
  XWindowAttributes a;
  if (!XGetWindowAttributes(dpy, w, &a) || a.width < width) return 0;
  Atom type = None;
  int format = 0;
  unsigned long n = 0, after = 0;
  unsigned char *data = NULL;
  const Atom wm_state = XInternAtom(dpy, "WM_STATE", False);
  if (XGetWindowProperty(dpy, w, wm_state, 0, 2, False, AnyPropertyType, &type, &format, &n, &after, &data) ==
          Success &&
      type != None) {
    if (data) XFree(data);
    return w;
  }
  if (data) XFree(data);
  if (depth >= 3) return 0;
  Window root, parent, *children = NULL;
  unsigned count = 0;
  Window found = 0;
  if (XQueryTree(dpy, w, &root, &parent, &children, &count))
    for (unsigned i = 0; i < count && !found; i++) found = find_client(dpy, children[i], width, depth + 1);
  if (children) XFree(children);
  return found;
}

/* FNV-1a over the image's pixels. */
static uint64_t image_hash(Display *dpy, Window w, int *ok) {
  XWindowAttributes a;
  *ok = 0;
  if (!XGetWindowAttributes(dpy, w, &a) || a.map_state != IsViewable) return 0;
  XImage *im = XGetImage(dpy, w, 0, 0, (unsigned)a.width, (unsigned)a.height, AllPlanes, ZPixmap);
  if (!im) return 0;
  uint64_t h = 1469598103934665603ULL;
  for (int y = 0; y < im->height; y++) {
    const unsigned char *row = (const unsigned char *)im->data + (size_t)y * (size_t)im->bytes_per_line;
    for (int i = 0; i < im->width * im->bits_per_pixel / 8; i++) {
      h ^= row[i];
      h *= 1099511628211ULL;
    }
  }
  XDestroyImage(im);
  *ok = 1;
  return h;
}

#define MAX_FRAMES 4096

int main(int argc, char **argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: %s <min width> [<window id>]\n", argv[0]);
    return 2;
  }
  const int width = atoi(argv[1]);
  signal(SIGTERM, on_signal);
  signal(SIGINT, on_signal);
  Display *dpy = XOpenDisplay(NULL);
  if (!dpy) {
    fprintf(stderr, "cannot open the display\n");
    return 1;
  }
  XSetErrorHandler(ignore_errors);
  int damage_event = 0, damage_error = 0;
  if (!XDamageQueryExtension(dpy, &damage_event, &damage_error)) {
    fprintf(stderr, "the X server has no DAMAGE extension\n");
    return 1;
  }
  XSelectInput(dpy, DefaultRootWindow(dpy), SubstructureNotifyMask);

  static long long times[MAX_FRAMES];
  static uint64_t hashes[MAX_FRAMES];
  int frames = 0;
  long long mapped = 0;
  Window client = 0;
  int dirty = 0;
  long long dirty_at = 0;
  if (argc > 2) {
    client = (Window)strtoul(argv[2], NULL, 0);
    mapped = now_ns();
    Damage damage = XDamageCreate(dpy, client, XDamageReportNonEmpty);
    XDamageSubtract(dpy, damage, None, None);
    int ok = 0;
    hashes[0] = image_hash(dpy, client, &ok);
    times[0] = mapped;
    frames = ok ? 1 : 0;
  }
  XSync(dpy, False);
  printf("WATCHING\n");
  fflush(stdout);
  while (!stop) {
    struct pollfd p = {ConnectionNumber(dpy), POLLIN, 0};
    if (XPending(dpy) == 0) poll(&p, 1, 10);
    while (XPending(dpy) > 0) {
      XEvent ev;
      XNextEvent(dpy, &ev);
      if (!client && ev.type == MapNotify) {
        client = find_client(dpy, ev.xmap.window, width, 0);
        /* Without a window manager nothing carries WM_STATE: the mapped window is the client. */
        XWindowAttributes a;
        if (!client && XGetWindowAttributes(dpy, ev.xmap.window, &a) && a.width >= width && a.class == InputOutput &&
            !a.override_redirect)
          client = ev.xmap.window;
        if (client) {
          mapped = now_ns();
          /* Reported again each time its damage goes from none to some: emptied at once, and
           * after each report. */
          Damage damage = XDamageCreate(dpy, client, XDamageReportNonEmpty);
          XDamageSubtract(dpy, damage, None, None);
          dirty = 1;
          dirty_at = mapped;
        }
      } else if (client && ev.type == damage_event + XDamageNotify) {
        XDamageNotifyEvent *d = (XDamageNotifyEvent *)&ev;
        XDamageSubtract(dpy, d->damage, None, None);
        if (!dirty) dirty_at = now_ns();
        dirty = 1;
      }
    }
    if (dirty && frames < MAX_FRAMES) {
      int ok = 0;
      const uint64_t h = image_hash(dpy, client, &ok);
      dirty = 0;
      if (ok && (frames == 0 || hashes[frames - 1] != h)) {
        times[frames] = dirty_at;
        hashes[frames] = h;
        frames++;
      }
    }
  }
  printf("mapped %lld\n", mapped);
  /* Images are noted only when they change: the last one is the final image, come for good. */
  if (frames > 0) printf("drawn %lld\n", times[frames - 1]);
  printf("frames %d\n", frames);
  XCloseDisplay(dpy);
  return 0;
}
