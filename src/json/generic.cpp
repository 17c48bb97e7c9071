/*
 * Reads outside JSON text into an nlohmann tree after two scans of the raw text, for a NUL and
 * then for nesting. Those refusals therefore win over a syntax error that stands earlier in the
 * text.
 */
#include "json/generic.h"

#include <fmt/format.h>

#include "json/text.h"

namespace tessmerel::json {

std::optional<ParseFailure> find_deep_nesting(std::string_view text, std::size_t max_depth) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      // Steps over the escaped character, so `\"` does not end the string.
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      // With max_depth 2, `[[[` fails at i = 2 with offset 3, just past the bracket.
      if (++depth > max_depth)
        return ParseFailure{fmt::format("recursion limit exceeded (more than {} levels)", max_depth), i + 1};
    } else if ((c == ']' || c == '}') && depth > 0) {
      // A stray closer at depth 0 is left to the parser, and the unsigned count cannot wrap.
      --depth;
    }
  }
  return std::nullopt;
}

Result<nlohmann::json, std::string> parse_generic(std::string_view text) {
  if (auto nul = find_nul(text)) return Err{with_position(text, *nul)};
  if (auto deep = find_deep_nesting(text)) return Err{with_position(text, *deep)};
  try {
    return nlohmann::json::parse(text);
  } catch (const nlohmann::json::parse_error& e) {
    std::size_t offset = e.byte > 0 ? e.byte - 1 : 0;
    return Err{with_position(text, ParseFailure{parser_error_text(e.what()), offset})};
  } catch (const nlohmann::json::exception& e) {
    // A number no double holds ("1e400") carries no place of its own: the strict reader,
    // which refuses the same, names it.
    auto strict = parse_value(text, Offsets::Skip);
    if (!strict) return Err{with_position(text, strict.error())};
    return Err{excerpt(parser_error_text(e.what()), 2 * kExcerptChars)};
  }
}

}  // namespace tessmerel::json
