// Windows made ahead of their use (App::prepare_window): a small window of our own pages opens
// without a window, a view or a page to make. The spare is hidden (unmapped) and in no list: it
// is not in windows_, its window events reach no one, and the X server shows nothing of it, so
// neither the user nor a window manager can reach it. Its page loads and draws in the hidden
// window (a hidden page draws at once, without waiting for a frame).
//
// create_window of its label takes it when it fits: it is placed and sized as asked, its page
// draws the state of the moment (AppHooks::redraw_page), and then it comes on screen: a
// frameless one mapped under an empty shape (gtk_first_draw.cpp) until the engine's first frame
// of the whole view has reached this process (gtk_frame_watch.cpp), a decorated one shown at
// once. The first-draw time limit
// holds as for a new window. With keep_spare the next one is made once the window is gone.
//
// What is made ahead (a spare, the web process of our pages) waits while the process is short
// of descriptors: the engine ends the whole process when it cannot get one, and nobody waits
// for what is made ahead.
#include <cmath>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "platform/gtk/gtk_app_impl.h"
#include "platform/services/descriptors.h"
#include "platform/services/menus.h"
#include "platform/services/trace_mark.h"

namespace tessmerel::platform::gtk {
namespace {

// How often what waits for room looks again.
constexpr guint kRoomRetryMs = 2000;

// Ready once the page has drawn its first screen; hidden, it draws without a frame.
constexpr const char* kReadyScript = R"(const b = window.__TESSMEREL__;
if (!b || !b.firstScreen) return false;
await b.firstScreen;
return true;)";

// What a spare must share with the window asked for: the rest is set when it is taken.
bool fits(const WindowOptions& spare, const WindowOptions& asked) {
  return asked.visible && asked.show_when_drawn && asked.own_pages_process && spare.url == asked.url &&
         spare.decorations == asked.decorations && spare.owner == asked.owner &&
         spare.user_agent == asked.user_agent && static_cast<bool>(spare.on_navigation) ==
                                                     static_cast<bool>(asked.on_navigation);
}

// Equal minimum and maximum size hints (as for a new window that cannot be resized), or the
// minimum alone, or none.
void set_size_hints(GtkWindow* window, const WindowOptions& o) {
  GdkGeometry geometry{};
  int hints = 0;
  if (!o.resizable) {
    geometry.min_width = geometry.max_width = int(std::lround(o.inner_size.width));
    geometry.min_height = geometry.max_height = int(std::lround(o.inner_size.height));
    hints = GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE;
  } else if (o.min_inner_size) {
    geometry.min_width = int(std::lround(o.min_inner_size->width));
    geometry.min_height = int(std::lround(o.min_inner_size->height));
    hints = GDK_HINT_MIN_SIZE;
  }
  gtk_window_set_geometry_hints(window, nullptr, hints ? &geometry : nullptr, GdkWindowHints(hints));
}

}  // namespace

Status GtkApp::prepare_window(WindowOptions o) {
  if (!o.show_when_drawn || !o.own_pages_process || o.url.empty())
    return fail("only a window of our own pages that shows once drawn can be made ahead");
  if (exit_requested_ || !hooks_.redraw_page || find(o.label) || spare_of(o.label)) return ok();
  GtkWin* owner = nullptr;
  if (auto st = check_new_window(o, owner); !st) return st;
  if (!room_for_ahead("the " + o.label + " window", descriptors_needed(o.own_pages_process), [this, o] {
        if (auto st = prepare_window(o); !st) wlog().warn("could not make a window ahead: {}", st.error());
      }))
    return ok();
  auto w = std::make_unique<GtkWin>();
  w->app = this;
  w->label = o.label;
  w->serial = next_serial_++;
  w->spare = true;
  o.position.reset();  // placed when taken
  build_toplevel(w.get(), o, owner);
  build_web_view(w.get(), o);
  connect_window_signals(w.get());
  w->scale = gtk_widget_get_scale_factor(GTK_WIDGET(w->window));
  GtkWin* wp = w.get();
  const std::string url = o.url;
  w->options = std::move(o);
  spares_.emplace(wp->label, std::move(w));
  gtk_widget_show_all(GTK_WIDGET(wp->box));
  clear_background(wp);
  trace::mark("spare_made", wp->label);
  webkit_web_view_load_uri(wp->view, url.c_str());
  return ok();
}

void GtkApp::warm_own_pages() {
  if (own_pages_view_ || exit_requested_ ||
      !room_for_ahead("the process of our pages", descriptors_needed(/*own_pages_process=*/true),
                      [this] { warm_own_pages(); }))
    return;
  (void)own_pages_view();
}

bool GtkApp::room_for_ahead(const std::string& key, std::size_t needed, std::function<void()> again) {
  const auto short_of = descriptors_short_of(needed);
  if (!short_of) {
    said_waiting_.erase(key);
    return true;
  }
  // Said once while it waits (it may wait for good: a limit too low for it).
  if (said_waiting_.insert(key).second)
    wlog().warn("{} waits: {} file descriptors are left, fewer than {}", key, *short_of, needed);
  waiting_for_room_[key] = std::move(again);
  if (!room_timer_)
    room_timer_ = g_timeout_add(
        kRoomRetryMs,
        +[](gpointer data) -> gboolean {
          auto* self = static_cast<GtkApp*>(data);
          self->room_timer_ = 0;
          self->look_for_room();
          return G_SOURCE_REMOVE;
        },
        this);
  return false;
}

