// A window that comes on screen with its page drawn (WindowOptions::show_when_drawn), never as
// a blank box.
//
// WebKit draws nothing for a window that is not mapped: a page in a hidden window lays itself
// out, but its first frame on screen is only rendered once the window is mapped, and until it
// arrives the view paints its plain background. So:
//
// - a frameless window is mapped at once with an empty shape (and input shape): the X server
//   shows nothing of it and it takes no pointer, while GTK and WebKit see it mapped and render.
//   Once its page has drawn its first screen, the engine has rendered two frames since and its
//   view holds a frame of its whole area (gtk_frame_watch.cpp), the shape is cleared and the
//   first thing on screen is the drawn page (a window made ahead, whose page drew while it was
//   hidden, waits for its view's first frame alone);
// - a decorated window (its frame is the window manager's, which an empty shape does not hide)
//   stays hidden until its page has drawn its first screen, and is shown then.
//
// Either way, a page that never gets that far shows its window after kFirstDrawLimit from its
// arrival (kFirstLoadLimit from the window's making, for a page that never arrives).
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "platform/gtk/gtk_app_impl.h"
#include "platform/gtk/gtk_internal.h"
#include "platform/services/trace_mark.h"

// Last: Xlib's macros (Status, None, …) would stand for the names above.
#include <gdk/gdkx.h>

namespace tessmerel::platform::gtk {

// Nothing of the window on screen, and no pointer event for it; or (false) all of it again.
void set_unseen(GtkWin* w, bool unseen) {
  GtkWidget* widget = GTK_WIDGET(w->window);
  if (unseen) {
    cairo_region_t* nothing = cairo_region_create();
    gtk_widget_shape_combine_region(widget, nothing);
    gtk_widget_input_shape_combine_region(widget, nothing);
    cairo_region_destroy(nothing);
  } else {
    gtk_widget_shape_combine_region(widget, nullptr);
    gtk_widget_input_shape_combine_region(widget, nullptr);
  }
  w->unseen = unseen;
}

namespace {

// What the page is waited for: its first screen (the bridge's firstScreen, see
// Bridge::page_script) and, in a window that is mapped, two frames rendered after it, the first
// of which holds that screen. A page without the bridge has nothing to wait for.
constexpr const char* kFirstScreenScript = R"(const b = window.__TESSMEREL__;
if (b && b.firstScreen) await b.firstScreen;
if (document.visibilityState === 'visible')
  await new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)));)";

}  // namespace

void GtkApp::clear_background(GtkWin* w) {
  // Realised, a hidden window has its size: its page lays out (and measures itself) as it
  // will show, where an unrealised one would lay out at nothing.
  gtk_widget_realize(GTK_WIDGET(w->window));
  // Without a background of its own the window shows nothing (what lies under it stays on
  // screen) between its coming on screen and its first frame, where the X server would fill it.
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  gdk_window_set_background_pattern(gtk_widget_get_window(GTK_WIDGET(w->window)), nullptr);
  G_GNUC_END_IGNORE_DEPRECATIONS
}

void GtkApp::fill_with_theme_background(GtkWin* w) {
  GtkWidget* widget = GTK_WIDGET(w->window);
  gtk_widget_realize(widget);
  GtkStyleContext* style = gtk_widget_get_style_context(widget);
  GdkRGBA* colour = nullptr;
  gtk_style_context_get(style, gtk_style_context_get_state(style), GTK_STYLE_PROPERTY_BACKGROUND_COLOR, &colour,
                        nullptr);
  if (!colour) return;
  // Only a colour the server can fill with (a theme drawing its windows see-through keeps none).
  if (colour->alpha >= 1) {
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    gdk_window_set_background_rgba(gtk_widget_get_window(widget), colour);
    G_GNUC_END_IGNORE_DEPRECATIONS
    // Only until GTK has painted it: after that a part of it uncovered (the notice above it
    // moved or gone) keeps what it showed until GTK paints it again, instead of flashing the
    // colour first, as a window of GTK's own does.
    g_object_set_data(G_OBJECT(widget), "tm-theme-fill", GINT_TO_POINTER(1));
    g_signal_connect_after(widget, "draw", G_CALLBACK(+[](GtkWidget* painted, cairo_t*, gpointer) -> gboolean {
                             if (!g_object_get_data(G_OBJECT(painted), "tm-theme-fill")) return FALSE;
                             g_object_set_data(G_OBJECT(painted), "tm-theme-fill", nullptr);
                             g_idle_add_full(
                                 G_PRIORITY_DEFAULT_IDLE,
                                 +[](gpointer data) -> gboolean {
                                   GdkWindow* window = gtk_widget_get_window(GTK_WIDGET(data));
                                   if (window && GDK_IS_X11_WINDOW(window))
                                     XSetWindowBackgroundPixmap(GDK_WINDOW_XDISPLAY(window), GDK_WINDOW_XID(window), None);
                                   return G_SOURCE_REMOVE;
                                 },
                                 g_object_ref(painted), g_object_unref);
                             return FALSE;
                           }),
                     nullptr);
  }
  gdk_rgba_free(colour);
}

