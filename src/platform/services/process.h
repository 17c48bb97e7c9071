#pragma once
// Ending and restarting the process. exit(code) ends the event loop with that code;
// restart() ends it too and, once the loop is over, the process re-executes itself
// (/proc/self/exe) with its original arguments. The quit sequence runs in both cases.
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/result.h"

namespace tessmerel::platform {

class Process {
 public:
  virtual ~Process() = default;
  // Asks the event loop to end with `code`. Callable from any thread.
  virtual void exit(int code) = 0;
  // Asks the event loop to end (code 0) and marks the process for re-execution.
  virtual void restart() = 0;
  virtual bool restart_requested() const = 0;
  // Called by the layer after the loop ended, with the loop's exit code: re-executes the
  // program when a restart was asked (does not come back then), else returns `code`.
  // A failed re-execution is logged and the code is returned.
  virtual int finish(int code) = 0;
};

// `request_exit` ends the event loop with a code (App::exit hopping to the main thread);
// `argv` is the full original argument list (argv[0] included).
std::unique_ptr<Process> make_process(std::function<void(int code)> request_exit,
                                      std::vector<std::string> argv);

// Replaces the process image with /proc/self/exe and `argv`; returns only on failure.
Status reexec_self(const std::vector<std::string>& argv);

}  // namespace tessmerel::platform
