#include <cmath>

#include <fmt/format.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "platform/gtk/gtk_app_impl.h"
#include "platform/gtk/gtk_internal.h"
#include "platform/services/descriptors.h"
#include "platform/services/menus.h"
#include "platform/services/trace_mark.h"
#include "platform/services/window_state.h"

namespace tessmerel::platform::gtk {
namespace {

GdkPixbuf* pixbuf_of(const config::RgbaImage& img) {
  if (img.width == 0 || img.height == 0 || img.pixels.size() != size_t(img.width) * img.height * 4) return nullptr;
  GBytes* bytes = g_bytes_new(img.pixels.data(), img.pixels.size());
  GdkPixbuf* pb = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, int(img.width), int(img.height),
                                            int(img.width) * 4);
  g_bytes_unref(bytes);
  return pb;
}

}  // namespace

GdkPixbuf* gtk_app_icon(App& app) {
  if (!g_app || static_cast<App*>(g_app) != &app || !app.context().default_window_icon) return nullptr;
  return pixbuf_of(*app.context().default_window_icon);
}

// ---- creating a window ----------------------------------------------------------------

Status GtkApp::create_window(WindowOptions o) {
  GtkWin* owner = nullptr;
  if (auto st = check_new_window(o, owner); !st) return st;
  if (auto spare = take_spare(o)) return open_spare(std::move(spare), std::move(o), owner);
  if (auto st = check_descriptors_for(o); !st) return st;
  auto w = std::make_unique<GtkWin>();
  w->app = this;
  w->label = o.label;
  w->serial = next_serial_++;
  build_toplevel(w.get(), o, owner);
  build_web_view(w.get(), o);
  connect_window_signals(w.get());
  apply_saved_geometry(w.get(), o);
  const std::string label = o.label;
  if (auto st = add_and_open(std::move(w), std::move(o)); !st) return st;
  // The application menu's keys work in every window, not only in the one showing the bar.
  if (services_.menus)
    if (auto st = services_.menus->attach_shortcuts(label); !st) wlog().warn("{}", st.error());
  return ok();
}

