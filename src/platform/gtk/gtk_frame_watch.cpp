// The wait of a window mapped unseen for the engine's frame of its whole view, watched in this
// process: a window made ahead, from its mapping (see GtkApp::show_redrawn), and a new window
// whose view does not hold one when its page's first screen is drawn (GtkApp::show_first_screen).
//
// A web view paints nothing of its page until the engine has handed this process a frame of
// it, and the engine renders none for a view that was never mapped. When the engine hands a
// frame over, the view asks GTK to redraw it: that invalidates the view's GDK window, also
// while the window is mapped under an empty shape (where GTK then paints nothing). So at each
// invalidation after the mapping the view is drawn apart, into an image of its size that starts
// transparent: once every pixel of it is opaque, the view holds a frame of its whole area, and
// the window can come on screen with it. Not a frame of one colour, though: at a new size (the
// notice fitted to the height its page measured) the engine may hand over a frame of the page's
// background alone before its content is painted in, and the next frame brings the page.
//
// A frame that reaches the view after the mapping holds what the page had drawn before it (the
// state pushed while the window was hidden): the engine renders nothing while it is unmapped.
// One that reaches it after the first screen's two frames holds that screen or a later one.
#include <cstdint>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "platform/gtk/gtk_app_impl.h"
#include "platform/services/trace_mark.h"

namespace tessmerel::platform::gtk {
namespace {

constexpr const char* kWaitKey = "tm-frame-wait";

// The window whose view's GDK window this is, while its wait lasts (freed with the GDK window).
WindowRef* waiting_window(GdkWindow* view_window) {
  return static_cast<WindowRef*>(g_object_get_data(G_OBJECT(view_window), kWaitKey));
}

GdkWindow* view_window(const GtkWin* w) { return gtk_widget_get_window(GTK_WIDGET(w->view)); }

void on_view_invalidated(GdkWindow* window, cairo_region_t*) {
  const WindowRef* ref = waiting_window(window);
  if (!ref || g_object_get_data(G_OBJECT(window), "tm-frame-check")) return;
  // Looked at from the main loop, before GTK's next paint: the view is asking for its redraw
  // from inside the engine's code here.
  g_object_set_data(G_OBJECT(window), "tm-frame-check", GINT_TO_POINTER(1));
  g_idle_add_full(
      G_PRIORITY_HIGH_IDLE,
      [](gpointer data) -> gboolean {
        if (GtkWin* win = static_cast<WindowRef*>(data)->find()) win->app->check_frame_in_view(win);
        return G_SOURCE_REMOVE;
      },
      new WindowRef(*ref), [](gpointer data) { delete static_cast<WindowRef*>(data); });
}

// The window, just let out of its empty shape, is drawn at once from the frame its view holds,
// rather than at GTK's next frame (up to a frame later) or at the X server's expose.
void paint_now(GtkWin* w) {
  GdkWindow* window = gtk_widget_get_window(GTK_WIDGET(w->window));
  if (!window) return;
  gtk_widget_queue_draw(GTK_WIDGET(w->window));
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  gdk_window_process_updates(window, TRUE);
  G_GNUC_END_IGNORE_DEPRECATIONS
}

}  // namespace

bool shows_page(const unsigned char* data, int stride, int width, int height) {
  if (!data || width <= 0 || height <= 0) return false;
  const auto first = *reinterpret_cast<const std::uint32_t*>(data);
  bool one_colour = true;
  for (int y = 0; y < height; ++y) {
    const auto* row = reinterpret_cast<const std::uint32_t*>(data + std::ptrdiff_t(y) * stride);
    for (int x = 0; x < width; ++x) {
      if ((row[x] >> 24) != 0xff) return false;
      one_colour = one_colour && row[x] == first;
    }
  }
  return !one_colour;
}

// Whether the window's widgets are laid out at the size its window has on the screen (not while
// a size the window manager gave it waits to be laid out).
bool laid_out_at_window_size(GtkWidget* view) {
  GtkWidget* top = gtk_widget_get_toplevel(view);
  GdkWindow* window = gtk_widget_get_window(top);
  return window && gtk_widget_get_allocated_width(top) == gdk_window_get_width(window) &&
         gtk_widget_get_allocated_height(top) == gdk_window_get_height(window);
}

bool view_holds_frame(WebKitWebView* view) {
  GtkWidget* widget = GTK_WIDGET(view);
  const int scale = gtk_widget_get_scale_factor(widget);
  const int width = gtk_widget_get_allocated_width(widget) * scale;
  const int height = gtk_widget_get_allocated_height(widget) * scale;
  if (width <= 0 || height <= 0 || !gtk_widget_is_drawable(widget) || !laid_out_at_window_size(widget)) return false;
  cairo_surface_t* image = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
  cairo_surface_set_device_scale(image, scale, scale);
  cairo_t* cr = cairo_create(image);  // a new image surface is transparent throughout
  // What the view paints, through its draw signal: gtk_widget_draw refuses (with a critical
  // warning) a widget GTK has queued to lay out again, as it does for the view when the window's
  // state changes as it is mapped, at the same size. The view paints the frame it holds all the
  // same, and a new size is not taken for this one (above).
  gboolean done = FALSE;
  g_signal_emit_by_name(widget, "draw", cr, &done);
  cairo_destroy(cr);
  cairo_surface_flush(image);
  const bool holds = cairo_surface_status(image) == CAIRO_STATUS_SUCCESS &&
                     shows_page(cairo_image_surface_get_data(image), cairo_image_surface_get_stride(image), width, height);
  cairo_surface_destroy(image);
  return holds;
}

void GtkApp::await_frame_in_view(GtkWin* w) {
  GdkWindow* window = view_window(w);
  if (!window) return;  // not realised: the time limit shows it
  g_object_set_data_full(G_OBJECT(window), kWaitKey, new WindowRef{w->label, w->serial},
                         [](gpointer data) { delete static_cast<WindowRef*>(data); });
  gdk_window_set_invalidate_handler(window, on_view_invalidated);
}

void GtkApp::check_frame_in_view(GtkWin* w) {
  if (GdkWindow* window = view_window(w)) g_object_set_data(G_OBJECT(window), "tm-frame-check", nullptr);
  if (!w->awaiting_first_draw || !w->unseen || !view_holds_frame(w->view)) return;
  trace::mark("frame_in_view", w->label);
  end_first_draw_wait(w);
  if (!w->unseen && gtk_widget_get_mapped(GTK_WIDGET(w->window))) paint_now(w);
}

void GtkApp::stop_frame_watch(GtkWin* w) {
  GdkWindow* window = w->view ? view_window(w) : nullptr;
  if (!window || !waiting_window(window)) return;
  gdk_window_set_invalidate_handler(window, nullptr);
  g_object_set_data(G_OBJECT(window), kWaitKey, nullptr);
}

}  // namespace tessmerel::platform::gtk
