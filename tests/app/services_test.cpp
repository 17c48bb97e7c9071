// The application's wiring installs every operation of ShellServices: an operation added to
// the services and forgotten here would be an empty function the shell calls.
#include "app/services.h"

#include <gtest/gtest.h>

#include <string>

#include "shell/core/inert_services.h"

namespace tessmerel {
namespace {

std::string positions(const std::vector<std::size_t>& empty) {
  std::string out;
  for (auto i : empty) out += (out.empty() ? "" : ", ") + std::to_string(i);
  return out;
}

TEST(AppServices, TheWiringLeavesNoOperationEmpty) {
  // The walk sees every operation: none is set in a default ShellServices.
  ASSERT_EQ(testing::empty_operations(ShellServices{}).size(), boost::pfr::tuple_size_v<ShellServices>);

  ShellServices services;
  app::install_app_services(services, std::make_shared<updates::UpdatesConfig>());
  const auto empty = testing::empty_operations(services);
  EXPECT_TRUE(empty.empty()) << "operations left empty (positions in ShellServices, 0 first): " << positions(empty);
}

}  // namespace
}  // namespace tessmerel
