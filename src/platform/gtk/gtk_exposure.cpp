// A part of a window that comes back on screen (a small window above it shrunk, moved or went)
// is drawn again with its page, not with the window's background.
//
// The X server tells GTK which part of the window it uncovered, and GTK draws that part again:
// the window's background, then the widgets in it. The engine's view, drawing from the frames
// its web process hands over (the engine's own renderer, where WEBKIT_DISABLE_DMABUF_RENDERER is
// not set), paints nothing when it is asked for only a part of itself and no new frame has come
// since: the part uncovered kept the theme's background until something made the page draw
// again (the window brought forward). So a part to draw again that touches the view takes in
// the whole view, which the view paints from the frame it holds.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "platform/gtk/gtk_app_impl.h"

namespace tessmerel::platform::gtk {
namespace {

constexpr const char* kViewKey = "tm-exposed-view";

// Called by GDK with the part of the window to draw again, in the window's coordinates.
void take_in_whole_view(GdkWindow* window, cairo_region_t* region) {
  auto* view = static_cast<GtkWidget*>(g_object_get_data(G_OBJECT(window), kViewKey));
  // The view's place, where it is laid out in this window (not while it is hidden or elsewhere).
  if (!view || !gtk_widget_get_visible(view) || gtk_widget_get_parent_window(view) != window) return;
  GtkAllocation at;
  gtk_widget_get_allocation(view, &at);
  const cairo_rectangle_int_t whole{at.x, at.y, at.width, at.height};
  if (whole.width <= 0 || whole.height <= 0) return;
  if (cairo_region_contains_rectangle(region, &whole) != CAIRO_REGION_OVERLAP_PART) return;
  cairo_region_union_rectangle(region, &whole);
}

}  // namespace

void redraw_view_whole_when_exposed(GtkWin* w) {
  g_signal_connect_after(w->window, "realize", G_CALLBACK(+[](GtkWidget* top, gpointer view) {
                           GdkWindow* window = gtk_widget_get_window(top);
                           if (!window) return;
                           // Held with the GDK window, which goes first when the window is destroyed.
                           g_object_set_data_full(G_OBJECT(window), kViewKey, g_object_ref(view), g_object_unref);
                           gdk_window_set_invalidate_handler(window, take_in_whole_view);
                         }),
                         w->view);
}

}  // namespace tessmerel::platform::gtk
