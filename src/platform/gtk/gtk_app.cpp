#include "platform/gtk/gtk_app.h"

#include <cmath>
#include <map>

#include <fmt/format.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include "config/context.h"
#include "platform/bridge.h"
#include "platform/gtk/gtk_internal.h"
#include "platform/gtk/test_control.h"
#include "platform/services/log.h"
#include "platform/services/menus.h"
#include "platform/services/window_state.h"

namespace tessmerel::platform::gtk {
namespace {

spdlog::logger& wlog() { return tessmerel::log::target(kWindowLogTarget); }
spdlog::logger& vlog() { return tessmerel::log::target(kWebViewLogTarget); }

class GtkApp;

struct GtkWin {
  GtkApp* app = nullptr;
  std::string label;
  WindowOptions options;
  GtkWindow* window = nullptr;
  GtkBox* box = nullptr;
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* ucm = nullptr;
  std::string committed_url;
  bool focused = false;
  bool minimized = false;
  bool maximized = false;
  bool fullscreen = false;
  int scale = 1;
  PhysicalPosition last_position{INT32_MIN, INT32_MIN};
  PhysicalSize last_size;
  // The last primary-button press in the web view, for a window drag the page asks for.
  guint press_button = 0;
  gint press_root_x = 0;
  gint press_root_y = 0;
  guint32 press_time = 0;
  bool destroyed = false;
};

class GtkApp final : public App {
 public:
  GtkApp(std::shared_ptr<const config::AppContext> context, AppHooks hooks);
  ~GtkApp() override;

  Status init_web();
  Result<int> run_loop();

  // ---- App ----
  Status create_window(WindowOptions options) override;
  bool has_window(std::string_view label) const override { return windows_.find(label) != windows_.end(); }
  std::vector<std::string> window_labels() const override {
    std::vector<std::string> out;
    for (const auto& [l, _] : windows_) out.push_back(l);
    return out;
  }
  Status show(std::string_view label) override;
  Status hide(std::string_view label) override;
  Status restore(std::string_view label) override;
  Status focus(std::string_view label) override;
  Status close(std::string_view label) override;
  Status set_title(std::string_view label, std::string_view title) override;
  Status set_zoom(std::string_view label, double factor) override;
  Status set_size(std::string_view label, LogicalSize inner) override;
  Status set_position(std::string_view label, LogicalPosition outer) override;
  Status maximize(std::string_view label) override;
  Status unmaximize(std::string_view label) override;
  Result<bool> is_visible(std::string_view label) const override;
  Result<bool> is_minimized(std::string_view label) const override;
  Result<bool> is_maximized(std::string_view label) const override;
  Result<bool> is_fullscreen(std::string_view label) const override;
  Result<bool> is_focused(std::string_view label) const override;
  Result<double> scale_factor(std::string_view label) const override;
  Result<PhysicalPosition> outer_position(std::string_view label) const override;
  Result<PhysicalSize> outer_size(std::string_view label) const override;
  Result<PhysicalSize> inner_size(std::string_view label) const override;
  Status navigate(std::string_view label, std::string_view url) override;
  Status reload(std::string_view label) override;
  Result<std::string> current_url(std::string_view label) const override;
  Status evaluate_script(std::string_view label, std::string_view script, ScriptCallback done = {}) override;
  void cookies_for_url(std::string_view url, CookiesCallback done) override;
  void delete_cookie(const Cookie& cookie, StatusCallback done) override;
  Status emit_to_window(std::string_view label, std::string_view event, const Json& payload) override;
  void run_on_main(std::function<void()> fn) override;
  void exit(int code) override;
  const config::AppContext& context() const override { return *context_; }

  GtkWin* find(std::string_view label) const {
    auto it = windows_.find(label);
    return it == windows_.end() ? nullptr : it->second.get();
  }
  WebKitWebContext* web_context() const { return web_context_; }
  Status run_async_script(std::string_view label, std::string_view body, ScriptCallback done);

  // ---- signal targets ----
  void on_script_message(GtkWin* w, JSCValue* message, WebKitScriptMessageReply* reply);
  gboolean on_decide_policy(GtkWin* w, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type);
  void on_load_changed(GtkWin* w, WebKitLoadEvent event);
  gboolean on_delete(GtkWin* w);
  void on_destroy(GtkWin* w);
  void on_configure(GtkWin* w);
  void on_focus(GtkWin* w, bool in);
  void on_state(GtkWin* w, GdkWindowState state);
  void on_scale(GtkWin* w);
  void on_theme_changed();
  void serve(WebKitURISchemeRequest* request);

