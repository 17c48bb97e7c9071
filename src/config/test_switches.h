#pragma once
// Settings that only tests may use (a control socket, a replaced update-signing key, a test
// certificate authority, …) are read through test_switch(). They take effect only in builds
// configured with the CMake option TESSMEREL_TEST_SWITCHES (which defines the macro of the
// same name to 1 for test_switches.cpp alone: read them through these functions, never with
// an #if of your own); every other build, installed ones included, ignores them silently.
#include <optional>
#include <string>
#include <string_view>

namespace tessmerel::config {

// Whether this build honours test-only settings.
bool test_switches_enabled();

// The value of the test-only environment variable `name` (even when empty), or nothing when
// it is unset or this build ignores test-only settings.
std::optional<std::string> test_switch(std::string_view name);

}  // namespace tessmerel::config
