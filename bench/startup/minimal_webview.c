/* The engine's floor for the start-up benchmark: one GTK window with one WebKitWebView
 * that serves the files of a folder on the scheme "bench" and loads its index.html, with the
 * engine run as the application runs it (its data manager, web context, cookie storage, cache
 * model, memory poll and view settings, from the application's engine_settings.h), its web
 * data in a folder of its own under $XDG_DATA_HOME (a fresh one on a fresh home, as the
 * application's on a first run).
 * Prints "READY" on standard output when the page finished loading.
 * With a page-state file, the page finds a bridge that answers its state fetch with that
 * state at once (and its listen with nothing), so that it draws the same screen as in the
 * application, without the application.
 * With TESSMEREL_DESKTOP_TRACE=<file>, it appends the same time marks as the application's
 * trace at the same steps ("start", "main_created", "nav_asked", "load main ..."), each with
 * the main thread's CPU time, so that the two starts can be laid side by side.
 * Usage: bench_minimal_webview <page folder> [<page state JSON file>] */
#include <gtk/gtk.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <webkit2/webkit2.h>

#include "platform/gtk/engine_settings.h"

static const char *root;
static FILE *trace;

/* "<monotonic ns> <name> cpu=<main thread CPU ms>/<process CPU ms>", one line per mark. */
static void mark(const char *name) {
  if (!trace) return;
  struct timespec now, cpu, all;
  clock_gettime(CLOCK_MONOTONIC, &now);
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu);
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &all);
  fprintf(trace, "%lld %s cpu=%.1f/%.1f\n", (long long)now.tv_sec * 1000000000LL + now.tv_nsec, name,
          cpu.tv_sec * 1e3 + cpu.tv_nsec / 1e6, all.tv_sec * 1e3 + all.tv_nsec / 1e6);
  fflush(trace);
}

static gboolean on_policy(WebKitWebView *view, WebKitPolicyDecision *decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  mark(type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE ? "nav_response main" : "nav_asked main");
  return FALSE;
}

static const char *type_of(const char *path) {
  const char *dot = strrchr(path, '.');
  if (!dot) return "application/octet-stream";
  if (!strcmp(dot, ".html")) return "text/html; charset=utf-8";
  if (!strcmp(dot, ".js")) return "text/javascript";
  if (!strcmp(dot, ".css")) return "text/css";
  if (!strcmp(dot, ".svg")) return "image/svg+xml";
  if (!strcmp(dot, ".ico")) return "image/x-icon";
  return "application/octet-stream";
}

static void serve(WebKitURISchemeRequest *request, gpointer data) {
  const char *path = webkit_uri_scheme_request_get_path(request);
  if (!path || !*path || !strcmp(path, "/")) path = "/index.html";
  if (strstr(path, "..")) path = "/index.html";
  gchar *file = g_build_filename(root, path, NULL);
  gchar *contents = NULL;
  gsize length = 0;
  if (!g_file_get_contents(file, &contents, &length, NULL)) {
    GError *error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    g_free(file);
    return;
  }
  GInputStream *stream = g_memory_input_stream_new_from_data(contents, (gssize)length, g_free);
  webkit_uri_scheme_request_finish(request, stream, (gint64)length, type_of(path));
  g_object_unref(stream);
  g_free(file);
}

static void on_load(WebKitWebView *view, WebKitLoadEvent event, gpointer data) {
  if (event == WEBKIT_LOAD_STARTED) mark("load main started");
  if (event == WEBKIT_LOAD_COMMITTED) mark("load main committed");
  if (event == WEBKIT_LOAD_FINISHED) {
    mark("load main finished");
    printf("READY\n");
    fflush(stdout);
  }
}

int main(int argc, char **argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: %s <page folder>\n", argv[0]);
    return 2;
  }
  root = argv[1];
  const char *trace_path = getenv("TESSMEREL_DESKTOP_TRACE");
  if (trace_path && *trace_path) trace = fopen(trace_path, "ae");
  mark("start");
  gtk_init(&argc, &argv);
  gchar *data = g_build_filename(g_get_user_data_dir(), "tessmerel-floor", "webdata", NULL);
  gchar *cache = g_build_filename(g_get_user_data_dir(), "tessmerel-floor", "webcache", NULL);
  g_mkdir_with_parents(data, 0700);
  g_mkdir_with_parents(cache, 0700);
  WebKitWebContext *context = tm_engine_web_context_new(tm_engine_data_manager_new(data, cache), data);
  g_free(data);
  g_free(cache);
  webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context), "bench");
  webkit_web_context_register_uri_scheme(context, "bench", serve, NULL, NULL);
  GtkWidget *window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1280, 800);
  GtkWidget *view = webkit_web_view_new_with_context(context);
  tm_engine_view_settings(webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view)));
  gchar *state = NULL;
  if (argc > 2 && g_file_get_contents(argv[2], &state, NULL, NULL)) {
    gchar *script = g_strdup_printf(
        "window.__TESSMEREL__ = {"
        " invoke: function (c) { return Promise.resolve(c === 'page_state' ? %s : null); },"
        " listen: function () { return Promise.resolve(function () { return Promise.resolve(); }); } };",
        state);
    WebKitUserScript *user = webkit_user_script_new(script, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, NULL, NULL);
    webkit_user_content_manager_add_script(webkit_web_view_get_user_content_manager(WEBKIT_WEB_VIEW(view)), user);
    webkit_user_script_unref(user);
    g_free(script);
    g_free(state);
  }
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load), NULL);
  if (trace) g_signal_connect(view, "decide-policy", G_CALLBACK(on_policy), NULL);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  gtk_widget_show_all(window);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "bench://pages/index.html");
  mark("main_created");
  gtk_main();
  return 0;
}