 private:
  Status missing(std::string_view label) const { return fail(fmt::format("no window labelled {}", label)); }
  void fire(std::string_view label, const WindowEvent& ev) {
    if (hooks_.on_window_event) hooks_.on_window_event(*this, label, ev);
  }
  void remember_geometry(GtkWin* w);
  Status start_dragging(std::string_view label);
  Status toggle_maximize(std::string_view label);

  std::shared_ptr<const config::AppContext> context_;
  AppHooks hooks_;
  Bridge bridge_;
  WebKitWebsiteDataManager* data_manager_ = nullptr;
  WebKitWebContext* web_context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::map<std::string, std::unique_ptr<GtkWin>, std::less<>> windows_;
  std::vector<std::unique_ptr<GtkWin>> graveyard_;  // destroyed windows, freed after the loop
  std::optional<int> exit_code_;
  bool exit_requested_ = false;
  std::unique_ptr<TestControl> test_control_;
  gulong theme_handler_ = 0;

  friend Result<int> tessmerel::platform::gtk::run_gtk_app(GtkRunOptions);
};

GtkApp* g_app = nullptr;  // the one GTK application of the process (for gtk_internal.h)

// ---- small helpers --------------------------------------------------------------------

GdkPixbuf* pixbuf_of(const config::RgbaImage& img) {
  if (img.width == 0 || img.height == 0 || img.pixels.size() != size_t(img.width) * img.height * 4) return nullptr;
  GBytes* bytes = g_bytes_new(img.pixels.data(), img.pixels.size());
  GdkPixbuf* pb = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, int(img.width), int(img.height),
                                            int(img.width) * 4);
  g_bytes_unref(bytes);
  return pb;
}

Json json_of(JSCValue* value) {
  if (!value || jsc_value_is_undefined(value) || jsc_value_is_null(value)) return nullptr;
  char* text = jsc_value_to_json(value, 0);
  if (!text) return nullptr;
  Json j = Json::parse(text, nullptr, false);
  g_free(text);
  return j.is_discarded() ? Json(nullptr) : j;
}

// A capture-less lambda as a GLib signal callback.
template <class F>
GCallback to_cb(F f) {
  return reinterpret_cast<GCallback>(+f);
}

// Holds a std::function across a GLib callback.
template <class F>
struct Boxed {
  F fn;
};

}  // namespace

// ---- construction ---------------------------------------------------------------------

GtkApp::GtkApp(std::shared_ptr<const config::AppContext> context, AppHooks hooks)
    : context_(std::move(context)),
      hooks_(std::move(hooks)),
      bridge_(context_->runtime_authority,
              BridgeWindowActions{[this](std::string_view l) { return start_dragging(l); },
                                  [this](std::string_view l) { return toggle_maximize(l); }}) {
  bridge_.set_command_handler(hooks_.invoke_handler);
}

GtkApp::~GtkApp() {
  if (theme_handler_) g_signal_handler_disconnect(gtk_settings_get_default(), theme_handler_);
  test_control_.reset();
  for (auto& [_, w] : windows_) {
    w->destroyed = true;
    if (w->window) gtk_widget_destroy(GTK_WIDGET(w->window));
  }
  windows_.clear();
  graveyard_.clear();
  if (web_context_) g_object_unref(web_context_);
  if (data_manager_) g_object_unref(data_manager_);
  if (loop_) g_main_loop_unref(loop_);
  if (g_app == this) g_app = nullptr;
}