// Equal minimum and maximum size hints: the window keeps exactly this inner size.
static void pin_size(GtkWindow* window, LogicalSize inner) {
  GdkGeometry geometry{};
  geometry.min_width = geometry.max_width = int(std::lround(inner.width));
  geometry.min_height = geometry.max_height = int(std::lround(inner.height));
  gtk_window_set_geometry_hints(window, nullptr, &geometry, GdkWindowHints(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
}

// A label of its own, and an owner that exists.
Status GtkApp::check_new_window(const WindowOptions& o, GtkWin*& owner) const {
  if (o.label.empty()) return fail("a window needs a label");
  if (find(o.label)) return fail(fmt::format("a window labelled {} already exists", o.label));
  if (o.owner) {
    owner = find(*o.owner);
    if (!owner) return fail(fmt::format("the owner window {} does not exist", *o.owner));
  }
  return ok();
}

// Room for the window's view, and for the web process it starts (any view but one of our pages
// while their process runs).
std::size_t GtkApp::descriptors_needed(bool own_pages_process) const {
  const bool starts_process = !own_pages_process || !own_pages_view_;
  return kEngineReserve + (starts_process ? kWebProcessStart : 0);
}

Status GtkApp::check_descriptors_for(const WindowOptions& o) const {
  const std::size_t needed = descriptors_needed(o.own_pages_process);
  const auto short_of = descriptors_short_of(needed);
  if (!short_of) return ok();
  return fail(fmt::format("too few file descriptors are left to open the {} window ({} left, {} needed)", o.label,
                          *short_of, needed));
}

// The top-level window as the options ask, holding the box of the menu bar and the web view.
void GtkApp::build_toplevel(GtkWin* w, const WindowOptions& o, GtkWin* owner) {
  w->window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_window_set_title(w->window, o.title.c_str());
  gtk_window_set_default_size(w->window, int(std::lround(o.inner_size.width)), int(std::lround(o.inner_size.height)));
  if (o.min_inner_size) {
    GdkGeometry geometry{};
    geometry.min_width = int(std::lround(o.min_inner_size->width));
    geometry.min_height = int(std::lround(o.min_inner_size->height));
    gtk_window_set_geometry_hints(w->window, nullptr, &geometry, GDK_HINT_MIN_SIZE);
  }
  if (o.position) gtk_window_move(w->window, int(std::lround(o.position->x)), int(std::lround(o.position->y)));
  if (owner) gtk_window_set_transient_for(w->window, owner->window);
  gtk_window_set_decorated(w->window, o.decorations);
  gtk_window_set_skip_taskbar_hint(w->window, o.skip_taskbar);
  gtk_window_set_skip_pager_hint(w->window, o.skip_taskbar);
  gtk_window_set_focus_on_map(w->window, o.focus_on_open);
  gtk_window_set_resizable(w->window, TRUE);
  if (!o.resizable) {
    w->pinned_size = true;
    pin_size(w->window, o.inner_size);
  }
  if (!o.minimizable || !o.maximizable || !o.resizable) {
    // What the window manager offers: moving and closing always, the rest as the options say.
    int functions = GDK_FUNC_MOVE | GDK_FUNC_CLOSE;
    if (o.resizable) functions |= GDK_FUNC_RESIZE;
    if (o.minimizable) functions |= GDK_FUNC_MINIMIZE;
    if (o.maximizable) functions |= GDK_FUNC_MAXIMIZE;
    g_object_set_data(G_OBJECT(w->window), "tm-wm-functions", GINT_TO_POINTER(functions));
    g_signal_connect(w->window, "realize", G_CALLBACK(+[](GtkWidget* widget, gpointer) {
                       const int f = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(widget), "tm-wm-functions"));
                       if (GdkWindow* gw = gtk_widget_get_window(widget)) gdk_window_set_functions(gw, GdkWMFunction(f));
                     }),
                     nullptr);
  }
  if (o.with_default_icon && context_->default_window_icon) {
    if (GdkPixbuf* icon = pixbuf_of(*context_->default_window_icon)) {
      gtk_window_set_icon(w->window, icon);
      g_object_unref(icon);
    }
  }

  w->box = GTK_BOX(gtk_box_new(GTK_ORIENTATION_VERTICAL, 0));
  gtk_container_add(GTK_CONTAINER(w->window), GTK_WIDGET(w->box));
}

void GtkApp::connect_window_signals(GtkWin* w) {
  g_signal_connect(w->window, "delete-event",
                   to_cb([](GtkWidget*, GdkEvent*, GtkWin* win) { return win->app->on_delete(win); }), w);
  g_signal_connect(w->window, "destroy", to_cb([](GtkWidget*, GtkWin* win) { win->app->on_destroy(win); }), w);
  g_signal_connect(w->window, "configure-event", to_cb([](GtkWidget*, GdkEvent*, GtkWin* win) {
                     win->app->on_configure(win);
                     return FALSE;
                   }),
                   w);
  g_signal_connect(w->window, "focus-in-event", to_cb([](GtkWidget*, GdkEvent*, GtkWin* win) {
                     win->app->on_focus(win, true);
                     return FALSE;
                   }),
                   w);
  g_signal_connect(w->window, "focus-out-event", to_cb([](GtkWidget*, GdkEvent*, GtkWin* win) {
                     win->app->on_focus(win, false);
                     return FALSE;
                   }),
                   w);
  g_signal_connect(w->window, "window-state-event", to_cb([](GtkWidget*, GdkEventWindowState* ev, GtkWin* win) {
                     win->app->on_state(win, ev->new_window_state);
                     return FALSE;
                   }),
                   w);
  g_signal_connect(w->window, "notify::scale-factor",
                   to_cb([](GObject*, GParamSpec*, GtkWin* win) { win->app->on_scale(win); }), w);
  connect_keys(w);
}

