#include <libsoup/soup.h>
#include <fmt/format.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <utility>

#include "json/generic.h"
#include "json/text.h"
#include "platform/first_page_state.h"
#include "platform/gtk/engine_settings.h"
#include "platform/gtk/gtk_app_impl.h"
#include "runtime/boost_url.h"

namespace tessmerel::platform::gtk {
namespace {

// The address a blob: address was made by, or the address itself.
std::string without_blob(const std::string& address) {
  return address.rfind("blob:", 0) == 0 ? address.substr(5) : address;
}

}  // namespace

std::string origin_for_log(const std::string& address) {
  // Read as the link guard and the policy read it, so that the log names the origin they judged.
  const auto u = runtime::parse_web_address(without_blob(address));
  if (!u) return "an unreadable address";
  std::string out = fmt::format("{}://{}", u->scheme(), u->encoded_host());
  if (!u->port().empty()) out += fmt::format(":{}", u->port());
  // A host is as long as the page that wrote it wants: a short excerpt of it.
  return json::excerpt(out);
}

namespace {

Json json_of(JSCValue* value) {
  if (!value || jsc_value_is_undefined(value) || jsc_value_is_null(value)) return nullptr;
  char* text = jsc_value_to_json(value, 0);
  if (!text) return nullptr;
  // A page's script can return anything: read it as any text from outside.
  auto j = json::parse_generic(text);
  g_free(text);
  return j ? std::move(*j) : Json(nullptr);
}

// A web process that ends again within this time (microseconds) of its last end is not
// followed by another reload.
constexpr gint64 kWebProcessReloadPause = 10 * G_USEC_PER_SEC;

}  // namespace

// ---- serving our pages ----------------------------------------------------------------

void GtkApp::register_shell_scheme() {
  // Our own pages: registered before any web view exists.
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context_);
  const std::string scheme(kShellScheme);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  webkit_web_context_register_uri_scheme(
      web_context_, scheme.c_str(),
      [](WebKitURISchemeRequest* request, gpointer self) { static_cast<GtkApp*>(self)->serve(request); }, this,
      nullptr);
}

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
    // Any page can send these, as many and as long as it likes: one short line a second,
    // naming the origin only (a path or a query may hold what is not for the log).
    if (auto left_out = refused_requests_log_.admit("scheme"))
      vlog().error("refused a request for {}: not the shell origin{}", uri ? origin_for_log(uri) : "(none)",
                   log::RateLimit::left_out_note(*left_out));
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
  if (served.path == "/index.html") with_first_page_state(request, served.body);
  answer(200, served.content_type, std::move(served.body), served.content_security_policy);
}

// The document carries the state of the window that asked for it, so that the page draws at
// once; without it (no window of ours, no state) the page fetches it as before.
void GtkApp::with_first_page_state(WebKitURISchemeRequest* request, std::vector<std::uint8_t>& body) {
  if (!hooks_.first_page_state) return;
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  const GtkWin* win = nullptr;
  for (const auto& [label, w] : windows_)
    if (w->view == view) win = w.get();
  // None for a window made ahead (not among the windows): its page fetches its state once it
  // listens for pushes, so that being drawn means listening too.
  if (!win) return;
  std::optional<std::string> state;
  try {
    state = hooks_.first_page_state(*this, win->label);
  } catch (const std::exception& e) {
    vlog().warn("could not send the {} page its state: {}", win->label, json::one_line(e.what()));
    return;
  }
  if (!state) return;
  const std::string_view html(reinterpret_cast<const char*>(body.data()), body.size());
  if (auto embedded = embed_first_page_state(html, *state)) body.assign(embedded->begin(), embedded->end());
}

// ---- the web view of a window ---------------------------------------------------------