Status GtkApp::init_web() {
  const auto base = config::local_data_dir();
  const auto data_dir = base / "webdata";
  const auto cache_dir = base / "webcache";
  std::error_code ec;
  std::filesystem::create_directories(data_dir, ec);
  if (ec) return fail(fmt::format("could not create {}: {}", data_dir.string(), ec.message()));
  std::filesystem::create_directories(cache_dir, ec);
  data_manager_ = webkit_website_data_manager_new("base-data-directory", data_dir.c_str(), "base-cache-directory",
                                                  cache_dir.c_str(), nullptr);
  web_context_ = webkit_web_context_new_with_website_data_manager(data_manager_);
  WebKitCookieManager* cookies = webkit_website_data_manager_get_cookie_manager(data_manager_);
  const auto cookie_file = data_dir / "cookies.sqlite";
  webkit_cookie_manager_set_persistent_storage(cookies, cookie_file.c_str(), WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
  webkit_web_context_set_cache_model(web_context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);

  // Our own pages: registered before any web view exists.
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context_);
  const std::string scheme(kShellScheme);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  webkit_web_context_register_uri_scheme(
      web_context_, scheme.c_str(),
      [](WebKitURISchemeRequest* request, gpointer self) { static_cast<GtkApp*>(self)->serve(request); }, this,
      nullptr);

  loop_ = g_main_loop_new(nullptr, FALSE);
  theme_handler_ = g_signal_connect_swapped(gtk_settings_get_default(), "notify::gtk-theme-name",
                                            to_cb([](GtkApp* self) { self->on_theme_changed(); }), this);
  g_signal_connect_swapped(gtk_settings_get_default(), "notify::gtk-application-prefer-dark-theme",
                           to_cb([](GtkApp* self) { self->on_theme_changed(); }), this);
  return ok();
}

// ---- serving our pages ----------------------------------------------------------------

void GtkApp::serve(WebKitURISchemeRequest* request) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const char* path = webkit_uri_scheme_request_get_path(request);
  auto answer = [&](int status, const std::string& type, std::vector<std::uint8_t> body,
                    const std::optional<std::string>& csp) {
    GBytes* bytes = g_bytes_new(body.data(), body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, gint64(body.size()));
    webkit_uri_scheme_response_set_status(response, guint(status), nullptr);
    webkit_uri_scheme_response_set_content_type(response, type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    // The headers replace what set_content_type said: name the type here too, or WebKit
    // (with nosniff) refuses the stylesheet and the module script.
    soup_message_headers_append(headers, "Content-Type", type.c_str());
    if (csp) soup_message_headers_append(headers, "Content-Security-Policy", csp->c_str());
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
  };
  if (!uri || !is_shell_page_url(uri)) {
    vlog().error("refused a request for {}: not the shell origin", uri ? uri : "(none)");
    const std::string text = "Not found";
    answer(404, "text/plain; charset=utf-8", {text.begin(), text.end()}, std::nullopt);
    return;
  }
  config::ServedAsset served = config::serve_asset(context_->assets, path ? path : "");
  if (served.status != 200) {
    vlog().error("no embedded page for {} (asked {})", served.path.empty() ? "/index.html" : served.path,
                 path ? path : "");
    const std::string text = "Not found";
    answer(404, "text/plain; charset=utf-8", {text.begin(), text.end()}, std::nullopt);
    return;
  }
  answer(200, served.content_type, std::move(served.body), served.content_security_policy);
}

// ---- windows --------------------------------------------------------------------------

