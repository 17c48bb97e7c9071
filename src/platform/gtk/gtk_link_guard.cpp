// The link guard of a window's web view (see platform/link_guard.h), the two barriers that stop
// link pings, and the refusal of every request for HTTP credentials.
#include <filesystem>
#include <memory>
#include <string>
#include <utility>

#include "json/text.h"
#include "platform/gtk/gtk_app_impl.h"
#include "platform/link_guard.h"
#include "platform/services/process.h"

namespace tessmerel::platform::gtk {

void GtkApp::attach_link_guard(GtkWin* w) {
  const std::string handler(kLinkGuardHandler);
  const std::string world(kLinkGuardWorld);
  g_signal_connect(w->ucm, ("script-message-with-reply-received::" + handler).c_str(),
                   to_cb<TRUE>([](WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                                  GtkWin* win) -> gboolean {
                     win->app->on_guarded_click(win, message, reply);
                     return TRUE;
                   }),
                   w);
  // In the guard's own world: the page's scripts (of the main world) see no such handler.
  webkit_user_content_manager_register_script_message_handler_with_reply(w->ucm, handler.c_str(), world.c_str());
  put_link_guard_script(w);
}

void GtkApp::put_link_guard_script(GtkWin* w) {
  if (w->guard_script) {
    webkit_user_content_manager_remove_script(w->ucm, w->guard_script);
    webkit_user_script_unref(w->guard_script);
  }
  const std::string world(kLinkGuardWorld);
  w->guard_script = webkit_user_script_new_for_world(link_guard_script(w->guard_passes).c_str(),
                                                     WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                     WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world.c_str(),
                                                     nullptr, nullptr);
  webkit_user_content_manager_add_script(w->ucm, w->guard_script);
}

Status GtkApp::set_link_guard_passes(std::string_view label, std::vector<GuardPass> passes) {
  auto* w = find(label);
  if (!w) return missing(label);
  if (!w->guard_script || w->guard_passes == passes) return ok();
  w->guard_passes = std::move(passes);
  // Pages from now on get the new set with the script; the page on show, in the guard's world.
  // Both go to the web process in this order: a page that commits in between has the new script.
  put_link_guard_script(w);
  // Before the view's first commit there is no page to tell (its empty first document has no
  // link): the first page gets the set with the script. An evaluation there would also build the
  // engine's JavaScript context in this process while the first page is on its way.
  if (!w->committed) return ok();
  const std::string update = link_guard_update(w->guard_passes);
  const std::string world(kLinkGuardWorld);
  webkit_web_view_evaluate_javascript(w->view, update.c_str(), gssize(update.size()), world.c_str(), nullptr, nullptr,
                                      nullptr, nullptr);
  return ok();
}

void GtkApp::on_guarded_click(GtkWin* w, JSCValue* message, WebKitScriptMessageReply* reply) {
  // The guard runs in the top frame only, in a world no page script reaches: a message comes from
  // the guard of the page that was on show when it was sent. That page must still be on show.
  Result<GuardedClick> click = fail("not a text");
  if (jsc_value_is_string(message)) {
    char* text = jsc_value_to_string(message);
    click = read_guarded_click(text ? text : "");
    g_free(text);
  }
  const std::string on_show = page_on_show(w->view, w->committed_url);
  if (click && !is_page_on_show(click->page, on_show)) click = fail("the page that sent it is no longer on show");
  bool go = false;
  if (!click) {
    if (auto left_out = refused_requests_log_.admit("click"))
      vlog().warn("ignored a click in the {} window: {}{}", w->label, json::one_line(click.error()),
                  log::RateLimit::left_out_note(*left_out));
  } else if (w->options.on_navigation) {
    NavigationRequest r;
    r.url = click->to;
    r.main_frame = true;
    r.user_initiated = true;
    r.clicked = true;
    auto hook = w->options.on_navigation;  // the hook may close the window
    go = hook(*this, w->label, r);
  }
  JSCValue* answer = jsc_value_new_boolean(jsc_value_get_context(message), go);
  webkit_script_message_reply_return_value(reply, answer);
  g_object_unref(answer);
}

namespace {

// A click on <a ping="…"> sends, beside its navigation, a POST with the page's full address
// (Ping-From) to whatever address the page names, even when the navigation itself is refused.
// The engine's switch for it (webkit_settings_set_enable_hyperlink_auditing) does nothing since
// 2.50 but warn. Two barriers stop them, each alone enough: a content rule that blocks every
// request of the "ping" kind in every frame of the views whose content manager holds it, and the
// web-process extension, which refuses them in every web process of the context. The rule is
// compiled into the data folder at each start, which can fail (a full disk: "Unspecified error
// during compile"); the extension needs nothing but its file. Beacons (navigator.sendBeacon) are
// of another kind, and go on.
constexpr std::string_view kPingRule =
    R"([{"trigger":{"url-filter":".*","resource-type":["ping"]},"action":{"type":"block"}}])";
constexpr const char* kPingRuleName = "no-link-pings";

}  // namespace

void GtkApp::refuse_pings_in_web_processes() {
  // <prefix>/bin/tessmerel-desktop → <prefix>/lib/tessmerel-desktop/web-process, in the build as
  // installed. Named before any web process starts: each one loads it as it starts.
  const auto program = running_program_path();
  const std::filesystem::path folder =
      program ? program->parent_path().parent_path() / TESSMEREL_WEB_PROCESS_DIR : std::filesystem::path();
  std::error_code ec;
  if (folder.empty() || !std::filesystem::is_regular_file(folder / TESSMEREL_WEB_PROCESS_MODULE, ec)) {
    vlog().error("the web-process extension that refuses link pings is not in {}: only the content rule stops them",
                 json::one_line(folder.string()));
    return;
  }
  webkit_web_context_set_web_extensions_directory(web_context_, folder.c_str());
}

void GtkApp::compile_ping_rule() {
  // Compiled by the engine on a thread of its own, into a folder it reads back; the answer comes
  // on the main loop, perhaps after this application is gone.
  const auto folder = config::local_data_dir() / "webcache" / "content-rules";
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  WebKitUserContentFilterStore* store = webkit_user_content_filter_store_new(folder.c_str());
  GBytes* rule = g_bytes_new_static(kPingRule.data(), kPingRule.size());
  ping_rule_back_ = std::make_shared<GtkApp*>(this);
  webkit_user_content_filter_store_save(
      store, kPingRuleName, rule, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::shared_ptr<GtkApp*>> back(static_cast<std::shared_ptr<GtkApp*>*>(data));
        GError* error = nullptr;
        WebKitUserContentFilter* filter =
            webkit_user_content_filter_store_save_finish(WEBKIT_USER_CONTENT_FILTER_STORE(source), result, &error);
        g_object_unref(source);
        GtkApp* self = **back;
        if (self) self->ping_rule_ready(filter, error);
        else if (filter) webkit_user_content_filter_unref(filter);
        if (error) g_error_free(error);
      },
      new std::shared_ptr<GtkApp*>(ping_rule_back_));
  g_bytes_unref(rule);
}

