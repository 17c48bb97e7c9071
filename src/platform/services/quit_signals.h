#pragma once
// SIGTERM, SIGINT and SIGHUP (a logout, `kill`, Ctrl+C in a terminal) end the application the
// way closing `main` does: through the main loop, as an exit request with code 0, so the quit
// sequence runs (once) before the process goes.
#include <vector>

#include "platform/platform.h"

namespace tessmerel::platform {

class QuitSignals {
 public:
  // Watches the three signals on the default main context for `app`, which must outlive this.
  explicit QuitSignals(App& app);
  ~QuitSignals();  // stops watching
  QuitSignals(const QuitSignals&) = delete;
  QuitSignals& operator=(const QuitSignals&) = delete;

 private:
  std::vector<unsigned> sources_;
};

}  // namespace tessmerel::platform