Status GtkApp::create_window(WindowOptions o) {
  if (o.label.empty()) return fail("a window needs a label");
  if (find(o.label)) return fail(fmt::format("a window labelled {} already exists", o.label));
  GtkWin* owner = nullptr;
  if (o.owner) {
    owner = find(*o.owner);
    if (!owner) return fail(fmt::format("the owner window {} does not exist", *o.owner));
  }
  auto w = std::make_unique<GtkWin>();
  w->app = this;
  w->label = o.label;
  GtkWin* wp = w.get();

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
  gtk_window_set_resizable(w->window, o.resizable);
  if (o.with_default_icon && context_->default_window_icon) {
    if (GdkPixbuf* icon = pixbuf_of(*context_->default_window_icon)) {
      gtk_window_set_icon(w->window, icon);
      g_object_unref(icon);
    }
  }

  w->box = GTK_BOX(gtk_box_new(GTK_ORIENTATION_VERTICAL, 0));
  gtk_container_add(GTK_CONTAINER(w->window), GTK_WIDGET(w->box));

  // The bridge: one content manager per window binds the label natively.
  w->ucm = webkit_user_content_manager_new();
  const std::string handler_name(kBridgeHandlerName);
  webkit_user_content_manager_register_script_message_handler_with_reply(w->ucm, handler_name.c_str(), nullptr);
  g_signal_connect(w->ucm, ("script-message-with-reply-received::" + handler_name).c_str(),
                   to_cb([](WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                                  GtkWin* win) -> gboolean {
                     win->app->on_script_message(win, message, reply);
                     return TRUE;
                   }),
                   wp);
  const std::string token = bridge_.add_view(o.label);
  const std::string allow = std::string(kShellOrigin) + "/*";
  const gchar* allow_list[] = {allow.c_str(), nullptr};
  const std::string script = Bridge::page_script(token);
  WebKitUserScript* user_script = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                         WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
  webkit_user_content_manager_add_script(w->ucm, user_script);
  webkit_user_script_unref(user_script);

  w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_, "user-content-manager",
                                         w->ucm, nullptr));
  g_object_ref_sink(w->view);
  WebKitSettings* settings = webkit_web_view_get_settings(w->view);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  if (o.user_agent) webkit_settings_set_user_agent(settings, o.user_agent->c_str());
  gtk_box_pack_end(w->box, GTK_WIDGET(w->view), TRUE, TRUE, 0);

  g_signal_connect(w->view, "decide-policy",
                   to_cb([](WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType t, GtkWin* win) {
                     return win->app->on_decide_policy(win, d, t);
                   }),
                   wp);
  g_signal_connect(w->view, "create",
                   to_cb([](WebKitWebView*, WebKitNavigationAction* action, GtkWin* win) -> GtkWidget* {
                     // Never a new window; the hook may load the address elsewhere.
                     WebKitURIRequest* req = webkit_navigation_action_get_request(action);
                     NewWindowRequest r{req ? webkit_uri_request_get_uri(req) : "",
                                        bool(webkit_navigation_action_is_user_gesture(action))};
                     if (win->options.on_new_window) {
                       auto hook = win->options.on_new_window;
                       hook(*win->app, win->label, r);
                     }
                     return nullptr;
                   }),
                   wp);
  g_signal_connect(w->view, "load-changed", to_cb([](WebKitWebView*, WebKitLoadEvent e, GtkWin* win) {
                     win->app->on_load_changed(win, e);
                   }),
                   wp);
  g_signal_connect(w->view, "web-process-terminated",
                   to_cb([](WebKitWebView*, WebKitWebProcessTerminationReason reason, GtkWin* win) {
                     vlog().error("the web process of the {} window ended ({}); reloading", win->label,
                                  reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed" : "out of memory");
                     webkit_web_view_reload(win->view);
                   }),
                   wp);
  g_signal_connect(w->view, "button-press-event", to_cb([](GtkWidget*, GdkEventButton* ev, GtkWin* win) {
                     if (ev->button == 1) {
                       win->press_button = ev->button;
                       win->press_root_x = gint(ev->x_root);
                       win->press_root_y = gint(ev->y_root);
                       win->press_time = ev->time;
                     }
                     return FALSE;
                   }),
                   wp);

  g_signal_connect(w->window, "delete-event",
                   to_cb([](GtkWidget*, GdkEvent*, GtkWin* win) { return win->app->on_delete(win); }), wp);
  g_signal_connect(w->window, "destroy", to_cb([](GtkWidget*, GtkWin* win) { win->app->on_destroy(win); }), wp);
  g_signal_connect(w->window, "configure-event", to_cb([](GtkWidget*, GdkEvent*, GtkWin* win) {
                     win->app->on_configure(win);
                     return FALSE;
                   }),
                   wp);
  g_signal_connect(w->window, "focus-in-event", to_cb([](GtkWidget*, GdkEvent*, GtkWin* win) {
                     win->app->on_focus(win, true);
                     return FALSE;
                   }),
                   wp);
  g_signal_connect(w->window, "focus-out-event", to_cb([](GtkWidget*, GdkEvent*, GtkWin* win) {
                     win->app->on_focus(win, false);
                     return FALSE;
                   }),
                   wp);
  g_signal_connect(w->window, "window-state-event", to_cb([](GtkWidget*, GdkEventWindowState* ev, GtkWin* win) {
                     win->app->on_state(win, ev->new_window_state);
                     return FALSE;
                   }),
                   wp);
  g_signal_connect(w->window, "notify::scale-factor",
                   to_cb([](GObject*, GParamSpec*, GtkWin* win) { win->app->on_scale(win); }), wp);

  // Saved geometry of tracked windows.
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

  w->options = std::move(o);
  w->scale = gtk_widget_get_scale_factor(GTK_WIDGET(w->window));
  const std::string label = w->label;
  const std::string url = w->options.url;
  const bool visible = w->options.visible;
  windows_.emplace(label, std::move(w));

  gtk_widget_show_all(GTK_WIDGET(wp->box));
  if (visible) gtk_widget_show(GTK_WIDGET(wp->window));
  if (!url.empty()) webkit_web_view_load_uri(wp->view, url.c_str());
  return ok();
}