// The web view of a window: our bridge, safe settings, packed below the menu bar slot.
void GtkApp::build_web_view(GtkWin* w, const WindowOptions& o) {
  attach_bridge(w);
  // Where the window decides its navigations, the user's clicks are decided before they leave.
  if (o.on_navigation) attach_link_guard(w);
  if (o.own_pages_process) {
    // In the process of our own pages, with a content manager (the bridge, bound to this
    // window's label) and settings of its own.
    WebKitSettings* settings = webkit_settings_new();
    w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", own_pages_view(),
                                           "user-content-manager", w->ucm, "settings", settings, nullptr));
    g_object_unref(settings);
  } else {
    w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_, "user-content-manager",
                                           w->ucm, nullptr));
  }
  g_object_ref_sink(w->view);
  WebKitSettings* settings = webkit_web_view_get_settings(w->view);
  // Windows scripts open reach the new-window hook ("create" answers none).
  tm_engine_view_settings(settings);
  if (o.user_agent) webkit_settings_set_user_agent(settings, o.user_agent->c_str());
  gtk_box_pack_end(w->box, GTK_WIDGET(w->view), TRUE, TRUE, 0);
  redraw_view_whole_when_exposed(w);
  connect_view_signals(w);
}

// A view of our origin whose web process draws the windows of our own pages: they are created
// related to it and so start on a process that is up already. It shows nothing but an empty
// document of our origin (no bridge, no script) and nothing else ever loads in it; `main` is
// never related to it, since its process shows other origins.
//
// It is shown, 1 x 1, in an offscreen window (drawn into memory: no X window, nothing on screen,
// no input), so that the process always holds a page the engine counts as visible. The engine
// asks a process whose pages are all hidden whether it still answers, again and again at
// growing gaps, which woke the application and the process for nothing while the windows made
// ahead wait hidden in it.
WebKitWebView* GtkApp::own_pages_view() {
  if (own_pages_view_) return own_pages_view_;
  own_pages_view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_, nullptr));
  g_object_ref_sink(own_pages_view_);
  stop_pings(webkit_web_view_get_user_content_manager(own_pages_view_));
  // Gone with its process: the next window of our pages starts a new one.
  g_signal_connect(own_pages_view_, "web-process-terminated",
                   to_cb([](WebKitWebView*, WebKitWebProcessTerminationReason, GtkApp* self) {
                     self->run_on_main([self] { self->drop_own_pages_view(); });
                   }),
                   this);
  const std::string base = std::string(kShellOrigin) + "/";
  webkit_web_view_load_html(own_pages_view_, "<!DOCTYPE html><title></title>", base.c_str());
  own_pages_offscreen_ = gtk_offscreen_window_new();
  gtk_window_set_default_size(GTK_WINDOW(own_pages_offscreen_), 1, 1);
  gtk_container_add(GTK_CONTAINER(own_pages_offscreen_), GTK_WIDGET(own_pages_view_));
  // Shown, it is among the toplevels the accessibility layer lists: one a screen reader should
  // pass over.
  atk_object_set_role(gtk_widget_get_accessible(own_pages_offscreen_), ATK_ROLE_REDUNDANT_OBJECT);
  gtk_widget_show_all(own_pages_offscreen_);
  return own_pages_view_;
}

void GtkApp::drop_own_pages_view() {
  if (!own_pages_view_) return;
  g_signal_handlers_disconnect_by_data(own_pages_view_, this);
  gtk_widget_destroy(std::exchange(own_pages_offscreen_, nullptr));
  g_object_unref(own_pages_view_);
  own_pages_view_ = nullptr;
}

// The bridge: one content manager per window binds the label natively.
void GtkApp::attach_bridge(GtkWin* w) {
  w->ucm = webkit_user_content_manager_new();
  stop_pings(w->ucm);
  const std::string handler_name(kBridgeHandlerName);
  webkit_user_content_manager_register_script_message_handler_with_reply(w->ucm, handler_name.c_str(), nullptr);
  g_signal_connect(w->ucm, ("script-message-with-reply-received::" + handler_name).c_str(),
                   // Handled whatever happens: a call that failed is answered by its responder.
                   to_cb<TRUE>([](WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                                  GtkWin* win) -> gboolean {
                     win->app->on_script_message(win, message, reply);
                     return TRUE;
                   }),
                   w);
  const std::string token = bridge_.add_view(w->label);
  const std::string allow = std::string(kShellOrigin) + "/*";
  const gchar* allow_list[] = {allow.c_str(), nullptr};
  const std::string script = Bridge::page_script(token);
  WebKitUserScript* user_script = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                         WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
  webkit_user_content_manager_add_script(w->ucm, user_script);
  webkit_user_script_unref(user_script);
}

