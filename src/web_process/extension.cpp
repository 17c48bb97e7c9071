// The application's web-process extension: the engine loads it into every web process of the
// application's web context (GtkApp::init_web names its folder). It refuses every link ping
// (<a ping>) before it leaves the process, in every frame of every page. The content rule of
// gtk_link_guard.cpp blocks them too, but it is compiled into the data folder at each start and
// that can fail (a full disk); this refusal needs nothing but the extension itself.
// It also tells the engine's collector, once a page's document has loaded, that the landing's
// script work is done (on_document_loaded below).
#include <JavaScriptCore/JSBase.h>
#include <webkit2/webkit-web-extension.h>

#include <cstdio>

#include "config/test_switches.h"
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

// The engine's collector follows up on the first script work in a process (the link guard's
// world made at document start, the application's evaluations at the commit, a page's own
// scripts) with a full collection on a timer of its own, whose delay is about 32 s over the
// megabytes it expects to reclaim: with the 400 KB a landed page keeps, one to three minutes
// after the landing, when the window sits idle (bench/idle/README.md). JSGarbageCollect
// collects nothing in this engine: it reports part of the heap (a tenth of its capacity) as
// abandoned, which the collector counts as reclaimable and answers by setting that timer sooner.
// The timer moves only when its delay at least halves, so one report hardly moves it (the
// landed workbench's collection came at +124 s after one, as it had without); 10 reports
// brought it to +61 s, 30 to +30 s, 64 to +15 s: into the landing. A heap that holds more is
// reported the more and collected the sooner: what a real workbench's scripts keep is collected
// once in its landing rather than minutes later. Each report takes the engine's lock and adds
// to a sum; nothing is collected until the timer fires.
constexpr int kAbandonReports = 64;

// Once per load of the page's main frame (the signal is the main frame's), after its document's
// scripts have run; later script work of the page arms the collector's timers as it always does.
void on_document_loaded(WebKitWebPage* page, gpointer) {
  // The main frame's context in the page's world, to reach the process's heap. Both getters are
  // marked deprecated in this API (the frame's replacement, a JSCContext, gives no way to the C
  // API's context); they are the only public way to it.
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  WebKitFrame* frame = webkit_web_page_get_main_frame(page);
  JSGlobalContextRef context = frame ? webkit_frame_get_javascript_global_context(frame) : nullptr;
  G_GNUC_END_IGNORE_DEPRECATIONS
  if (!context) return;
  for (int i = 0; i < kAbandonReports; ++i) JSGarbageCollect(context);
  // Tests count these lines on the application's output (the web processes share it).
  static const bool noted = tessmerel::config::test_switch("TESSMEREL_TEST_WEB_PROCESS_NOTES").has_value();
  if (noted) std::fprintf(stderr, "web process: page %llu loaded, its heap reported to the collector\n",
                          static_cast<unsigned long long>(webkit_web_page_get_id(page)));
}

void on_page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
  g_signal_connect(page, "send-request", G_CALLBACK(on_send_request), nullptr);
  g_signal_connect(page, "document-loaded", G_CALLBACK(on_document_loaded), nullptr);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension* extension) {
  g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), nullptr);
}