Status GtkApp::show(std::string_view label) {
  auto* w = find(label);
  if (!w) return missing(label);
  gtk_widget_show(GTK_WIDGET(w->window));
  return ok();
}
Status GtkApp::hide(std::string_view label) {
  auto* w = find(label);
  if (!w) return missing(label);
  gtk_widget_hide(GTK_WIDGET(w->window));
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

// ---- web views ------------------------------------------------------------------------

Status GtkApp::navigate(std::string_view label, std::string_view url) {
  auto* w = find(label);
  if (!w) return missing(label);
  if (url.empty()) return fail("cannot navigate to an empty address");
  webkit_web_view_load_uri(w->view, std::string(url).c_str());
  return ok();
}
Status GtkApp::reload(std::string_view label) {
  auto* w = find(label);
  if (!w) return missing(label);
  webkit_web_view_reload(w->view);
  return ok();
}

Status GtkApp::evaluate_script(std::string_view label, std::string_view script, ScriptCallback done) {
  auto* w = find(label);
  if (!w) return missing(label);
  auto* box = new Boxed<ScriptCallback>{std::move(done)};
  webkit_web_view_evaluate_javascript(
      w->view, script.data(), gssize(script.size()), nullptr, nullptr, nullptr,
      [](GObject* src, GAsyncResult* res, gpointer data) {
        std::unique_ptr<Boxed<ScriptCallback>> cb(static_cast<Boxed<ScriptCallback>*>(data));
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(src), res, &error);
        if (!value) {
          std::string msg = error ? error->message : "the script failed";
          if (error) g_error_free(error);
          if (cb->fn) cb->fn(fail(msg));
          else vlog().warn("a script failed: {}", msg);
          return;
        }
        Json j = json_of(value);
        g_object_unref(value);
        if (cb->fn) cb->fn(std::move(j));
      },
      box);
  return ok();
}

Status GtkApp::run_async_script(std::string_view label, std::string_view body, ScriptCallback done) {
  auto* w = find(label);
  if (!w) return missing(label);
  auto* box = new Boxed<ScriptCallback>{std::move(done)};
  webkit_web_view_call_async_javascript_function(
      w->view, body.data(), gssize(body.size()), nullptr, nullptr, nullptr, nullptr,
      [](GObject* src, GAsyncResult* res, gpointer data) {
        std::unique_ptr<Boxed<ScriptCallback>> cb(static_cast<Boxed<ScriptCallback>*>(data));
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(src), res, &error);
        if (!value) {
          std::string msg = error ? error->message : "the script failed";
          if (error) g_error_free(error);
          if (cb->fn) cb->fn(fail(msg));
          return;
        }
        Json j = json_of(value);
        g_object_unref(value);
        if (cb->fn) cb->fn(std::move(j));
      },
      box);
  return ok();
}

void GtkApp::cookies_for_url(std::string_view url, CookiesCallback done) {
  WebKitCookieManager* cm = webkit_website_data_manager_get_cookie_manager(data_manager_);
  auto* box = new Boxed<CookiesCallback>{std::move(done)};
  webkit_cookie_manager_get_cookies(
      cm, std::string(url).c_str(), nullptr,
      [](GObject* src, GAsyncResult* res, gpointer data) {
        std::unique_ptr<Boxed<CookiesCallback>> cb(static_cast<Boxed<CookiesCallback>*>(data));
        GError* error = nullptr;
        GList* list = webkit_cookie_manager_get_cookies_finish(WEBKIT_COOKIE_MANAGER(src), res, &error);
        if (error) {
          std::string msg = error->message;
          g_error_free(error);
          cb->fn(fail(msg));
          return;
        }
        std::vector<Cookie> out;
        for (GList* l = list; l; l = l->next) {
          auto* sc = static_cast<SoupCookie*>(l->data);
          Cookie c;
          c.name = soup_cookie_get_name(sc);
          c.value = soup_cookie_get_value(sc);
          c.domain = soup_cookie_get_domain(sc) ? soup_cookie_get_domain(sc) : "";
          c.path = soup_cookie_get_path(sc) ? soup_cookie_get_path(sc) : "/";
          c.secure = soup_cookie_get_secure(sc);
          c.http_only = soup_cookie_get_http_only(sc);
          if (GDateTime* exp = soup_cookie_get_expires(sc)) c.expires = g_date_time_to_unix(exp);
          out.push_back(std::move(c));
        }
        g_list_free_full(list, reinterpret_cast<GDestroyNotify>(soup_cookie_free));
        cb->fn(std::move(out));
      },
      box);
}