void GtkApp::connect_view_signals(GtkWin* w) {
  g_signal_connect(w->view, "decide-policy",
                   to_cb([](WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType t, GtkWin* win) {
                     return win->app->on_decide_policy(win, d, t);
                   }),
                   w);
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
                   w);
  g_signal_connect(w->view, "authenticate",
                   to_cb<TRUE>([](WebKitWebView*, WebKitAuthenticationRequest* request, GtkWin* win) -> gboolean {
                     return win->app->on_authenticate(win, request);
                   }),
                   w);
  g_signal_connect(w->view, "load-changed", to_cb([](WebKitWebView*, WebKitLoadEvent e, GtkWin* win) {
                     win->app->on_load_changed(win, e);
                   }),
                   w);
  g_signal_connect(w->view, "load-failed",
                   to_cb([](WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, GtkWin* win) -> gboolean {
                     return win->app->on_load_failed(win, uri, error);
                   }),
                   w);
  g_signal_connect(w->view, "web-process-terminated",
                   to_cb([](WebKitWebView*, WebKitWebProcessTerminationReason reason, GtkWin* win) {
                     win->app->on_web_process_ended(win, reason);
                   }),
                   w);
  g_signal_connect(w->view, "button-press-event", to_cb([](GtkWidget*, GdkEventButton* ev, GtkWin* win) {
                     if (ev->button == 1) {
                       win->press_button = ev->button;
                       win->press_root_x = gint(ev->x_root);
                       win->press_root_y = gint(ev->y_root);
                       win->press_time = ev->time;
                     }
                     return FALSE;
                   }),
                   w);
}

void GtkApp::on_web_process_ended(GtkWin* w, WebKitWebProcessTerminationReason reason) {
  const char* why = reason == WEBKIT_WEB_PROCESS_CRASHED                 ? "crashed"
                    : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "out of memory"
                                                                         : "ended by the application";
  // The deliveries it had not run are over with it: the engine does not always answer them (a
  // window's later pushes would wait for them for good).
  end_deliveries(w, "the web process ended");
  w->spare_ready = false;  // ready again once reloaded
  if (w->options.on_web_process_ended) {
    vlog().error("the web process of the {} window ended ({})", w->label, why);
    auto hook = w->options.on_web_process_ended;
    hook(*this, w->label);
    return;
  }
  // Reloaded at once, unless it ended a moment ago too: a page that ends it each time it loads
  // (a frame of any origin can) would go round for good. A later navigation of the window starts
  // a new web process.
  const gint64 now = g_get_monotonic_time();
  const bool again = w->web_process_ended_at != 0 && now - w->web_process_ended_at < kWebProcessReloadPause;
  w->web_process_ended_at = now;
  vlog().error("the web process of the {} window ended ({}); {}", w->label, why,
               again ? "it ended moments ago too, so the page is not loaded again" : "reloading");
  if (!again) webkit_web_view_reload(w->view);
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
  run_async_script(w, body, std::move(done));
  return ok();
}

void GtkApp::run_async_script(GtkWin* w, std::string_view body, ScriptCallback done) {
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
}

Status GtkApp::emit_to_window(std::string_view label, std::string_view event, const Json& payload) {
  return deliver_event(label, event, [&](std::string& script, const std::vector<std::uint64_t>& ids) {
    script = Bridge::delivery_script(event, payload, ids);
    return Bridge::EventDelivery{};
  });
}

Status GtkApp::emit_json_to_window(std::string_view label, std::string_view event, std::string_view payload_json,
                                   StatusCallback done) {
  return deliver_event(
      label, event,
      [&](std::string& script, const std::vector<std::uint64_t>& ids) {
        return bridge_.append_event_delivery(script, label, event, payload_json, ids);
      },
      std::move(done));
}

namespace {
// Deliveries up to this size reuse their buffer; a larger one is let go after it is sent.
constexpr std::size_t kKeptDeliveryBuffer = std::size_t{4} << 20;
}  // namespace

struct GtkApp::Delivery {
  WindowRef window;
  std::string event;
  Bridge::EventDelivery sent;
  // Called by the engine's answer, or by end_deliveries when the window's page goes first.
  std::shared_ptr<StatusCallback> done;
};

