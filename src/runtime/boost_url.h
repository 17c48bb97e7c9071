// Boost.URL 1.81 fails an internal assertion (detail/path.hpp) on an address made of a scheme,
// ":" and one more character such as "#" or "?" ("about:#", "tessmerel:?") when assertions are
// on; release builds answer right. Every parse of outside text checks this first and refuses
// such text, so no page or argument can stop a build with assertions on.
#pragma once

#include <string_view>

namespace tessmerel::runtime {

bool trips_boost_url(std::string_view text);

}  // namespace tessmerel::runtime
