/* The web engine as the application runs it: the data manager, the web context and the settings
 * of a view. The GTK backend makes its context and views with these, and so do the benchmarks'
 * bare windows (bench/startup, bench/boot), so that a figure held against them compares the
 * application with the engine run the same way, not with the engine's defaults. Plain C over
 * WebKitGTK alone, so that those programs include it without linking the application. */
#ifndef TESSMEREL_PLATFORM_GTK_ENGINE_SETTINGS_H
#define TESSMEREL_PLATFORM_GTK_ENGINE_SETTINGS_H

#include <webkit2/webkit2.h>

/* How often a web process looks at its own memory footprint, in seconds (the engine's default is
 * 30 s). Every web process measures its own memory on a timer of its own, whether it shows
 * anything or not: the process of our own pages mostly holds hidden windows made ahead, and an
 * idle window woke its process for nothing twice a minute. The system's memory pressure still
 * reaches every process at once (the engine watches it in the application's process); the
 * process's own footprint is looked at every few minutes. */
#define TM_ENGINE_MEMORY_POLL_SECONDS 300

/* The cookie file, in the data folder. */
#define TM_ENGINE_COOKIE_FILE "cookies.sqlite"

/* A data manager that keeps the web data (storage, cookies) under `data_dir` and the cache under
 * `cache_dir`, two folders that exist. */
static inline WebKitWebsiteDataManager *tm_engine_data_manager_new(const char *data_dir, const char *cache_dir) {
  return webkit_website_data_manager_new("base-data-directory", data_dir, "base-cache-directory", cache_dir, NULL);
}

/* The web context of every window, on `manager` (made for `data_dir`): its memory poll, cookies
 * kept in the data folder, and the cache of a program that shows few documents of its own. */
static inline WebKitWebContext *tm_engine_web_context_new(WebKitWebsiteDataManager *manager, const char *data_dir) {
  WebKitMemoryPressureSettings *memory = webkit_memory_pressure_settings_new();
  webkit_memory_pressure_settings_set_poll_interval(memory, TM_ENGINE_MEMORY_POLL_SECONDS);
  WebKitWebContext *context = WEBKIT_WEB_CONTEXT(
      g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", manager, "memory-pressure-settings", memory, NULL));
  webkit_memory_pressure_settings_free(memory);
  gchar *cookie_file = g_build_filename(data_dir, TM_ENGINE_COOKIE_FILE, NULL);
  webkit_cookie_manager_set_persistent_storage(webkit_website_data_manager_get_cookie_manager(manager), cookie_file,
                                               WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
  g_free(cookie_file);
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  return context;
}

/* The settings of every view. Scripts may open windows, so that every window.open and
 * target=_blank reaches the application's new-window hook (which opens none); no developer
 * tools. */
static inline void tm_engine_view_settings(WebKitSettings *settings) {
  webkit_settings_set_javascript_can_open_windows_automatically(settings, TRUE);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
}

#endif