// Saved geometry of tracked windows; a window saved hidden opens hidden.
void GtkApp::apply_saved_geometry(GtkWin* w, WindowOptions& o) {
  std::optional<WindowGeometry> saved;
  if (services_.window_state && services_.window_state->tracks(o.label))
    saved = services_.window_state->saved(o.label);
  if (saved) {
    const auto flags = services_.window_state->flags();
    if ((flags & kStateSize) && saved->width > 0 && saved->height > 0)
      gtk_window_resize(w->window, int(saved->width), int(saved->height));
    if (flags & kStatePosition) gtk_window_move(w->window, saved->x, saved->y);
    if ((flags & kStateMaximized) && saved->maximized) gtk_window_maximize(w->window);
    if ((flags & kStateFullscreen) && saved->fullscreen) gtk_window_fullscreen(w->window);
    if ((flags & kStateDecorations)) gtk_window_set_decorated(w->window, saved->decorated);
    if ((flags & kStateVisible) && !saved->visible) o.visible = false;
  }
}

// Registered under its label, shown, and sent to its first address.
Status GtkApp::add_and_open(std::unique_ptr<GtkWin> w, WindowOptions o) {
  GtkWin* wp = w.get();
  w->options = std::move(o);
  w->scale = gtk_widget_get_scale_factor(GTK_WIDGET(w->window));
  const std::string label = w->label;
  const std::string url = w->options.url;
  const bool visible = w->options.visible;
  const bool when_drawn = visible && w->options.show_when_drawn;
  windows_.emplace(label, std::move(w));

  gtk_widget_show_all(GTK_WIDGET(wp->box));
  if (when_drawn) {
    wait_for_first_draw(wp);
  } else {
    fill_with_theme_background(wp);
    if (visible) gtk_widget_show(GTK_WIDGET(wp->window));
  }
  if (!url.empty()) webkit_web_view_load_uri(wp->view, url.c_str());
  return ok();
}

// ---- window operations ----------------------------------------------------------------

Status GtkApp::show(std::string_view label) {
  auto* w = find(label);
  if (!w) return missing(label);
  if (w->awaiting_first_draw) return ok();  // it shows once its page has drawn
  gtk_widget_show(GTK_WIDGET(w->window));
  return ok();
}
Status GtkApp::hide(std::string_view label) {
  auto* w = find(label);
  if (!w) return missing(label);
  gtk_widget_hide(GTK_WIDGET(w->window));
  cancel_first_draw_wait(w);  // hidden it stays: a wait under way ends without showing it
  return ok();
}
Status GtkApp::restore(std::string_view label) {
  auto* w = find(label);
  if (!w) return missing(label);
  gtk_window_deiconify(w->window);
  return ok();
}
Status GtkApp::focus(std::string_view label) {
  auto* w = find(label);
  if (!w) return missing(label);
  if (w->awaiting_first_draw) {
    w->focus_when_shown = true;
    return ok();
  }
  gtk_window_present_with_time(w->window, GDK_CURRENT_TIME);
  gtk_widget_grab_focus(GTK_WIDGET(w->view));
  return ok();
}
Status GtkApp::close(std::string_view label) {
  auto* w = find(label);
  if (!w) return missing(label);
  gtk_widget_destroy(GTK_WIDGET(w->window));  // "destroy" removes it from the registry
  return ok();
}
Status GtkApp::set_title(std::string_view label, std::string_view title) {
  auto* w = find(label);
  if (!w) return missing(label);
  gtk_window_set_title(w->window, std::string(title).c_str());
  return ok();
}
Status GtkApp::set_zoom(std::string_view label, double factor) {
  auto* w = find(label);
  if (!w) return missing(label);
  if (!(factor > 0) || !std::isfinite(factor)) return fail(fmt::format("invalid zoom factor {}", factor));
  webkit_web_view_set_zoom_level(w->view, factor);
  return ok();
}
Status GtkApp::set_size(std::string_view label, LogicalSize inner) {
  auto* w = find(label);
  if (!w) return missing(label);
  if (!(inner.width >= 1 && inner.height >= 1)) return fail("a window size must be positive");
  if (w->pinned_size) pin_size(w->window, inner);
  gtk_window_resize(w->window, int(std::lround(inner.width)), int(std::lround(inner.height)));
  return ok();
}
Status GtkApp::set_position(std::string_view label, LogicalPosition outer) {
  auto* w = find(label);
  if (!w) return missing(label);
  gtk_window_move(w->window, int(std::lround(outer.x)), int(std::lround(outer.y)));
  return ok();
}
Status GtkApp::maximize(std::string_view label) {
  auto* w = find(label);
  if (!w) return missing(label);
  gtk_window_maximize(w->window);
  return ok();
}
Status GtkApp::unmaximize(std::string_view label) {
  auto* w = find(label);
  if (!w) return missing(label);
  gtk_window_unmaximize(w->window);
  return ok();
}