Status GtkApp::deliver_event(std::string_view label, std::string_view event, const DeliveryWriter& make_script,
                             StatusCallback done) {
  auto not_sent = [&done](Status status) {
    if (done) done(status);
    return status;
  };
  if (!is_valid_event_name(event)) return not_sent(fail(fmt::format("invalid event name {}", event)));
  auto* w = find(label);
  if (!w) return not_sent(ok());
  auto ids = bridge_.listeners_for(label, w->committed_url, event);
  if (ids.empty()) return not_sent(ok());
  auto d = std::make_unique<Delivery>();
  d->window = WindowRef{w->label, w->serial};
  d->event = std::string(event);
  if (done) {
    std::erase_if(w->deliveries_under_way, [](const auto& under_way) { return !*under_way; });
    w->deliveries_under_way.push_back(std::make_shared<StatusCallback>(std::move(done)));
    d->done = w->deliveries_under_way.back();
  }
  // The engine copies the script before evaluate_javascript returns, so one buffer serves
  // every delivery (a page state of a few hundred kB is then written into warm memory).
  delivery_buffer_.clear();
  d->sent = make_script(delivery_buffer_, ids);
  send_delivery(w, std::move(d));
  return ok();
}

void GtkApp::send_delivery(GtkWin* w, std::unique_ptr<Delivery> d) {
  std::string& script = delivery_buffer_;
  const std::string world(kBridgeWorldName);
  // In an isolated world, so the page's own scripts cannot stand in for the delivery, nor see
  // or change the pieces a delivery keeps there.
  webkit_web_view_evaluate_javascript(w->view, script.c_str(), gssize(script.size()), world.c_str(), nullptr,
                                      nullptr, &GtkApp::delivery_answered, d.release());
  if (script.capacity() > kKeptDeliveryBuffer) std::string().swap(script);
}

void GtkApp::delivery_answered(GObject* src, GAsyncResult* res, gpointer data) {
  std::unique_ptr<Delivery> d(static_cast<Delivery*>(data));
  GError* error = nullptr;
  JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(src), res, &error);
  const bool taken = v && jsc_value_is_boolean(v) && jsc_value_to_boolean(v);
  if (v) g_object_unref(v);
  Status status = ok();
  if (error) {
    vlog().warn("an event did not reach the page: {}", error->message);
    status = fail(error->message);
    g_error_free(error);
  }
  if (!taken && d->sent.seq != 0)
    if (GtkWin* w = d->window.find(); w && !w->destroyed && w->app->send_whole_again(w, d)) return;
  if (d->done && *d->done) {
    StatusCallback fn = std::move(*d->done);
    *d->done = nullptr;
    fn(status);
  }
}

// The page did not take a delivery: the bridge forgets what the page held and, when that
// delivery was the newest change, it goes again whole under the same completion.
bool GtkApp::send_whole_again(GtkWin* w, std::unique_ptr<Delivery>& d) {
  const auto ids = bridge_.listeners_for(w->label, w->committed_url, d->event);
  delivery_buffer_.clear();
  const Bridge::EventDelivery again =
      bridge_.append_refused_delivery(delivery_buffer_, w->label, d->event, d->sent, ids);
  if (again.seq == 0) return false;
  d->sent = again;
  send_delivery(w, std::move(d));
  return true;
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
    bridge_.refuse_malformed(w->label, "malformed bridge message: not a text", responder);
    return;
  }
  bridge_.handle(*this, w->label, url, text, std::move(responder));
}

// ---- web-view hooks -------------------------------------------------------------------

namespace {

// A server's redirect of the main frame's load finds the view showing its address already (a
// frame's leaves the view's address as it was). It follows the user's click when that load was a
// link the user clicked or a form the user sent (not a page script's navigation, even one made
// while a click was handled: those are of another type, and a reload or a move back or forward
// is no click either).
bool is_clicked_main_redirect(WebKitWebView* view, WebKitNavigationAction* action, const std::string& url) {
  const char* shown = webkit_web_view_get_uri(view);
  const WebKitNavigationType type = webkit_navigation_action_get_navigation_type(action);
  return shown && url == shown && webkit_navigation_action_is_user_gesture(action) &&
         (type == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED || type == WEBKIT_NAVIGATION_TYPE_FORM_SUBMITTED);
}

}  // namespace

