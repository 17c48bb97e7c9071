#include "platform/services/main_hop.h"

#include <glib.h>

namespace tessmerel::platform {

void invoke_on_main_context(std::function<void()> fn) {
  // Always through a source: g_main_context_invoke() would run fn directly on a worker
  // thread whenever the default context happens not to be owned (before or after the loop).
  auto* heap = new std::function<void()>(std::move(fn));
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(
      source,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  g_source_attach(source, g_main_context_default());
  g_source_unref(source);
}

void invoke_on_main_context_after(std::chrono::milliseconds delay, std::function<void()> fn) {
  auto* heap = new std::function<void()>(std::move(fn));
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, static_cast<guint>(delay.count()),
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

}  // namespace tessmerel::platform