void GtkApp::ping_rule_ready(WebKitUserContentFilter* filter, GError* error) {
  if (!filter) vlog().error("could not compile the rule that stops link pings: {}", error ? error->message : "no rule");
  ping_rule_ = filter;
  for (WebKitUserContentManager* ucm : std::exchange(awaiting_ping_rule_, {})) {
    if (ping_rule_) webkit_user_content_manager_add_filter(ucm, ping_rule_);
    g_object_unref(ucm);
  }
}

void GtkApp::stop_pings(WebKitUserContentManager* ucm) {
  if (ping_rule_) {
    webkit_user_content_manager_add_filter(ucm, ping_rule_);
  } else if (ping_rule_back_) {
    awaiting_ping_rule_.push_back(WEBKIT_USER_CONTENT_MANAGER(g_object_ref(ucm)));
  }
}

void GtkApp::drop_ping_rule() {
  if (ping_rule_back_) *ping_rule_back_ = nullptr;
  for (WebKitUserContentManager* ucm : std::exchange(awaiting_ping_rule_, {})) g_object_unref(ucm);
  if (ping_rule_) webkit_user_content_filter_unref(std::exchange(ping_rule_, nullptr));
}

gboolean GtkApp::on_authenticate(GtkWin* w, WebKitAuthenticationRequest* request) {
  // Nothing the application shows needs HTTP credentials; a sign-in dialog over our window, with
  // a text of the site's choosing, is a way to take them.
  // Cancelled before anything else, so that nothing that follows can leave it to the dialog.
  webkit_authentication_request_cancel(request);
  std::string origin = "an unknown origin";
  if (WebKitSecurityOrigin* o = webkit_authentication_request_get_security_origin(request)) {
    if (gchar* text = webkit_security_origin_to_string(o)) {
      origin = origin_for_log(text);
      g_free(text);
    }
    webkit_security_origin_unref(o);
  }
  if (auto left_out = refused_requests_log_.admit("authenticate"))
    vlog().warn("refused a request for credentials from {} in the {} window{}", origin, w->label,
                log::RateLimit::left_out_note(*left_out));
  return TRUE;
}

}  // namespace tessmerel::platform::gtk
