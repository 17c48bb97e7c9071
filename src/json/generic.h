#pragma once
// Generic JSON from outside (files, sockets, pages) read into nlohmann::json with the same
// limits as the strict reader: at most kMaxDepth levels of nesting, refused before the tree is
// built (copies and dumps of a tree recurse once per level), and a short error text that names
// line and column.
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "json/result.h"
#include "json/value.h"

namespace tessmerel::json {

// Where the text first nests deeper than `max_depth` arrays and objects, if it does. Brackets
// inside strings do not count.
std::optional<ParseFailure> find_deep_nesting(std::string_view text, std::size_t max_depth = kMaxDepth);

// One JSON value (repeated keys keep their last value); the error reads like the strict
// reader's: "{message} at line L column C". Refused like any text that is not JSON: a NUL
// anywhere in the text, and a number no double holds ("1e400", "-1e400"). A number too small
// for a double ("1e-400") reads as the nearest one (0 or a denormal), as JSON.parse has it.
Result<nlohmann::json, std::string> parse_generic(std::string_view text);

}  // namespace tessmerel::json
