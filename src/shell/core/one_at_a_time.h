#pragma once
// A page command whose task must not run twice at once: the button comes back when the
// command is answered, before its page shows it working, so a quick second click (or a page
// that sends the command again) would start a second install or set-up beside the first.
#include <atomic>
#include <memory>
#include <string_view>

#include "runtime/runtime.h"
#include "runtime/scope_exit.h"
#include "shell/core/log_targets.h"
#include "shell/core/state.h"

namespace tessmerel {

// Starts `task` unless the one started last through `running` (a flag of the state) still
// runs; the flag is cleared when the task ends, however it ends. Returns whether it started.
inline bool spawn_one_at_a_time(std::shared_ptr<ShellState> state, std::atomic<bool> ShellState::*running,
                                std::string_view what, runtime::Task<void> task) {
  if ((*state.*running).exchange(true)) {
    log_shell().info("ignored {}: it is already running", what);
    return false;
  }
  runtime::spawn([](std::shared_ptr<ShellState> s, std::atomic<bool> ShellState::*flag,
                    runtime::Task<void> t) -> runtime::Task<void> {
    runtime::ScopeExit clear([&running = *s.*flag] { running = false; });
    co_await std::move(t);
  }(state, running, std::move(task)));
  return true;
}

}  // namespace tessmerel
