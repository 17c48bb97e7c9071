// The floor the fuzz targets' speed is held against: Boost.URL's parse_uri alone, on the same
// inputs read as the targets read them: every line and every NUL-separated piece is an address
// (the navigation target's input is lines, the launch-links target's is NUL-separated
// arguments, the link target's is one address). Inputs that would trip Boost.URL's assertions
// are kept away, as everywhere.
#include <boost/url/parse.hpp>

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "assertions_on.h"
#include "runtime/boost_url.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  while (true) {
    const auto end = rest.find_first_of(std::string_view("\n\0", 2));
    const std::string_view piece = rest.substr(0, end);
    if (!tessmerel::runtime::trips_boost_url(piece)) (void)boost::urls::parse_uri(piece);
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return 0;
}
