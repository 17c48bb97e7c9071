/*
 * Carries the application from start to end on the main thread. run_gtk_app prepares GTK and the
 * web parts, then the services, the optional test channel and the setup hook, and a failure in one
 * of these returns before the loop starts. Other code reaches the main thread through run_on_main,
 * which queues work on that loop. exit hides the windows, tells the hook and stops the loop;
 * run_loop then reports the end and the application object is destroyed. g_app points at that
 * object meanwhile, and the lookups at the end check it before they use a window record.
 */
#include "platform/gtk/gtk_app.h"

#include <algorithm>

#include <fmt/format.h>
#include <gtk/gtk.h>

#include "platform/gtk/gtk_app_impl.h"
#include "platform/gtk/gtk_internal.h"
#include "config/test_switches.h"
#include "platform/gtk/test_control.h"
#include "platform/services/menus.h"
#include "platform/services/trace_mark.h"

namespace tessmerel::platform::gtk {

GtkApp* g_app = nullptr;

// ---- construction ---------------------------------------------------------------------

GtkApp::GtkApp(std::shared_ptr<const config::AppContext> context, AppHooks hooks)
    : context_(std::move(context)),
      hooks_(std::move(hooks)),
      bridge_(context_->runtime_authority,
              BridgeWindowActions{[this](std::string_view l) { return start_dragging(l); },
                                  [this](std::string_view l) { return toggle_maximize(l); }}) {
  bridge_.set_command_handler(hooks_.invoke_handler);
}

// The order matters. The test channel goes first because its callback holds a raw pointer to this
// object. Each window's handlers are disconnected before its widget is destroyed, so that the
// destruction does not call back into a half-gone application. The idle source is removed before
// the graveyard is emptied, and the web context is released after the views.
GtkApp::~GtkApp() {
  if (theme_handler_) g_signal_handler_disconnect(gtk_settings_get_default(), theme_handler_);
  test_control_.reset();
  drop_spares();
  for (auto& [_, w] : windows_) {
    w->destroyed = true;
    disconnect_signals(w.get());
    // The application is going: a completion that comes later calls nothing.
    for (auto& d : w->deliveries_under_way) *d = nullptr;
    if (w->window) gtk_widget_destroy(GTK_WIDGET(w->window));
  }
  windows_.clear();
  if (graveyard_idle_) g_source_remove(graveyard_idle_);
  graveyard_.clear();
  drop_own_pages_view();
  drop_ping_rule();
  if (web_context_) g_object_unref(web_context_);
  if (data_manager_) g_object_unref(data_manager_);
  if (loop_) g_main_loop_unref(loop_);
  if (g_app == this) g_app = nullptr;
}

Status GtkApp::init_web() {
  if (auto st = init_web_data(); !st) return st;
  refuse_pings_in_web_processes();
  compile_ping_rule();
  register_shell_scheme();
  watch_downloads();
  loop_ = g_main_loop_new(nullptr, FALSE);
  theme_handler_ = g_signal_connect_swapped(gtk_settings_get_default(), "notify::gtk-theme-name",
                                            to_cb([](GtkApp* self) { self->on_theme_changed(); }), this);
  g_signal_connect_swapped(gtk_settings_get_default(), "notify::gtk-application-prefer-dark-theme",
                           to_cb([](GtkApp* self) { self->on_theme_changed(); }), this);
  return ok();
}

// ---- running --------------------------------------------------------------------------

namespace {

// Runs the boxed function once on the main context when `src` dispatches.
void attach_main_task(GSource* src, std::function<void()> fn) {
  // The box belongs to the source: its destroy notify frees it whether the task ran or the source
  // was removed before its turn.
  auto* box = new Boxed<std::function<void()>>{std::move(fn)};
  // An idle source starts at a lower priority than GTK's redraws, so a busy screen could hold
  // tasks back; this puts them level with ordinary events.
  g_source_set_priority(src, G_PRIORITY_DEFAULT);
  g_source_set_callback(
      src,
      [](gpointer data) -> gboolean {
        auto* b = static_cast<Boxed<std::function<void()>>*>(data);
        // A std::exception is logged here because it must not unwind through GLib's C frames.
        try {
          if (b->fn) b->fn();
        } catch (const std::exception& e) {
          wlog().error("a task on the main thread failed: {}", e.what());
        }
        return G_SOURCE_REMOVE;
      },
      box, [](gpointer data) { delete static_cast<Boxed<std::function<void()>>*>(data); });
  g_source_attach(src, nullptr);
  // The main context holds its own reference from the attach on.
  g_source_unref(src);
}

}  // namespace

// Goes through the loop even when called on the main thread, so `fn` does not run inside the
// caller.
void GtkApp::run_on_main(std::function<void()> fn) { attach_main_task(g_idle_source_new(), std::move(fn)); }

void GtkApp::run_on_main_after(std::chrono::microseconds delay, std::function<void()> fn) {
  // Rounded up to whole milliseconds, so that a task does not run early: 1 µs gives 1 ms, 1000 µs
  // gives 1 ms and 1001 µs gives 2 ms. A negative delay counts as 0.
  const auto ms = std::max<std::int64_t>(0, (delay.count() + 999) / 1000);
  attach_main_task(g_timeout_source_new(static_cast<guint>(std::min<std::int64_t>(ms, G_MAXUINT))), std::move(fn));
}

void GtkApp::exit(int code) {
  if (exit_requested_) return;
  // Set before any hook runs, so that a hook calling exit again returns at once and the first code
  // stands.
  exit_requested_ = true;
  trace::mark("quit_requested");
  drop_spares();
  hide_for_quit();
  if (hooks_.on_run_event) hooks_.on_run_event(*this, RunEvent{RunEventKind::ExitRequested, code});
  // Recorded even when the loop is not running yet: run_loop sees the code and does not enter the
  // loop.
  exit_code_ = code;
  if (loop_ && g_main_loop_is_running(loop_)) g_main_loop_quit(loop_);
}

// Every window leaves the screen at once: the run hook that follows may hold the main thread
// for seconds (the local service's stop), and a window left on screen meanwhile is frozen. The
// geometry of the tracked windows is taken first and kept as it is from here on, so that the
// next start shows them where (and as visible as) they were, not hidden.
void GtkApp::hide_for_quit() {
  for (auto& [_, w] : windows_)
    if (!w->destroyed) remember_geometry(w.get());
  geometry_frozen_ = true;
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* l = toplevels; l; l = l->next) {
    GtkWidget* top = GTK_WIDGET(l->data);
    // Offscreen windows, such as the one holding the view of our own pages, have nothing on screen
    // to hide.
    if (!GTK_IS_OFFSCREEN_WINDOW(top) && gtk_widget_get_visible(top)) gtk_widget_hide(top);
  }
  g_list_free(toplevels);
  // Sent, and taken in by the X server, before the main thread may block.
  if (GdkDisplay* display = gdk_display_get_default()) gdk_display_sync(display);
  trace::mark("windows_hidden");
}

