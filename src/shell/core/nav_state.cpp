/*
 * Builds the list of shell origins from built-in texts, keeping the first of equal ones; a text
 * that does not parse throws std::logic_error.
 */
#include "shell/core/nav_state.h"

#include <stdexcept>

namespace tessmerel {

std::vector<ParsedUrl> build_shell_origins() {
  std::vector<ParsedUrl> out;
  for (std::string_view text : {kShellOrigin}) {
    auto parsed = parse_url(text);
    if (!parsed) throw std::logic_error("static origin");
    bool seen = false;
    for (const auto& o : out) seen = seen || o.origin() == parsed->origin();
    if (!seen) out.push_back(std::move(*parsed));
  }
  return out;
}

}  // namespace tessmerel
