#include "platform/gtk/test_control_windows.h"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <cmath>
#include <utility>

#include "platform/gtk/gtk_internal.h"

namespace tessmerel::platform::gtk {
namespace {

Json failure(std::string message) { return Json{{"ok", false}, {"error", std::move(message)}}; }
Json success(Json value) { return Json{{"ok", true}, {"value", std::move(value)}}; }

// The frame, the inside of the window, and where its web view lies on the screen (below the
// menu bar of a window that has one): page coordinates start there.
Json describe_frame(GtkWindow* window, GdkWindow* gdk, GtkWidget* view) {
  GdkRectangle frame{};
  gdk_window_get_frame_extents(gdk, &frame);
  gint x = 0, y = 0;
  gdk_window_get_origin(gdk, &x, &y);
  Json out{{"x", frame.x},
           {"y", frame.y},
           {"width", frame.width},
           {"height", frame.height},
           {"inner", {{"x", x}, {"y", y}, {"width", gdk_window_get_width(gdk)}, {"height", gdk_window_get_height(gdk)}}},
           {"scale", gtk_widget_get_scale_factor(GTK_WIDGET(window))}};
  gint vx = 0, vy = 0;
  if (view && gtk_widget_translate_coordinates(view, GTK_WIDGET(window), 0, 0, &vx, &vy))
    out["view"] = {{"x", x + vx},
                   {"y", y + vy},
                   {"width", gtk_widget_get_allocated_width(view)},
                   {"height", gtk_widget_get_allocated_height(view)}};
  return out;
}

// "visible" is the window mapped; "shown" also no longer under the empty shape it waits under
// for its page's first screen (only then can the pointer reach it); "loading" a navigation of
// its page under way (from its start until it commits and finishes, or fails).
Json describe_state(GtkWindow* window, GdkWindow* gdk, WebKitWebView* view, bool unseen) {
  const bool mapped = gtk_widget_get_mapped(GTK_WIDGET(window));
  return Json{{"focused", bool(gtk_window_is_active(window))},
              {"minimized", (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED) != 0},
              {"maximized", bool(gtk_window_is_maximized(window))},
              {"visible", mapped},
              {"shown", mapped && !unseen},
              {"loading", view && webkit_web_view_is_loading(view)}};
}

// The requests to the window manager that change the window's state, by operation name.
using StateRequest = void (*)(GtkWindow*);
StateRequest state_request(const std::string& op) {
  static const std::pair<const char*, StateRequest> kRequests[] = {
      {"minimize", gtk_window_iconify},
      {"restore", gtk_window_deiconify},
      {"maximize", gtk_window_maximize},
      {"unmaximize", gtk_window_unmaximize},
  };
  for (const auto& [name, request] : kRequests)
    if (op == name) return request;
  return nullptr;
}

}  // namespace

bool dispatch_window_op(App& app, const std::string& op, const Json& request, const ControlReply& reply) {
  if (op != "frame" && op != "window_state" && op != "move" && op != "present" && !state_request(op)) return false;
  const std::string label = window_field(request);
  GtkWindow* window = gtk_window_of(app, label);
  GdkWindow* gdk = window ? gtk_widget_get_window(GTK_WIDGET(window)) : nullptr;
  if (!gdk) {
    reply(failure("no realised window labelled " + label));
    return true;
  }
  if (op == "frame") {
    reply(success(describe_frame(window, gdk, GTK_WIDGET(gtk_web_view_of(app, label)))));
  } else if (op == "window_state") {
    reply(success(describe_state(window, gdk, gtk_web_view_of(app, label), gtk_window_unseen(app, label))));
  } else if (op == "move") {
    const auto x = number_field(request, "x");
    const auto y = number_field(request, "y");
    if (x && y) {
      gtk_window_move(window, int(std::lround(*x)), int(std::lround(*y)));
      reply(success(nullptr));
    } else {
      reply(failure("move needs the numbers x and y"));
    }
  } else if (auto request_state = state_request(op)) {
    request_state(window);
    reply(success(nullptr));
  } else {
    // The server's time, as a user's click carries one: a window manager that guards against
    // focus stealing honours a request with a current time stamp.
    const guint32 now = GDK_IS_X11_WINDOW(gdk) ? gdk_x11_get_server_time(gdk) : GDK_CURRENT_TIME;
    gtk_window_present_with_time(window, now);
    reply(success(nullptr));
  }
  return true;
}

}  // namespace tessmerel::platform::gtk
