// Which requests of a web process the extension refuses as link pings: what the engine sends for
// <a ping> (measured in WebKitGTK 2.50: POST, Content-Type text/ping, Ping-To, and Ping-From
// unless the referrer is hidden), and nothing a page loads otherwise.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "web_process/ping.h"

namespace tessmerel::web_process {
namespace {

TEST(LinkPing, TheEnginesPingMarksAreRefusedAndOtherRequestsGoOn) {
  struct Case {
    std::string name;
    RequestMarks marks;
    bool ping;
  };
  const std::vector<Case> cases = {
      {"a ping as the engine sends it", {"text/ping", true, true}, true},
      {"a ping from a page whose referrer is hidden", {"text/ping", true, false}, true},
      {"Ping-To alone", {std::nullopt, true, false}, true},
      {"Ping-From alone", {"application/octet-stream", false, true}, true},
      {"the type alone", {"text/ping", false, false}, true},
      {"the type in capitals", {"TEXT/Ping", false, false}, true},
      {"the type with a parameter and blanks", {" text/ping ; charset=utf-8", false, false}, true},
      {"a page's load", {std::nullopt, false, false}, false},
      {"a form's post", {"application/x-www-form-urlencoded", false, false}, false},
      {"a beacon", {"text/plain;charset=UTF-8", false, false}, false},
      {"a type that only begins like it", {"text/pings", false, false}, false},
      {"a type that only ends like it", {"x-text/ping", false, false}, false},
      {"an empty type", {"", false, false}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_link_ping(c.marks), c.ping) << c.name;
}

}  // namespace
}  // namespace tessmerel::web_process