void GtkApp::wait_for_first_draw(GtkWin* w) {
  w->awaiting_first_draw = true;
  trace::mark("window_waits", w->label);
  clear_background(w);
  if (!w->options.decorations) {
    set_unseen(w, true);
    gtk_widget_show(GTK_WIDGET(w->window));
  }
  limit_first_draw_wait(w, kFirstLoadLimit);
}

void GtkApp::limit_first_draw_wait(GtkWin* w, std::chrono::milliseconds limit) {
  if (w->first_draw_limit) g_source_remove(w->first_draw_limit);
  w->first_draw_limit = g_timeout_add_full(
      G_PRIORITY_DEFAULT, guint(limit.count()),
      [](gpointer data) -> gboolean {
        if (GtkWin* win = static_cast<WindowRef*>(data)->find()) {
          win->first_draw_limit = 0;  // this source ends here
          vlog().info("the {} window shows before its page has drawn", win->label);
          trace::mark("window_shown_undrawn", win->label);
          win->app->end_first_draw_wait(win);
        }
        return G_SOURCE_REMOVE;
      },
      new WindowRef{w->label, w->serial}, [](gpointer data) { delete static_cast<WindowRef*>(data); });
}

void GtkApp::await_first_screen(GtkWin* w) {
  (void)run_async_script(w->label, kFirstScreenScript, [ref = WindowRef{w->label, w->serial}](Result<Json>) {
    if (GtkWin* win = ref.find()) win->app->show_first_screen(win);
  });
}

// The engine has rendered two frames since the page drew its first screen, but the view may not
// hold one that fills it: the page may have asked for another size meanwhile (the notice
// measures its height), and until the engine's frame at that size has reached this process the
// view paints nothing of its page, which on a loaded machine takes a good part of a second. So
// a window mapped unseen stays so until its view holds a frame of its whole area at the
// window's size (gtk_frame_watch.cpp); any frame it holds now was rendered after the first
// screen was drawn, as every frame to come.
void GtkApp::show_first_screen(GtkWin* w) {
  if (!w->awaiting_first_draw) return;
  if (!w->unseen || view_holds_frame(w->view)) return end_first_draw_wait(w);
  trace::mark("first_screen_awaits_frame", w->label);
  await_frame_in_view(w);
}

void GtkApp::end_first_draw_wait(GtkWin* w) {
  if (!w->awaiting_first_draw) return;
  cancel_first_draw_wait(w);
  if (exit_requested_) return;  // quitting: nothing comes on screen any more
  gtk_widget_show(GTK_WIDGET(w->window));
  trace::mark("window_shown", w->label);
  if (w->focus_when_shown) (void)focus(w->label);
}

// Ends the wait without showing the window (one that was mapped unseen is whole again).
void GtkApp::cancel_first_draw_wait(GtkWin* w) {
  w->awaiting_first_draw = false;
  stop_frame_watch(w);
  if (w->first_draw_limit) g_source_remove(w->first_draw_limit);
  w->first_draw_limit = 0;
  if (w->unseen && !w->destroyed) set_unseen(w, false);
}

}  // namespace tessmerel::platform::gtk
