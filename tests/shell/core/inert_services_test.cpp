// The inert operations of the tests cover every operation of ShellServices, so a test that
// installs only some services never calls an empty one.
#include "shell/core/inert_services.h"

#include <gtest/gtest.h>

namespace tessmerel {
namespace {

TEST(InertServices, SetEveryOperation) {
  EXPECT_EQ(testing::empty_operations(testing::inert_services()), std::vector<std::size_t>{});
}

}  // namespace
}  // namespace tessmerel
