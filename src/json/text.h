#pragma once
// Small text helpers shared by the answer readers.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tessmerel::json {

// Removes Unicode white space (ASCII white space, U+0085, U+00A0, U+1680, U+2000–U+200A,
// U+2028, U+2029, U+202F, U+205F, U+3000) at both ends of a UTF-8 text.
std::string_view trim_space(std::string_view text);

// At most `max_chars` characters of a text from outside, for an error message or a log line:
// cut on a character boundary (with "…" when cut), control characters, the controls of
// bidirectional text (U+061C, U+200E, U+200F, U+202A–U+202E, U+2066–U+2069), the line and
// paragraph separators (U+2028, U+2029), the byte order mark (U+FEFF) and bytes that are not
// UTF-8 written as escapes ("\n", "\u001b", "\u202e", "\u2028", "\xff"), so the excerpt is one
// short line that reads on screen as it is written.
inline constexpr std::size_t kExcerptChars = 80;
std::string excerpt(std::string_view text, std::size_t max_chars = kExcerptChars);

// The same escapes for a whole text, in at most `max_bytes` bytes: a character whose bytes or
// escape would pass the limit is not begun, so a UTF-8 sequence or an escape is never cut.
// `taken` tells how many bytes of `text` the result holds (all of them when it is whole).
std::string escaped_within(std::string_view text, std::size_t max_bytes, std::size_t& taken);

// A text from outside that a log line must keep whole and readable, such as a path or the
// error text of a command: escaped as `excerpt` does, so it stays one line, and cut only past
// kOneLineChars characters (longer than any path), so one line cannot fill the log file.
inline constexpr std::size_t kOneLineChars = 4096;
std::string one_line(std::string_view text);

// A text as a JSON string literal, for a log line that shows a value in quotes: bytes that
// are not UTF-8 (a path in another encoding) are written as U+FFFD rather than failing.
std::string quoted(std::string_view text);

// The lines of a text from the last to the first; a line ends at "\n" and a "\r" before it
// is removed. The text after the last "\n" is a line of its own (possibly empty).
std::vector<std::string_view> lines_backwards(std::string_view text);

}  // namespace tessmerel::json
