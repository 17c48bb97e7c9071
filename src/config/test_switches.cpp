#include "config/test_switches.h"

#include <cstdlib>

// Kept alone in its file: the check of a default build compiles this file again without the
// macro and links it in place of the library's copy.
#ifndef TESSMEREL_TEST_SWITCHES
#define TESSMEREL_TEST_SWITCHES 0
#endif

namespace tessmerel::config {

bool test_switches_enabled() { return TESSMEREL_TEST_SWITCHES != 0; }

std::optional<std::string> test_switch(std::string_view name) {
  if (!test_switches_enabled()) return std::nullopt;
  if (const char* v = std::getenv(std::string(name).c_str())) return std::string(v);
  return std::nullopt;
}

}  // namespace tessmerel::config
