#pragma once
// Writing JSON strings straight into a growing text, without building JSON values.
#include <string>
#include <string_view>

namespace tessmerel::json {

// Appends `text` as a JSON string (with its quotation marks) to `out`, exactly as the JSON
// library's compact dump writes it: `"` and `\` escaped, \b \f \n \r \t for those controls,
// \u00XX (lower-case hex) for the other controls, everything else as UTF-8. Invalid UTF-8
// becomes U+FFFD, one per maximal invalid subpart (a truncated sequence at the end counts as
// one).
void append_quoted(std::string& out, std::string_view text);

// Appends `text` (any UTF-8) as the body of a single-quoted JavaScript string literal: `'`,
// `\`, controls, U+2028 and U+2029 escaped, and `<` too, so the literal is also safe inside
// HTML. Invalid UTF-8 becomes U+FFFD as above. No quotation marks are added. `"` is left as
// it is, so JSON text (full of them) is copied in long runs and hardly grows.
void append_single_quoted_js_body(std::string& out, std::string_view text);

}  // namespace tessmerel::json
