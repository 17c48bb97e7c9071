// Boost.URL ships as a compiled library upstream but Debian 12's 1.81 packages only the
// headers; its implementation is compiled once here for the whole program.
#include <boost/url/src.hpp>

#include "runtime/boost_url.h"

namespace tessmerel::runtime {

namespace {

// What a path may hold without escaping, and "%": the one character after "scheme:" that the
// parser reads without tripping.
bool is_path_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-._~!$&'()*+,;=:@/%").find(c) != std::string_view::npos;
}

}  // namespace

bool trips_boost_url(std::string_view text) {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos || colon + 2 != text.size()) return false;
  return !is_path_char(text.back());
}

}  // namespace tessmerel::runtime
