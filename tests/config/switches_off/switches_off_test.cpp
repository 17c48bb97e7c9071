// Built without TESSMEREL_TEST_SWITCHES, whatever the configuration: what an installed build
// does with the test-only settings.
#include <gtest/gtest.h>

#include <cstdlib>

#include "config/context.h"
#include "config/test_switches.h"

namespace tessmerel::config {
namespace {

TEST(DefaultBuild, IgnoresTestOnlySettings) {
  ASSERT_FALSE(test_switches_enabled());
  ::setenv("TESSMEREL_UPDATER_PUBKEY", "UExBQ0VIT0xERVI=", 1);
  ::setenv("TESSMEREL_DESKTOP_TEST_CONTROL", "/tmp/control.sock", 1);
  EXPECT_EQ(test_switch("TESSMEREL_DESKTOP_TEST_CONTROL"), std::nullopt);
  EXPECT_EQ(test_switch("TESSMEREL_UPDATER_PUBKEY"), std::nullopt);
  // Updates are verified against the built-in key only, also when the variable is empty.
  EXPECT_EQ(updater_pubkey(generated_context({}).config.plugins), std::string(kBuiltinUpdaterPubkey));
  ::setenv("TESSMEREL_UPDATER_PUBKEY", "", 1);
  EXPECT_EQ(updater_pubkey(generated_context({}).config.plugins), std::string(kBuiltinUpdaterPubkey));
  ::unsetenv("TESSMEREL_UPDATER_PUBKEY");
  ::unsetenv("TESSMEREL_DESKTOP_TEST_CONTROL");
}

}  // namespace
}  // namespace tessmerel::config
