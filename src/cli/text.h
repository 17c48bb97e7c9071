// Words of a text split at Unicode white space (runs of it are one separator).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tessmerel::cli {

// The words of valid UTF-8 text, split at every Unicode white-space character (tab to
// carriage return, space, U+0085, U+00A0, U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F,
// U+205F, U+3000); leading, trailing and repeated white space make no empty words.
std::vector<std::string> split_unicode_space(std::string_view s);

// Valid UTF-8 text without the Unicode white space at its start and end.
std::string_view trim_unicode_space(std::string_view s);

}  // namespace tessmerel::cli
