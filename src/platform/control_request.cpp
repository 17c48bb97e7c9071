/*
 * Turns one line of JSON text into a typed request, stopping with an error at the first check that
 * fails.
 */
#include "platform/control_request.h"

#include "json/generic.h"

namespace tessmerel::platform {

Result<ControlRequest> read_control_request(std::string_view line) {
  auto parsed = json::parse_generic(line);
  if (!parsed) return fail("bad request: " + parsed.error());
  Json& req = *parsed;
  if (!req.is_object()) return fail("bad request: not a JSON object");
  auto op = req.find("op");
  if (op == req.end() || !op->is_string()) return fail("bad request: no text \"op\"");
  ControlRequest out;
  out.op = op->get<std::string>();
  // An absent "window" keeps the default "main"; a JSON null counts as present and is refused.
  if (auto window = req.find("window"); window != req.end()) {
    if (!window->is_string()) return fail("bad request: \"window\" is not a text");
    out.window = window->get<std::string>();
  }
  // Moved last, because `op` and `window` point into this object.
  out.fields = std::move(req);
  return out;
}

}  // namespace tessmerel::platform
