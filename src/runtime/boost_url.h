// Boost.URL 1.81 fails an internal assertion (detail/path.hpp) on an address made of a scheme,
// ":" and one more character that a path cannot hold raw ("about:#", "tessmerel:?", a control
// character, a space, any byte from 0x80) when assertions are on; release builds answer right. Every parse of outside text checks this first and refuses
// such text, so no page or argument can stop a build with assertions on.
#pragma once

#include <string_view>

namespace tessmerel::runtime {

bool trips_boost_url(std::string_view text);

}  // namespace tessmerel::runtime