// A decision left undecided would be taken as allowed: one whose deciding failed is refused.
// (The hooks are asked before anything is decided, or after, as for a new window, guarded.)
gboolean GtkApp::on_decide_policy(GtkWin* w, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
  try {
    return decide_policy(w, decision, type);
  } catch (...) {
    report_callback_failure("the policy decision of the " + w->label + " window", std::current_exception());
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
}

gboolean GtkApp::decide_policy(GtkWin* w, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    // Never a new window; "create" reports the request to the hook.
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
    WebKitURIRequest* req = webkit_navigation_action_get_request(action);
    NewWindowRequest r{req ? webkit_uri_request_get_uri(req) : "", bool(webkit_navigation_action_is_user_gesture(action))};
    webkit_policy_decision_ignore(decision);
    if (w->options.on_new_window) {
      auto hook = w->options.on_new_window;
      try {
        hook(*this, w->label, r);
      } catch (...) {
        report_callback_failure("the new-window hook of the " + w->label + " window", std::current_exception());
      }
    }
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    // Our pages are never shown in a frame. WebKit does not apply the policy's frame-ancestors
    // to answers of our own scheme, so a document of ours for anything but the main frame is
    // not loaded at all: the frame stays empty.
    auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    WebKitURIRequest* req = webkit_response_policy_decision_get_request(response);
    const char* uri = req ? webkit_uri_request_get_uri(req) : nullptr;
    if (uri && is_shell_page_url(uri) && !webkit_response_policy_decision_is_main_frame_main_resource(response)) {
      if (auto left_out = refused_requests_log_.admit("frame"))
        vlog().warn("refused to show one of our pages in a frame of the {} window{}", w->label,
                    log::RateLimit::left_out_note(*left_out));
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    // Main frame only: the main frame's own navigation, reported again where it can be told
    // apart from a frame's.
    if (!webkit_response_policy_decision_is_main_frame_main_resource(response)) return FALSE;
    if (report_main_frame(w, uri ? uri : "")) {
      w->main_frame_allowed = uri ? uri : "";
      return FALSE;  // the default
    }
    w->main_frame_allowed.clear();
    w->main_frame_refused = true;
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  WebKitURIRequest* req = webkit_navigation_action_get_request(action);
  NavigationRequest r;
  r.url = req ? webkit_uri_request_get_uri(req) : "";
  r.user_initiated = webkit_navigation_action_is_user_gesture(action);
  r.redirect = webkit_navigation_action_is_redirect(action);
  // A failed load under an address a redirect reached is not the page's own navigation.
  if (r.redirect) w->redirects.reached_by_redirect(r.url);
  else w->redirects.asked_directly(r.url);
  // WebKitGTK 4.1 asks here for sub-frames too, in the same form as for the main frame: the
  // report says so (main_frame false). The main frame's own navigation is reported again at its
  // response or its failure.
  r.main_frame = false;
  // But for a redirect of the main frame's load that the user's click started: it is refused
  // here (a refused redirect is reported nowhere else), so it is told apart here.
  if (r.redirect && is_clicked_main_redirect(w->view, action, r.url)) r.main_frame = r.clicked = true;
  if (!w->options.on_navigation) return FALSE;
  auto hook = w->options.on_navigation;
  if (hook(*this, w->label, r)) webkit_policy_decision_use(decision);
  else webkit_policy_decision_ignore(decision);
  return TRUE;
}

bool GtkApp::report_main_frame(GtkWin* w, std::string url) {
  if (!w->options.on_navigation) return true;
  NavigationRequest r;
  r.url = std::move(url);
  r.main_frame = true;
  auto hook = w->options.on_navigation;
  return hook(*this, w->label, r);
}

gboolean GtkApp::on_load_failed(GtkWin* w, const char* failing_uri, GError* error) {
  // Refused at its response: reported there already; no error page.
  if (std::exchange(w->main_frame_refused, false)) return TRUE;
  // The failure of a load the engine put an empty document in place of (a redirect to an
  // address it does not load): reported as that commit; no error page over it.
  if (w->committed_empty) return TRUE;
  // Stopped or replaced by another navigation: nothing to report.
  if (error && g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED)) return FALSE;
  // Reached only by a server's redirect: never the page's own navigation. A refused one shows no
  // error page; any other failure (a known place that does not answer) shows the engine's.
  if (failing_uri && w->redirects.only_by_redirect(failing_uri))
    return error && error->domain == WEBKIT_POLICY_ERROR ? TRUE : FALSE;
  // A load that never had a response (a scheme the engine does not load, a refused connection):
  // the main frame's own report, once.
  return report_main_frame(w, failing_uri ? failing_uri : "") ? FALSE : TRUE;
}

namespace {

bool same_origin(const char* a, const char* b) { return is_same_web_origin(a, b); }

// The engine's own empty document, committed in place of the page a load was under: a server
// redirected the load to an address the engine does not load (data:, about:blank), which it
// offers to no hook, and what commits then has no response at all. Any document a server or our
// scheme sent has one; so do the engine's error pages; a document a page asked for without a
// request (about:blank) has no resource.
bool committed_empty(WebKitWebView* view) {
  WebKitWebResource* main = webkit_web_view_get_main_resource(view);
  return main && !webkit_web_resource_get_response(main);
}

const char* current_entry(WebKitWebView* view) {
  WebKitBackForwardListItem* item =
      webkit_back_forward_list_get_current_item(webkit_web_view_get_back_forward_list(view));
  return item ? webkit_back_forward_list_item_get_uri(item) : nullptr;
}

// The address of the page that has just committed. The engine reports a commit after the fact:
// when the view was sent on in between, its address already names that navigation, which has not
// committed (a page of ours taken for the workbench it was leaving for would have every call
// refused). The current entry of the back-forward list is the committed page's: a new entry
// enters the list at the commit, before the report (a move back or forward moves it when it
// starts, and the page it moves to is the one that commits).
std::string committed_address(WebKitWebView* view) {
  if (const char* entry = current_entry(view); entry && *entry) return entry;
  const char* uri = webkit_web_view_get_uri(view);
  return uri ? uri : "";
}

// The address of the page on show: the one it committed under, or the one it gave itself since
// without leaving the document (history.pushState or replaceState, a fragment). The current
// entry of the back-forward list follows those, while a navigation on its way (which the view's
// address already shows) enters the list only when it commits. An address changed in-document
// keeps the page's origin: any other entry is not this page's, and the committed one stands.
}  // namespace

std::string page_on_show(WebKitWebView* view, const std::string& committed_url) {
  const char* uri = current_entry(view);
  if (uri && !committed_url.empty() && same_origin(uri, committed_url.c_str())) return uri;
  return committed_url;
}

void GtkApp::on_load_changed(GtkWin* w, WebKitLoadEvent event) {
  PageLoadEvent kind;
  std::string reported;
  switch (event) {
    case WEBKIT_LOAD_STARTED: {
      kind = PageLoadEvent::Started;
      w->main_frame_refused = false;
      w->committed_empty = false;
      const char* uri = webkit_web_view_get_uri(w->view);
      reported = uri ? uri : "";
      break;
    }
    case WEBKIT_LOAD_COMMITTED:
      w->committed_empty = committed_empty(w->view);
      kind = w->committed_empty ? PageLoadEvent::CommittedEmpty : PageLoadEvent::Committed;
      w->committed_url = committed_address(w->view);
      w->committed = true;
      reported = w->committed_url;
      bridge_.page_committed(w->label);
      // A delivery to the page that was on show is over: it ran there, or it never will.
      end_deliveries(w, "another page took the window’s place");
      if (w->awaiting_first_draw) limit_first_draw_wait(w, kFirstDrawLimit);
      break;
    case WEBKIT_LOAD_FINISHED:
      // The end of a load is the end of the page that committed. A committed page whose load is
      // cut short by a new navigation also ends with LOAD_FINISHED, and by then the view's
      // address is already the new one, which has not loaded (nor even committed): report the
      // page on show, under the address it has now (it may have changed it in-document while
      // loading).
      kind = PageLoadEvent::Finished;
      reported = page_on_show(w->view, w->committed_url);
      if (w->awaiting_first_draw) await_first_screen(w);
      if (w->spare) await_spare_ready(w);
      break;
    default: return;
  }
  if (w->spare) return;  // nobody knows of it yet
  if (w->options.on_page_load) {
    auto hook = w->options.on_page_load;
    hook(*this, w->label, kind, reported);
  }
}

// ---- downloads ----------------------------------------------------------------------

namespace {

// The name a download is saved under: the engine's suggestion without any folder part or
// leading dots (never a hidden file), "download" when nothing is left.
std::string download_name(const char* suggested) {
  std::string name = suggested ? suggested : "";
  if (const auto slash = name.find_last_of('/'); slash != std::string::npos) name.erase(0, slash + 1);
  name.erase(0, name.find_first_not_of('.'));
  return name.empty() ? "download" : name;
}

// Creates a new empty file for a download in the downloads folder (the home folder when the
// desktop names none, as the engine does): `name`, else "stem (1).ext", "stem (2).ext", …
// The file is created here, exclusively, so that no file already there is ever written over
// (the engine, told not to overwrite one, fails and deletes it).
Result<std::filesystem::path> reserve_download_file(const std::string& name) {
  const char* special = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  const std::filesystem::path folder = special ? special : g_get_home_dir();
  if (g_mkdir_with_parents(folder.c_str(), 0700) != 0)
    return fail(fmt::format("cannot make the folder {}: {}", folder.string(), g_strerror(errno)));
  const auto dot = name.find_last_of('.');
  const std::string stem = dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
  const std::string ext = dot == std::string::npos || dot == 0 ? "" : name.substr(dot);
  for (int n = 0; n < 1000; ++n) {
    const std::filesystem::path path = folder / (n == 0 ? name : fmt::format("{} ({}){}", stem, n, ext));
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0) {
      ::close(fd);
      return path;
    }
    if (errno != EEXIST) return fail(fmt::format("cannot create {}: {}", path.string(), g_strerror(errno)));
  }
  return fail(fmt::format("{} and a thousand other names are taken in {}", name, folder.string()));
}

}  // namespace

