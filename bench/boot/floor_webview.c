/* The engine's floor for the boot benchmark: the least a GTK + WebKitGTK program does to show
 * one address in a window, with the engine run as the application runs it (its data manager,
 * web context, cookie storage, cache model, memory poll and view settings, from the
 * application's engine_settings.h). It writes the same trace marks as the application
 * (TESSMEREL_DESKTOP_TRACE): "start" on entry, "setup" once GTK is up, "navigate main <origin>"
 * just before the load, "main_created" once the window is shown, and every page load as
 * "load main started|committed|finished <origin>".
 * With a fourth argument, "page-script" or "isolated-script", the view's content manager
 * also holds one small user script run at document start in every page, in the page's own
 * world or in an isolated one (as the application's link guard is): the engine then runs
 * script work in a page without script of its own (bench/idle/README.md).
 * Usage: bench_floor_webview <url> <origin of url> <data folder> [page-script | isolated-script] */
#include <fcntl.h>
#include <gtk/gtk.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include "platform/gtk/engine_settings.h"

static int trace_fd = -1;
static const char *origin;

static void mark(const char *name, const char *detail) {
  if (trace_fd < 0) return;
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  char line[512];
  int n = snprintf(line, sizeof line, "%lld %s%s%s\n", (long long)ts.tv_sec * 1000000000LL + ts.tv_nsec, name,
                   detail ? " " : "", detail ? detail : "");
  if (n > 0 && n < (int)sizeof line && write(trace_fd, line, (size_t)n) < 0) {
  }
}

static void on_load(WebKitWebView *view, WebKitLoadEvent event, gpointer data) {
  const char *uri = webkit_web_view_get_uri(view);
  /* Only the bench's own address is ever loaded here. */
  const char *where = uri && strncmp(uri, origin, strlen(origin)) == 0 ? origin : "-";
  switch (event) {
    case WEBKIT_LOAD_STARTED: mark("load main started", where); break;
    case WEBKIT_LOAD_COMMITTED: mark("load main committed", where); break;
    case WEBKIT_LOAD_FINISHED: mark("load main finished", where); break;
    default: break;
  }
}

/* A listener as the link guard adds one, and one small object: script work, little allocation. */
static const char user_script[] =
    "document.addEventListener('click', function (e) { window.__floorClicks = (window.__floorClicks || 0) + 1; }, true);";

static void add_user_script(WebKitWebView *view, const char *kind) {
  const char *world = strcmp(kind, "isolated-script") == 0 ? "floor" : NULL;
  if (!world && strcmp(kind, "page-script") != 0) {
    fprintf(stderr, "unknown script kind %s: page-script or isolated-script\n", kind);
    exit(2);
  }
  WebKitUserScript *script =
      world ? webkit_user_script_new_for_world(user_script, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world, NULL, NULL)
            : webkit_user_script_new(user_script, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                     WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, NULL, NULL);
  webkit_user_content_manager_add_script(webkit_web_view_get_user_content_manager(view), script);
  webkit_user_script_unref(script);
}

int main(int argc, char **argv) {
  const char *path = getenv("TESSMEREL_DESKTOP_TRACE");
  if (path && *path) trace_fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  mark("start", NULL);
  if (argc < 4) {
    fprintf(stderr, "usage: %s <url> <origin> <data folder>\n", argv[0]);
    return 2;
  }
  origin = argv[2];
  gtk_init(&argc, &argv);
  mark("setup", NULL);
  gchar *data = g_build_filename(argv[3], "webdata", NULL);
  gchar *cache = g_build_filename(argv[3], "webcache", NULL);
  g_mkdir_with_parents(data, 0700);
  g_mkdir_with_parents(cache, 0700);
  WebKitWebsiteDataManager *manager = tm_engine_data_manager_new(data, cache);
  WebKitWebContext *context = tm_engine_web_context_new(manager, data);
  GtkWidget *window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1280, 800);
  GtkWidget *view = webkit_web_view_new_with_context(context);
  tm_engine_view_settings(webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view)));
  if (argc > 4) add_user_script(WEBKIT_WEB_VIEW(view), argv[4]);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load), NULL);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  gtk_widget_show_all(window);
  mark("navigate main", origin);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), argv[1]);
  mark("main_created", NULL);
  gtk_main();
  g_free(data);
  g_free(cache);
  return 0;
}
