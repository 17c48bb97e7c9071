/*
 * Registers one GLib source per signal, whose callback runs from the main loop rather than in
 * signal context, so it may log and call the App.
 */
#include "platform/services/quit_signals.h"

#include <csignal>

#include <glib-unix.h>
#include <glib.h>

#include "platform/services/log.h"

namespace tessmerel::platform {

QuitSignals::QuitSignals(App& app) {
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    sources_.push_back(g_unix_signal_add(
        sig,
        +[](gpointer data) -> gboolean {
          auto* a = static_cast<App*>(data);
          tessmerel::log::target("tessmerel_desktop_lib::shell").info("asked to quit by a signal");
          a->exit(0);
          // Keeps the source alive, so its id in sources_ is still valid for the destructor's
          // g_source_remove.
          return G_SOURCE_CONTINUE;
        },
        &app));
  }
}

QuitSignals::~QuitSignals() {
  for (unsigned id : sources_) g_source_remove(id);
}

}  // namespace tessmerel::platform
