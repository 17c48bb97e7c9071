// The application's web-process extension: the engine loads it into every web process of the
// application's web context (GtkApp::init_web names its folder). It refuses every link ping
// (<a ping>) before it leaves the process, in every frame of every page. The content rule of
// gtk_link_guard.cpp blocks them too, but it is compiled into the data folder at each start and
// that can fail (a full disk); this refusal needs nothing but the extension itself.
#include <webkit2/webkit-web-extension.h>

#include "web_process/ping.h"

namespace {

// Returning TRUE cancels the request: it is never sent.
gboolean on_send_request(WebKitWebPage*, WebKitURIRequest* request, WebKitURIResponse*, gpointer) {
  SoupMessageHeaders* headers = webkit_uri_request_get_http_headers(request);
  if (!headers) return FALSE;
  tessmerel::web_process::RequestMarks marks;
  if (const char* type = soup_message_headers_get_one(headers, "Content-Type")) marks.content_type = type;
  marks.ping_to = soup_message_headers_get_one(headers, "Ping-To") != nullptr;
  marks.ping_from = soup_message_headers_get_one(headers, "Ping-From") != nullptr;
  return tessmerel::web_process::is_link_ping(marks) ? TRUE : FALSE;
}

void on_page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
  g_signal_connect(page, "send-request", G_CALLBACK(on_send_request), nullptr);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension* extension) {
  g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), nullptr);
}
