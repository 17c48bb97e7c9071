/*
 * Turns an exception caught in a callback into one line of the window log, without letting any
 * further exception out.
 */
#include "platform/gtk/signal_guard.h"

#include <boost/core/demangle.hpp>

#include "json/text.h"
#include "platform/platform.h"
#include "platform/services/log.h"

namespace tessmerel::platform::gtk {

void report_callback_failure(std::string_view where, std::exception_ptr error) noexcept {
  try {
    auto& logger = log::target(kWindowLogTarget);
    try {
      // Rethrowing is the way to learn the type behind an exception_ptr: only a std::exception has
      // a text to log.
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      logger.error("{} failed and was stopped: {}", where, json::one_line(e.what()));
    } catch (...) {
      logger.error("{} failed with an unknown exception and was stopped", where);
    }
  } catch (...) {
    // Nothing more to be done: the log itself failed.
  }
}

void report_callback_failure(const std::type_info& callback, std::exception_ptr error) noexcept {
  std::string where;
  try {
    where = "a window-system callback (" + boost::core::demangle(callback.name()) + ")";
  } catch (...) {
  }
  // `where` is still empty if demangling or building the text threw; the failure is then logged
  // under the general name.
  report_callback_failure(where.empty() ? std::string_view("a window-system callback") : std::string_view(where), error);
}

}  // namespace tessmerel::platform::gtk