#define TM_GTK_QUERY(name, type, expr)                                           \
  Result<type> GtkApp::name(std::string_view label) const {                      \
    auto* w = find(label);                                                       \
    if (!w) return fail(fmt::format("no window labelled {}", label));            \
    return expr;                                                                 \
  }

TM_GTK_QUERY(is_visible, bool, bool(gtk_widget_get_visible(GTK_WIDGET(w->window))))
TM_GTK_QUERY(is_minimized, bool, w->minimized)
TM_GTK_QUERY(is_maximized, bool, bool(gtk_window_is_maximized(w->window)))
TM_GTK_QUERY(is_fullscreen, bool, w->fullscreen)
TM_GTK_QUERY(is_focused, bool, bool(gtk_window_is_active(w->window)))
TM_GTK_QUERY(scale_factor, double, double(gtk_widget_get_scale_factor(GTK_WIDGET(w->window))))
TM_GTK_QUERY(current_url, std::string, w->committed_url)
// WebKit's own address of the view is the one a load under way is for (after redirects).
TM_GTK_QUERY(destination_url, std::string,
             webkit_web_view_get_uri(w->view) ? std::string(webkit_web_view_get_uri(w->view)) : w->committed_url)

// The window's frame (decorations included) in logical pixels; before the window is
// realised, the position and size GTK keeps for it.
static GdkRectangle outer_frame(GtkWindow* window) {
  GdkRectangle frame{0, 0, 0, 0};
  if (GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(window))) {
    gdk_window_get_frame_extents(gw, &frame);
  } else {
    gtk_window_get_position(window, &frame.x, &frame.y);
    gtk_window_get_size(window, &frame.width, &frame.height);
  }
  return frame;
}

Result<PhysicalPosition> GtkApp::outer_position(std::string_view label) const {
  auto* w = find(label);
  if (!w) return fail(fmt::format("no window labelled {}", label));
  const int s = gtk_widget_get_scale_factor(GTK_WIDGET(w->window));
  const GdkRectangle frame = outer_frame(w->window);
  return PhysicalPosition{frame.x * s, frame.y * s};
}
Result<PhysicalSize> GtkApp::outer_size(std::string_view label) const {
  auto* w = find(label);
  if (!w) return fail(fmt::format("no window labelled {}", label));
  const int s = gtk_widget_get_scale_factor(GTK_WIDGET(w->window));
  const GdkRectangle frame = outer_frame(w->window);
  return PhysicalSize{std::uint32_t(std::max(0, frame.width * s)), std::uint32_t(std::max(0, frame.height * s))};
}
Result<PhysicalSize> GtkApp::inner_size(std::string_view label) const {
  auto* w = find(label);
  if (!w) return fail(fmt::format("no window labelled {}", label));
  const int s = gtk_widget_get_scale_factor(GTK_WIDGET(w->window));
  int width = 0, height = 0;
  gtk_window_get_size(w->window, &width, &height);
  return PhysicalSize{std::uint32_t(std::max(0, width * s)), std::uint32_t(std::max(0, height * s))};
}