void GtkApp::delete_cookie(const Cookie& cookie, StatusCallback done) {
  WebKitCookieManager* cm = webkit_website_data_manager_get_cookie_manager(data_manager_);
  SoupCookie* sc = soup_cookie_new(cookie.name.c_str(), cookie.value.c_str(), cookie.domain.c_str(),
                                   cookie.path.c_str(), -1);
  auto* box = new Boxed<StatusCallback>{std::move(done)};
  webkit_cookie_manager_delete_cookie(
      cm, sc, nullptr,
      [](GObject* src, GAsyncResult* res, gpointer data) {
        std::unique_ptr<Boxed<StatusCallback>> cb(static_cast<Boxed<StatusCallback>*>(data));
        GError* error = nullptr;
        gboolean done_ok = webkit_cookie_manager_delete_cookie_finish(WEBKIT_COOKIE_MANAGER(src), res, &error);
        Status st = ok();
        if (!done_ok) {
          st = fail(error ? error->message : "the cookie could not be deleted");
        }
        if (error) g_error_free(error);
        if (cb->fn) cb->fn(std::move(st));
      },
      box);
  soup_cookie_free(sc);
}

Status GtkApp::emit_to_window(std::string_view label, std::string_view event, const Json& payload) {
  if (!is_valid_event_name(event)) return fail(fmt::format("invalid event name {}", event));
  auto* w = find(label);
  if (!w) return ok();
  auto ids = bridge_.listeners_for(label, w->committed_url, event);
  if (ids.empty()) return ok();
  const std::string script = Bridge::delivery_script(event, payload, ids);
  const std::string world(kBridgeWorldName);
  // In an isolated world, so the page's own scripts cannot stand in for the delivery.
  webkit_web_view_evaluate_javascript(
      w->view, script.c_str(), gssize(script.size()), world.c_str(), nullptr, nullptr,
      [](GObject* src, GAsyncResult* res, gpointer) {
        GError* error = nullptr;
        JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(src), res, &error);
        if (v) g_object_unref(v);
        if (error) {
          vlog().warn("an event did not reach the page: {}", error->message);
          g_error_free(error);
        }
      },
      nullptr);
  return ok();
}

void GtkApp::run_on_main(std::function<void()> fn) {
  auto* box = new Boxed<std::function<void()>>{std::move(fn)};
  GSource* src = g_idle_source_new();
  g_source_set_priority(src, G_PRIORITY_DEFAULT);
  g_source_set_callback(
      src,
      [](gpointer data) -> gboolean {
        auto* b = static_cast<Boxed<std::function<void()>>*>(data);
        try {
          if (b->fn) b->fn();
        } catch (const std::exception& e) {
          wlog().error("a task on the main thread failed: {}", e.what());
        }
        return G_SOURCE_REMOVE;
      },
      box, [](gpointer data) { delete static_cast<Boxed<std::function<void()>>*>(data); });
  g_source_attach(src, nullptr);
  g_source_unref(src);
}

void GtkApp::exit(int code) {
  if (exit_requested_) return;
  exit_requested_ = true;
  if (hooks_.on_run_event) hooks_.on_run_event(*this, RunEvent{RunEventKind::ExitRequested, code});
  exit_code_ = code;
  if (loop_ && g_main_loop_is_running(loop_)) g_main_loop_quit(loop_);
}

// ---- the bridge -----------------------------------------------------------------------