void GtkApp::watch_downloads() {
  g_signal_connect(web_context_, "download-started",
                   to_cb([](WebKitWebContext*, WebKitDownload* download, GtkApp* self) {
                     g_signal_connect(download, "decide-destination",
                                      to_cb([](WebKitDownload* d, gchar* suggested, GtkApp* app) -> gboolean {
                                        return app->on_download_destination(d, suggested);
                                      }),
                                      self);
                   }),
                   this);
}

// A download is the page's own when it is the main frame's navigation that the window's hook
// allowed, or when it comes from the origin of the page on show (a blob: of it too). Anything
// else (a frame of another origin) is cancelled: a page's frames never write on the user's disk.
gboolean GtkApp::on_download_destination(WebKitDownload* download, const char* suggested_name) {
  WebKitURIRequest* request = webkit_download_get_request(download);
  WebKitURIResponse* response = webkit_download_get_response(download);
  const char* asked = request ? webkit_uri_request_get_uri(request) : nullptr;
  const char* answered = response ? webkit_uri_response_get_uri(response) : nullptr;
  const std::string address = answered && *answered ? answered : asked ? asked : "";
  WebKitWebView* view = webkit_download_get_web_view(download);
  GtkWin* w = nullptr;
  for (auto& [_, win] : windows_)
    if (view && win->view == view) w = win.get();

  bool own = false;
  if (w) {
    own = !w->main_frame_allowed.empty() &&
          (w->main_frame_allowed == address || (asked && w->main_frame_allowed == asked));
    const std::string page = page_on_show(w->view, w->committed_url);
    own = own || (!page.empty() && same_origin(page.c_str(), without_blob(address).c_str()));
  }
  if (!own) {
    // A frame can ask again and again: one line a second at most.
    if (auto left_out = refused_requests_log_.admit("download"))
      vlog().warn("refused a download from {} in the {} window: not the page's own{}", origin_for_log(address),
                  w ? w->label : "no", log::RateLimit::left_out_note(*left_out));
    webkit_download_cancel(download);
    return TRUE;
  }
  auto path = reserve_download_file(download_name(suggested_name));
  if (!path) {
    vlog().error("could not save a download from {}: {}", origin_for_log(address), path.error());
    webkit_download_cancel(download);
    return TRUE;
  }
  gchar* uri = g_filename_to_uri(path->c_str(), nullptr, nullptr);
  // Over the empty file made for it just now, and no other.
  webkit_download_set_allow_overwrite(download, TRUE);
  webkit_download_set_destination(download, uri);
  g_free(uri);
  vlog().info("saving a download from {} in the {} window as {}", origin_for_log(address), w->label,
              path->filename().string());
  return TRUE;
}

}  // namespace tessmerel::platform::gtk