// Whether the button of the window's last press is still held down (asked of the X server:
// the page's request comes after the press, and the release may have come in between).
static bool press_still_held(GtkWindow* window, guint button) {
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
  GdkSeat* seat = gdk ? gdk_display_get_default_seat(gdk_window_get_display(gdk)) : nullptr;
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (!pointer) return false;
  GdkModifierType mask = GdkModifierType(0);
  gdk_window_get_device_position(gdk, pointer, nullptr, nullptr, &mask);
  return button >= 1 && button <= 5 && (mask & (GDK_BUTTON1_MASK << (button - 1))) != 0;
}

Status GtkApp::start_dragging(std::string_view label) {
  auto* w = find(label);
  if (!w) return missing(label);
  if (!w->press_button) return fail("no button press to drag from");
  // A click let go before its request arrived moves nothing: a move started then would have
  // the window follow the pointer until the next click.
  if (!press_still_held(w->window, w->press_button)) {
    trace::mark("drag_let_go", label);
    return ok();
  }
  gtk_window_begin_move_drag(w->window, int(w->press_button), w->press_root_x, w->press_root_y, w->press_time);
  trace::mark("drag_started", label);
  return ok();
}

Status GtkApp::toggle_maximize(std::string_view label) {
  auto* w = find(label);
  if (!w) return missing(label);
  // A window that cannot be maximised (or resized) stays as it is.
  if (!w->options.maximizable || !w->options.resizable) return ok();
  if (gtk_window_is_maximized(w->window)) gtk_window_unmaximize(w->window);
  else gtk_window_maximize(w->window);
  return ok();
}

// ---- window signals -------------------------------------------------------------------

gboolean GtkApp::on_delete(GtkWin* w) {
  if (w->spare) return TRUE;  // never on screen: nothing to ask anyone
  const std::string label = w->label;
  remember_geometry(w);
  fire(label, WindowEvent{WindowEventKind::CloseRequested});
  return FALSE;  // the close goes on
}

void GtkApp::on_destroy(GtkWin* w) {
  if (w->destroyed) return;
  w->destroyed = true;
  cancel_first_draw_wait(w);
  const std::string label = w->label;
  bridge_.remove_view(label);
  if (w->spare) return forget_spare(w);
  if (services_.menus) services_.menus->detach(label);
  // The engine may still signal on the view as it goes (a load cut short, say): none of that
  // reaches the record any more, so that it can be freed.
  disconnect_signals(w);
  auto it = windows_.find(label);
  if (it != windows_.end()) {
    bury(w, std::move(it->second));
    windows_.erase(it);
  }
  // Deliveries the engine had not finished are over with the window.
  end_deliveries(w, "the window closed");
  prepare_again_soon(w->options);
  fire(label, WindowEvent{WindowEventKind::Destroyed});
  if (windows_.empty() && !exit_requested_) exit(0);  // the last window closed
}

// A spare that goes (not taken, quitting, or destroyed from outside) is freed as a window is.
void GtkApp::forget_spare(GtkWin* w) {
  disconnect_signals(w);
  end_deliveries(w, "the window closed");
  auto it = spares_.find(w->label);
  if (it != spares_.end() && it->second.get() == w) {
    bury(w, std::move(it->second));
    spares_.erase(it);
  }
}

// Its view and content manager let go now, the record freed from the main loop.
void GtkApp::bury(GtkWin* w, std::unique_ptr<GtkWin> record) {
  if (w->view) g_object_unref(w->view);
  if (w->ucm) g_object_unref(w->ucm);
  if (w->guard_script) webkit_user_script_unref(w->guard_script);
  w->guard_script = nullptr;
  w->view = nullptr;
  w->ucm = nullptr;
  graveyard_.push_back(std::move(record));
  free_graveyard_soon();
}

void GtkApp::disconnect_signals(GtkWin* w) {
  for (gpointer object : {gpointer(w->window), gpointer(w->view), gpointer(w->ucm)})
    if (object) g_signal_handlers_disconnect_matched(object, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, w);
}

