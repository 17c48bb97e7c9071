/*
 * Sets up the folders, data manager and web context that the windows' web data lives in, then
 * answers cookie queries and deletions through that manager. init_web_data has to succeed before
 * any cookie method runs, since they all go through data_manager_. Each cookie call moves its
 * callback into a heap box that travels through WebKit as the user data pointer; the finish
 * handler takes the box back, answers once and frees it.
 */
#include <filesystem>
#include <memory>

#include <fmt/format.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include "config/context.h"
#include "platform/gtk/engine_settings.h"
#include "platform/gtk/gtk_app_impl.h"

namespace tessmerel::platform::gtk {

// The web data of all windows (cookies, storage, cache) under our own data folder, on the
// engine's settings of engine_settings.h.
Status GtkApp::init_web_data() {
  const auto base = config::local_data_dir();
  const auto data_dir = base / "webdata";
  const auto cache_dir = base / "webcache";
  std::error_code ec;
  std::filesystem::create_directories(data_dir, ec);
  // A folder that already exists is no error. Only the data folder is required: an error for the
  // cache folder below does not stop the setup.
  if (ec) return fail(fmt::format("could not create {}: {}", data_dir.string(), ec.message()));
  std::filesystem::create_directories(cache_dir, ec);
  data_manager_ = tm_engine_data_manager_new(data_dir.c_str(), cache_dir.c_str());
  web_context_ = tm_engine_web_context_new(data_manager_, data_dir.c_str());
  return ok();
}

namespace {

Cookie to_cookie(SoupCookie* sc) {
  Cookie c;
  c.name = soup_cookie_get_name(sc);
  c.value = soup_cookie_get_value(sc);
  // A std::string cannot be assigned from a null pointer, so a missing domain becomes "" and a
  // missing path "/".
  c.domain = soup_cookie_get_domain(sc) ? soup_cookie_get_domain(sc) : "";
  c.path = soup_cookie_get_path(sc) ? soup_cookie_get_path(sc) : "/";
  c.secure = soup_cookie_get_secure(sc);
  c.http_only = soup_cookie_get_http_only(sc);
  // Null for a session cookie, which leaves expires at its default. The date still belongs to the
  // cookie, so it is not released here.
  if (GDateTime* exp = soup_cookie_get_expires(sc)) c.expires = g_date_time_to_unix(exp);
  return c;
}

// Answers a cookie list of either query (the same finish shape) and frees it.
template <GList* (*Finish)(WebKitCookieManager*, GAsyncResult*, GError**)>
void answer_cookies(GObject* src, GAsyncResult* res, gpointer data) {
  // Owns the box from here on, so the early return on an error frees it too.
  std::unique_ptr<Boxed<CookiesCallback>> cb(static_cast<Boxed<CookiesCallback>*>(data));
  GError* error = nullptr;
  GList* list = Finish(WEBKIT_COOKIE_MANAGER(src), res, &error);
  if (error) {
    // Copied first, because the text goes away with the error.
    std::string msg = error->message;
    g_error_free(error);
    cb->fn(fail(msg));
    return;
  }
  std::vector<Cookie> out;
  for (GList* l = list; l; l = l->next) out.push_back(to_cookie(static_cast<SoupCookie*>(l->data)));
  // to_cookie has copied what it needs, so list and cookies can go before the callback runs.
  g_list_free_full(list, reinterpret_cast<GDestroyNotify>(soup_cookie_free));
  cb->fn(std::move(out));
}

}  // namespace

void GtkApp::cookies_for_url(std::string_view url, CookiesCallback done) {
  WebKitCookieManager* cm = webkit_website_data_manager_get_cookie_manager(data_manager_);
  auto* box = new Boxed<CookiesCallback>{std::move(done)};
  // A string_view need not end in a null character; the temporary copy does, and lasts until the
  // call returns.
  webkit_cookie_manager_get_cookies(cm, std::string(url).c_str(), nullptr,
                                    answer_cookies<webkit_cookie_manager_get_cookies_finish>, box);
}

void GtkApp::all_cookies(CookiesCallback done) {
  WebKitCookieManager* cm = webkit_website_data_manager_get_cookie_manager(data_manager_);
  auto* box = new Boxed<CookiesCallback>{std::move(done)};
  webkit_cookie_manager_get_all_cookies(cm, nullptr, answer_cookies<webkit_cookie_manager_get_all_cookies_finish>, box);
}

void GtkApp::delete_cookie(const Cookie& cookie, StatusCallback done) {
  WebKitCookieManager* cm = webkit_website_data_manager_get_cookie_manager(data_manager_);
  // A maximum age of -1 means no expiry date. Only name, value, domain and path are carried over
  // from the argument.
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
        // The callback may be empty here, whereas answer_cookies calls its own without checking.
        if (cb->fn) cb->fn(std::move(st));
      },
      box);
  // The finish handler receives only the box, so the cookie is freed here.
  soup_cookie_free(sc);
}

}  // namespace tessmerel::platform::gtk
