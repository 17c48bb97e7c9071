#pragma once
// Results of the desktop-shell layer: a value or an error text.
//   Result<double> s = app.scale_factor("main");  if (!s) log(s.error());
//   Status st = app.show("main");                  // ok() or fail("no window labelled main")
#include <string>

#include "json/result.h"

namespace tessmerel::platform {

struct Done {
  bool operator==(const Done&) const = default;
};

template <class T>
using Result = tessmerel::Result<T, std::string>;
using Status = tessmerel::Result<Done, std::string>;

inline Status ok() { return Done{}; }
inline tessmerel::Err<std::string> fail(std::string message) { return tessmerel::Err<std::string>{std::move(message)}; }

}  // namespace tessmerel::platform
