#include "runtime/main_thread.h"

#include <glib.h>

namespace tessmerel::runtime {

bool is_main_thread() { return g_main_context_is_owner(g_main_context_default()) != FALSE; }

namespace detail {

namespace {
struct Queued {
  void (*run)(void*);
  void (*drop)(void*);
  void* data;
};
}  // namespace

void attach_to_main(void (*run)(void*), void (*drop)(void*), void* data) {
  auto* queued = new Queued{run, drop, data};
  // An idle source rather than g_main_context_invoke: invoke runs the function at once on
  // the calling thread when that thread can acquire the context (for instance a worker
  // while the main loop is not iterating), which would put GTK calls on a worker.
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(
      source,
      [](gpointer p) -> gboolean {
        auto* q = static_cast<Queued*>(p);
        q->run(q->data);
        return G_SOURCE_REMOVE;
      },
      queued,
      [](gpointer p) {
        auto* q = static_cast<Queued*>(p);
        q->drop(q->data);
        delete q;
      });
  g_source_attach(source, g_main_context_default());
  g_source_unref(source);
}

}  // namespace detail
}  // namespace tessmerel::runtime
