// The two native dialogs of the account and menu tasks, parented to `main` when it exists and
// awaited without a time limit. Escape, the close button and the end of `main` answer like
// Cancel.
#pragma once

#include <memory>
#include <string>

#include "runtime/task.h"

namespace tessmerel {

struct ShellState;

// True only when the user chose the confirm button (the other one is "Cancel").
runtime::Task<bool> ask_confirmation(std::shared_ptr<ShellState> state, std::string title, std::string message,
                                     std::string confirm_label);

// A message with the single standard button; returns once it is closed.
runtime::Task<void> show_message(std::shared_ptr<ShellState> state, std::string title, std::string message);

// The same in a window titled `title` that says `problem` as its main line and `detail` (when
// not empty) below it: for a title that only names what was asked for ("Show Logs").
runtime::Task<void> show_problem(std::shared_ptr<ShellState> state, std::string title, std::string problem,
                                 std::string detail);

}  // namespace tessmerel
