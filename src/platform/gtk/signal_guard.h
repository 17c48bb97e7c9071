#pragma once
// Signal callbacks that stop every exception at GLib's C frames.
//
// GLib cannot unwind: an exception that left a signal callback would end the process, or
// leave GLib in the middle of an emission. `to_cb` turns a capture-less lambda into a GLib
// callback that catches whatever the lambda throws, logs it with the lambda's place in the
// code, and gives the signal a plain answer instead: none, a null pointer, or `Fallback`
// (FALSE unless given, so a "handled" answer must be asked for, as for a reply the
// callback took over). A callback whose plain answer would be unsafe (a policy decision,
// which WebKit takes as allowed when left undecided) catches its own failures.
#include <exception>
#include <string_view>
#include <type_traits>
#include <typeinfo>

#include <glib-object.h>

namespace tessmerel::platform::gtk {

// Logs a callback's failure (the window log target) with where it happened: a text, or the
// lambda's type (which names the function it was written in).
void report_callback_failure(std::string_view where, std::exception_ptr error) noexcept;
void report_callback_failure(const std::type_info& callback, std::exception_ptr error) noexcept;

namespace detail {

template <auto Fallback, class F, class R, class... A>
R guarded_callback(A... args) noexcept {
  try {
    return F{}(args...);
  } catch (...) {
    report_callback_failure(typeid(F), std::current_exception());
  }
  if constexpr (std::is_pointer_v<R>) return nullptr;
  else if constexpr (!std::is_void_v<R>) return static_cast<R>(Fallback);
}

template <auto Fallback, class F, class R, class... A>
GCallback guarded(R (F::*)(A...) const) {
  return reinterpret_cast<GCallback>(&guarded_callback<Fallback, F, R, A...>);
}

}  // namespace detail

// A capture-less lambda as a GLib signal callback that no exception leaves.
template <auto Fallback = 0, class F>
GCallback to_cb(F) {
  static_assert(std::is_empty_v<F>, "a signal callback captures nothing");
  return detail::guarded<Fallback, F>(&F::operator());
}

}  // namespace tessmerel::platform::gtk
