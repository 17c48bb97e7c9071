#pragma once
// Small bridge from worker threads to the GLib default main context, used by the services'
// awaitable wrappers. The runtime's own main-thread hop is the general tool; this one
// exists so the services do not need a runtime instance.
#include <chrono>
#include <functional>

namespace tessmerel::platform {

// Runs fn on the thread that iterates g_main_context_default(), soon (always from a new
// source, also when called on that thread). Never blocks.
void invoke_on_main_context(std::function<void()> fn);

// Runs fn once on that thread after `delay` (a one-shot timer source). Never blocks.
void invoke_on_main_context_after(std::chrono::milliseconds delay, std::function<void()> fn);

}  // namespace tessmerel::platform