void GtkApp::on_script_message(GtkWin* w, JSCValue* message, WebKitScriptMessageReply* reply) {
  JSCContext* js = jsc_value_get_context(message);
  std::string text;
  if (jsc_value_is_string(message)) {
    char* s = jsc_value_to_string(message);
    text = s ? s : "";
    g_free(s);
  }
  // The native committed address of this view, never what the page says.
  const std::string url = w->committed_url;
  webkit_script_message_reply_ref(reply);
  g_object_ref(js);
  std::string command = "message";
  if (auto p = parse_bridge_message(text)) command = p->command;
  Responder responder(
      command,
      [reply, js](bool ok_, Json value) {
        Json answer = ok_ ? Json{{"ok", true}, {"value", std::move(value)}}
                          : Json{{"ok", false}, {"error", value.is_string() ? value : Json(value.dump())}};
        const std::string out = answer.dump(-1, ' ', false, Json::error_handler_t::replace);
        JSCValue* v = jsc_value_new_string(js, out.c_str());
        webkit_script_message_reply_return_value(reply, v);
        g_object_unref(v);
        webkit_script_message_reply_unref(reply);
        g_object_unref(js);
      },
      [this](std::function<void()> fn) { run_on_main(std::move(fn)); },
      [reply, js](std::string json_text) {
        const std::string out = "{\"ok\":true,\"value\":" + json_text + "}";
        JSCValue* v = jsc_value_new_string(js, out.c_str());
        webkit_script_message_reply_return_value(reply, v);
        g_object_unref(v);
        webkit_script_message_reply_unref(reply);
        g_object_unref(js);
      });
  if (!jsc_value_is_string(message)) {
    vlog().warn("ignored a call from the {} window: malformed bridge message: not a text", w->label);
    responder.reject("malformed bridge message: not a text");
    return;
  }
  bridge_.handle(*this, w->label, url, text, std::move(responder));
}

Status GtkApp::start_dragging(std::string_view label) {
  auto* w = find(label);
  if (!w) return missing(label);
  if (!w->press_button) return fail("no button press to drag from");
  gtk_window_begin_move_drag(w->window, int(w->press_button), w->press_root_x, w->press_root_y, w->press_time);
  return ok();
}

Status GtkApp::toggle_maximize(std::string_view label) {
  auto* w = find(label);
  if (!w) return missing(label);
  if (gtk_window_is_maximized(w->window)) gtk_window_unmaximize(w->window);
  else gtk_window_maximize(w->window);
  return ok();
}

// ---- web-view hooks -------------------------------------------------------------------

gboolean GtkApp::on_decide_policy(GtkWin* w, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    // Never a new window; "create" reports the request to the hook.
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
    WebKitURIRequest* req = webkit_navigation_action_get_request(action);
    NewWindowRequest r{req ? webkit_uri_request_get_uri(req) : "", bool(webkit_navigation_action_is_user_gesture(action))};
    webkit_policy_decision_ignore(decision);
    if (w->options.on_new_window) {
      auto hook = w->options.on_new_window;
      hook(*this, w->label, r);
    }
    return TRUE;
  }
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  WebKitURIRequest* req = webkit_navigation_action_get_request(action);
  NavigationRequest r;
  r.url = req ? webkit_uri_request_get_uri(req) : "";
  r.user_initiated = webkit_navigation_action_is_user_gesture(action);
  // The UI process of WebKitGTK 4.1 is not told which frame navigates; our windows' pages
  // do not frame foreign content, so a navigation is reported as the main frame's.
  r.main_frame = true;
  if (!w->options.on_navigation) return FALSE;
  auto hook = w->options.on_navigation;
  if (hook(*this, w->label, r)) webkit_policy_decision_use(decision);
  else webkit_policy_decision_ignore(decision);
  return TRUE;
}

void GtkApp::on_load_changed(GtkWin* w, WebKitLoadEvent event) {
  const char* uri = webkit_web_view_get_uri(w->view);
  const std::string url = uri ? uri : "";
  PageLoadEvent kind;
  switch (event) {
    case WEBKIT_LOAD_STARTED: kind = PageLoadEvent::Started; break;
    case WEBKIT_LOAD_COMMITTED:
      kind = PageLoadEvent::Committed;
      w->committed_url = url;
      bridge_.page_committed(w->label);
      break;
    case WEBKIT_LOAD_FINISHED: kind = PageLoadEvent::Finished; break;
    default: return;
  }
  if (w->options.on_page_load) {
    auto hook = w->options.on_page_load;
    hook(*this, w->label, kind, url);
  }
}

// ---- window signals -------------------------------------------------------------------

gboolean GtkApp::on_delete(GtkWin* w) {
  const std::string label = w->label;
  remember_geometry(w);
  fire(label, WindowEvent{WindowEventKind::CloseRequested});
  return FALSE;  // the close goes on
}