void GtkApp::on_theme_changed() {
  gboolean dark = FALSE;
  gchar* name = nullptr;
  g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, "gtk-theme-name", &name,
               nullptr);
  // Either setting is enough: "Adwaita-dark" counts as dark by its name even when the preference
  // is off.
  const bool is_dark = dark || (name && g_str_has_suffix(name, "-dark"));
  g_free(name);
  WindowEvent ev{WindowEventKind::ThemeChanged};
  ev.theme = is_dark ? Theme::Dark : Theme::Light;
  // The labels are a copy, so a hook may open or close windows during this walk.
  for (const auto& label : window_labels()) fire(label, ev);
}

Result<int> GtkApp::run_loop() {
  if (hooks_.on_run_event) hooks_.on_run_event(*this, RunEvent{RunEventKind::Ready, 0});
  // Setup or the Ready hook may already have asked to exit. Quitting a loop that has not started
  // does not stop a later run, so the code is checked instead.
  if (!exit_code_) g_main_loop_run(loop_);
  const int code = exit_code_.value_or(0);
  if (hooks_.on_run_event) hooks_.on_run_event(*this, RunEvent{RunEventKind::Exit, code});
  return code;
}

// ---- entry ----------------------------------------------------------------------------

Result<int> run_gtk_app(GtkRunOptions options) {
  // Checked first, because the GtkApp constructor reads through the context.
  if (!options.context) return fail("no configuration record");
  int argc = 0;
  char** argv = nullptr;
  if (!gtk_init_check(&argc, &argv)) return fail("cannot open the display");
  auto app = std::make_unique<GtkApp>(options.context, options.hooks);
  // Set before the web parts and services start, since WindowRef finds windows through it. An
  // early return below destroys the application, which clears it again.
  g_app = app.get();
  if (auto st = app->init_web(); !st) return fail(st.error());
  if (options.register_services) {
    if (auto st = options.register_services(*app); !st) return fail(st.error());
  }
  // A test-only switch: a build without test switches never opens the channel.
  if (auto control = config::test_switch(kTestControlEnv); control && !control->empty()) {
    wlog().warn("test control channel enabled at {}", *control);
    auto tc = start_test_control(
        *control, *app,
        [raw = app.get()](std::string_view label, std::string_view body, ScriptCallback done) {
          return raw->run_async_script(label, body, std::move(done));
        },
        options.test_ops);
    if (!tc) return fail(tc.error());
    app->test_control_ = std::move(*tc);
  }
  if (app->hooks_.setup) {
    if (auto st = app->hooks_.setup(*app); !st) return fail(st.error());
  }
  auto code = app->run_loop();
  app.reset();
  return code;
}

// An App other than the running GTK one gets null, as does an unknown label. Windows made ahead
// are not found here either, until create_window takes them.
GtkWindow* gtk_window_of(App& app, std::string_view label) {
  if (!g_app || static_cast<App*>(g_app) != &app) return nullptr;
  auto* w = g_app->find(label);
  return w ? w->window : nullptr;
}
GtkBox* gtk_window_box(App& app, std::string_view label) {
  if (!g_app || static_cast<App*>(g_app) != &app) return nullptr;
  auto* w = g_app->find(label);
  return w ? w->box : nullptr;
}
WebKitWebView* gtk_web_view_of(App& app, std::string_view label) {
  if (!g_app || static_cast<App*>(g_app) != &app) return nullptr;
  auto* w = g_app->find(label);
  return w ? w->view : nullptr;
}
bool gtk_window_unseen(App& app, std::string_view label) {
  if (!g_app || static_cast<App*>(g_app) != &app) return false;
  auto* w = g_app->find(label);
  return w && w->unseen;
}

}  // namespace tessmerel::platform::gtk
