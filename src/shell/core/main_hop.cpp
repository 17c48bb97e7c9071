#include "shell/core/main_hop.h"

#include "json/text.h"
#include "shell/core/log_targets.h"

namespace tessmerel::detail {

void log_main_hop_failure(std::exception_ptr error) noexcept {
  try {
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      log_shell().error("work a task asked of the main thread failed; the task is told: {}", json::one_line(e.what()));
    } catch (...) {
      log_shell().error("work a task asked of the main thread failed with an unknown exception; the task is told");
    }
  } catch (...) {
    // The log itself failed: the task still hears of the failure.
  }
}

}  // namespace tessmerel::detail
