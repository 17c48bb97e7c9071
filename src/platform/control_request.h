#pragma once
// One request line of the test-only control channel, read as any text from outside: the
// generic reader's depth limit and short errors, then the fields every operation shares.
#include <string>
#include <string_view>

#include "platform/platform.h"

namespace tessmerel::platform {

struct ControlRequest {
  std::string op;
  std::string window = "main";
  // The whole request object (operations read their own fields from it).
  Json fields;
};

// The request in one JSON line: an object with a text "op" and, when given, a text "window".
// The error is short enough to answer and log ("bad request: …").
Result<ControlRequest> read_control_request(std::string_view line);

}  // namespace tessmerel::platform
