// Boost.URL ships as a compiled library upstream but Debian 12's 1.81 packages only the
// headers; its implementation is compiled once here for the whole program.
#include <boost/url/src.hpp>

#include "runtime/boost_url.h"

namespace tessmerel::runtime {

bool trips_boost_url(std::string_view text) {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos || colon + 2 != text.size()) return false;
  const char last = text.back();
  return last == '#' || last == '?' || last == '[' || last == ']';
}

}  // namespace tessmerel::runtime