// Freed from the main loop itself, once whatever was running when the window went (a page's
// call that closed it, say) has returned.
void GtkApp::free_graveyard_soon() {
  if (graveyard_idle_) return;
  graveyard_idle_ = g_idle_add_full(
      G_PRIORITY_DEFAULT,
      +[](gpointer data) -> gboolean {
        auto* self = static_cast<GtkApp*>(data);
        self->graveyard_idle_ = 0;
        self->graveyard_.clear();
        return G_SOURCE_REMOVE;
      },
      this, nullptr);
}

void GtkApp::end_deliveries(GtkWin* w, const char* why) {
  // What the page held of earlier deliveries is gone with them, or cannot be counted on.
  bridge_.forget_deliveries(w->label);
  auto under_way = std::move(w->deliveries_under_way);
  w->deliveries_under_way.clear();
  for (auto& d : under_way)
    if (*d) {
      StatusCallback fn = std::move(*d);
      *d = nullptr;
      fn(fail(why));
    }
}

void GtkApp::remember_geometry(GtkWin* w) {
  if (geometry_frozen_ || !services_.window_state || !services_.window_state->tracks(w->label)) return;
  WindowGeometry g;
  int x = 0, y = 0, width = 0, height = 0;
  gtk_window_get_position(w->window, &x, &y);
  gtk_window_get_size(w->window, &width, &height);
  g.x = x;
  g.y = y;
  g.width = std::uint32_t(std::max(0, width));
  g.height = std::uint32_t(std::max(0, height));
  g.maximized = gtk_window_is_maximized(w->window);
  // A window waiting for its page's first state is on its way to the screen.
  g.visible = gtk_widget_get_visible(GTK_WIDGET(w->window)) || w->awaiting_first_draw;
  g.decorated = gtk_window_get_decorated(w->window);
  g.fullscreen = w->fullscreen;
  services_.window_state->window_changed(w->label, g);
}

void GtkApp::on_configure(GtkWin* w) {
  if (w->spare) return;
  auto pos = outer_position(w->label);
  auto size = inner_size(w->label);
  if (pos && *pos != w->last_position) {
    w->last_position = *pos;
    WindowEvent ev{WindowEventKind::Moved};
    ev.position = *pos;
    fire(w->label, ev);
  }
  if (!find(w->label)) return;
  if (size && *size != w->last_size) {
    w->last_size = *size;
    WindowEvent ev{WindowEventKind::Resized};
    ev.size = *size;
    fire(w->label, ev);
  }
  if (find(w->label)) remember_geometry(w);
}

void GtkApp::on_focus(GtkWin* w, bool in) {
  if (w->spare) return;
  if (w->focused == in) return;
  w->focused = in;
  WindowEvent ev{WindowEventKind::Focused};
  ev.focused = in;
  fire(w->label, ev);
}

void GtkApp::on_state(GtkWin* w, GdkWindowState state) {
  if (w->spare) return;
  const bool minimized = state & GDK_WINDOW_STATE_ICONIFIED;
  // Into the task bar or back: a window manager may draw the frame elsewhere on the way (openbox
  // slides it from the bottom of the screen as it restores the window), and a position read then
  // is not the window's. The first configure after that reports the position as a move, even
  // when it is the one last reported, so that what was placed from the passing frame follows.
  if (minimized != w->minimized) w->last_position = PhysicalPosition{INT32_MIN, INT32_MIN};
  w->minimized = minimized;
  w->maximized = state & GDK_WINDOW_STATE_MAXIMIZED;
  w->fullscreen = state & GDK_WINDOW_STATE_FULLSCREEN;
  remember_geometry(w);
}

void GtkApp::on_scale(GtkWin* w) {
  if (w->spare) return;
  const int s = gtk_widget_get_scale_factor(GTK_WIDGET(w->window));
  if (s == w->scale) return;
  w->scale = s;
  WindowEvent ev{WindowEventKind::ScaleFactorChanged};
  ev.scale_factor = s;
  if (auto size = inner_size(w->label)) ev.size = *size;
  fire(w->label, ev);
}

}  // namespace tessmerel::platform::gtk