void GtkApp::on_destroy(GtkWin* w) {
  if (w->destroyed) return;
  w->destroyed = true;
  const std::string label = w->label;
  bridge_.remove_view(label);
  if (services_.menus) services_.menus->detach(label);
  auto it = windows_.find(label);
  if (it != windows_.end()) {
    if (w->view) g_object_unref(w->view);
    if (w->ucm) g_object_unref(w->ucm);
    w->view = nullptr;
    w->ucm = nullptr;
    graveyard_.push_back(std::move(it->second));
    windows_.erase(it);
  }
  fire(label, WindowEvent{WindowEventKind::Destroyed});
  if (windows_.empty() && !exit_requested_) exit(0);  // the last window closed
}

void GtkApp::remember_geometry(GtkWin* w) {
  if (!services_.window_state || !services_.window_state->tracks(w->label)) return;
  WindowGeometry g;
  int x = 0, y = 0, width = 0, height = 0;
  gtk_window_get_position(w->window, &x, &y);
  gtk_window_get_size(w->window, &width, &height);
  g.x = x;
  g.y = y;
  g.width = std::uint32_t(std::max(0, width));
  g.height = std::uint32_t(std::max(0, height));
  g.maximized = gtk_window_is_maximized(w->window);
  g.visible = gtk_widget_get_visible(GTK_WIDGET(w->window));
  g.decorated = gtk_window_get_decorated(w->window);
  g.fullscreen = w->fullscreen;
  services_.window_state->window_changed(w->label, g);
}

void GtkApp::on_configure(GtkWin* w) {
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
  if (w->focused == in) return;
  w->focused = in;
  WindowEvent ev{WindowEventKind::Focused};
  ev.focused = in;
  fire(w->label, ev);
}

void GtkApp::on_state(GtkWin* w, GdkWindowState state) {
  w->minimized = state & GDK_WINDOW_STATE_ICONIFIED;
  w->maximized = state & GDK_WINDOW_STATE_MAXIMIZED;
  w->fullscreen = state & GDK_WINDOW_STATE_FULLSCREEN;
  remember_geometry(w);
}

void GtkApp::on_scale(GtkWin* w) {
  const int s = gtk_widget_get_scale_factor(GTK_WIDGET(w->window));
  if (s == w->scale) return;
  w->scale = s;
  WindowEvent ev{WindowEventKind::ScaleFactorChanged};
  ev.scale_factor = s;
  if (auto size = inner_size(w->label)) ev.size = *size;
  fire(w->label, ev);
}

void GtkApp::on_theme_changed() {
  gboolean dark = FALSE;
  gchar* name = nullptr;
  g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, "gtk-theme-name", &name,
               nullptr);
  const bool is_dark = dark || (name && g_str_has_suffix(name, "-dark"));
  g_free(name);
  WindowEvent ev{WindowEventKind::ThemeChanged};
  ev.theme = is_dark ? Theme::Dark : Theme::Light;
  for (const auto& label : window_labels()) fire(label, ev);
}

// ---- running --------------------------------------------------------------------------

Result<int> GtkApp::run_loop() {
  if (hooks_.on_run_event) hooks_.on_run_event(*this, RunEvent{RunEventKind::Ready, 0});
  if (!exit_code_) g_main_loop_run(loop_);
  const int code = exit_code_.value_or(0);
  if (hooks_.on_run_event) hooks_.on_run_event(*this, RunEvent{RunEventKind::Exit, code});
  return code;
}

// ---- entry ----------------------------------------------------------------------------

Result<int> run_gtk_app(GtkRunOptions options) {
  if (!options.context) return fail("no configuration record");
  int argc = 0;
  char** argv = nullptr;
  if (!gtk_init_check(&argc, &argv)) return fail("cannot open the display");
  auto app = std::make_unique<GtkApp>(options.context, options.hooks);
  g_app = app.get();
  if (auto st = app->init_web(); !st) return fail(st.error());
  if (options.register_services) {
    if (auto st = options.register_services(*app); !st) return fail(st.error());
  }
  if (const char* control = std::getenv(kTestControlEnv); control && *control) {
    wlog().warn("test control channel enabled at {}", control);
    auto tc = start_test_control(
        control, *app,
        [raw = app.get()](std::string_view label, std::string_view body, ScriptCallback done) {
          return raw->run_async_script(label, body, std::move(done));
        });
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

}  // namespace tessmerel::platform::gtk