// Each of what waits tries again, and waits again while the room is still short.
void GtkApp::look_for_room() {
  auto waiting = std::exchange(waiting_for_room_, {});
  if (exit_requested_) return;
  for (auto& [key, again] : waiting) again();
  // What no longer waits (made, or no longer wanted) is said again should it wait again.
  std::erase_if(said_waiting_, [this](const std::string& key) { return !waiting_for_room_.contains(key); });
}

void GtkApp::await_spare_ready(GtkWin* w) {
  run_async_script(w, kReadyScript, [ref = WindowRef{w->label, w->serial}](Result<Json> r) {
    GtkWin* spare = ref.spare();
    if (!spare) return;
    spare->spare_ready = r && r->is_boolean() && r->get<bool>();
    if (spare->spare_ready) trace::mark("spare_ready", spare->label);
  });
}

std::unique_ptr<GtkWin> GtkApp::take_spare(const WindowOptions& o) {
  auto it = spares_.find(o.label);
  if (it == spares_.end()) return nullptr;
  if (it->second->spare_ready && !it->second->destroyed && fits(it->second->options, o)) {
    auto w = std::move(it->second);
    spares_.erase(it);
    return w;
  }
  // Not ready yet, or made for other options: it goes (its destroy frees it) and a new window
  // is made as usual.
  gtk_widget_destroy(GTK_WIDGET(it->second->window));
  return nullptr;
}

Status GtkApp::open_spare(std::unique_ptr<GtkWin> w, WindowOptions o, GtkWin* owner) {
  GtkWin* wp = w.get();
  GtkWindow* window = wp->window;
  wp->spare = false;
  gtk_window_set_title(window, o.title.c_str());
  gtk_window_set_transient_for(window, owner ? owner->window : nullptr);
  gtk_window_set_skip_taskbar_hint(window, o.skip_taskbar);
  gtk_window_set_skip_pager_hint(window, o.skip_taskbar);
  gtk_window_set_focus_on_map(window, o.focus_on_open);
  wp->pinned_size = !o.resizable;
  set_size_hints(window, o);
  gtk_window_resize(window, int(std::lround(o.inner_size.width)), int(std::lround(o.inner_size.height)));
  if (o.position) gtk_window_move(window, int(std::lround(o.position->x)), int(std::lround(o.position->y)));
  wp->options = std::move(o);
  const std::string label = wp->label;
  windows_.emplace(label, std::move(w));
  if (services_.menus)
    if (auto st = services_.menus->attach_shortcuts(label); !st) wlog().warn("{}", st.error());

  wp->awaiting_first_draw = true;
  trace::mark("spare_taken", label);
  limit_first_draw_wait(wp, kFirstDrawLimit);
  hooks_.redraw_page(*this, label, [ref = WindowRef{label, wp->serial}](Status drawn) {
    GtkWin* win = ref.find();
    if (!win) return;
    if (!drawn) vlog().warn("the {} page did not take its state: {}", win->label, drawn.error());
    win->app->show_redrawn(win);
  });
  return ok();
}

// The page holds the state of the moment: a decorated window shows now (the engine renders it
// as it is mapped), a frameless one is mapped unseen until the engine's first frame of its whole
// view has reached this process (gtk_frame_watch.cpp).
void GtkApp::show_redrawn(GtkWin* w) {
  if (!w->awaiting_first_draw) return;
  trace::mark("page_redrawn", w->label);
  if (w->options.decorations) return end_first_draw_wait(w);
  set_unseen(w, true);
  gtk_widget_show(GTK_WIDGET(w->window));
  trace::mark("window_mapped_unseen", w->label);
  await_frame_in_view(w);
}

void GtkApp::prepare_again_soon(const WindowOptions& o) {
  if (!o.keep_spare || exit_requested_) return;
  // After the destroy that asked for it has returned, from the main loop.
  auto* options = new WindowOptions(o);
  g_idle_add_full(
      G_PRIORITY_DEFAULT_IDLE,
      +[](gpointer data) -> gboolean {
        if (g_app) {
          if (auto st = g_app->prepare_window(*static_cast<WindowOptions*>(data)); !st)
            wlog().warn("could not make a window ahead: {}", st.error());
        }
        return G_SOURCE_REMOVE;
      },
      options, [](gpointer data) { delete static_cast<WindowOptions*>(data); });
}

// Quitting: the spares go with their views, so that nothing keeps the process of our pages.
void GtkApp::drop_spares() {
  waiting_for_room_.clear();
  if (room_timer_) g_source_remove(room_timer_);
  room_timer_ = 0;
  while (!spares_.empty()) {
    GtkWin* w = spares_.begin()->second.get();
    gtk_widget_destroy(GTK_WIDGET(w->window));  // its destroy moves it out of spares_
    if (!spares_.empty() && spares_.begin()->second.get() == w) spares_.erase(spares_.begin());
  }
}

}  // namespace tessmerel::platform::gtk
