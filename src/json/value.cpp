/*
 * Builds a flat Document from a JSON text and words what went wrong when that fails. Parsing
 * checks size and NUL characters first, then lets the parser's events fill the Document's tape
 * through a TreeBuilder. A failure travels as a message with a byte offset, which becomes a line
 * and column only when with_position gets the same text again.
 */
#include "json/value.h"

#include <algorithm>
#include <iterator>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "json/events.h"
#include "json/text.h"

namespace tessmerel::json {

std::string parser_error_text(std::string_view what) {
  // The text reads "[json.exception.parse_error.101] parse error at line 1, column 5: syntax
  // error while parsing value - …"; the position is given our own way, so keep what follows.
  std::string_view message = what;
  if (auto at = what.find("column "); at != std::string_view::npos) {
    if (auto colon = what.find(": ", at); colon != std::string_view::npos) message = what.substr(colon + 2);
  } else if (auto bracket = what.find("] "); bracket != std::string_view::npos) {
    message = what.substr(bracket + 2);
  }
  // The parser quotes the whole token it stopped in ("…; last read: '<token>'", "number
  // overflow parsing '<token>'"), which for an unterminated string is the rest of the text.
  for (std::string_view quote : {std::string_view("; last read: '"), std::string_view(" parsing '")}) {
    // The first of the two phrases found decides; the closing quote is stripped before the token
    // is cut, so the one added back stands even after a "…".
    auto at = message.find(quote);
    if (at == std::string_view::npos) continue;
    std::string_view token = message.substr(at + quote.size());
    if (token.ends_with('\'')) token.remove_suffix(1);
    return excerpt(message.substr(0, at), 2 * kExcerptChars) + std::string(quote) + excerpt(token) + "'";
  }
  return excerpt(message, 2 * kExcerptChars);
}

std::optional<ParseFailure> find_nul(std::string_view text) {
  const auto at = text.find('\0');
  if (at == std::string_view::npos) return std::nullopt;
  return ParseFailure{"the text holds a NUL character (U+0000)", at};
}

namespace {

Result<Document, ParseFailure> parse_tree(std::string_view text, bool with_offsets) {
  // Node indices and string sizes are 32-bit, and each node takes at least one byte of text, so
  // this bound keeps them in range.
  if (text.size() > UINT32_MAX / 2) return Err{ParseFailure{"the text is too large", 0}};
  if (auto nul = find_nul(text)) return Err{std::move(*nul)};
  const char* begin = text.data();
  const char* mark = begin;
  Document doc;
  // Estimates only, to save regrowth: an 800-byte text reserves 101 nodes and 401 string bytes.
  doc.tape().nodes.reserve(text.size() / 8 + 1);
  doc.tape().strings.reserve(text.size() / 2 + 1);
  detail::TreeBuilder builder(begin, &mark, doc.tape());
  bool ok = detail::parse_events(text, builder, &mark, with_offsets);
  if (!ok) {
    if (builder.failure()) return Err{std::move(*builder.failure())};
    return Err{ParseFailure{"invalid JSON", static_cast<std::size_t>(mark - begin)}};
  }
  return doc;
}

}  // namespace

Result<Document, ParseFailure> parse_value(std::string_view text, Offsets offsets) {
  if (offsets == Offsets::Skip) {
    auto fast = parse_tree(text, false);
    // Syntax errors carry the lexer's own position; only our own refusals need a second pass.
    if (fast || fast.error().offset > 0) return fast;
  }
  return parse_tree(text, true);
}

Document leaf_document(const Leaf& leaf) {
  Document doc;
  detail::Node& n = doc.tape().nodes.emplace_back();
  // Relies on Kind and NodeKind listing their shared kinds in the same order.
  n.kind = static_cast<detail::NodeKind>(leaf.kind);
  n.boolean = leaf.boolean;
  n.number = leaf.number;
  n.next = 1;
  n.end = leaf.end;
  if (leaf.kind == Kind::String) {
    // The bytes are copied to the buffer's start, so text_offset stays 0 and leaf.text need not
    // outlive this call.
    doc.tape().strings.assign(leaf.text);
    n.text_size = static_cast<std::uint32_t>(leaf.text.size());
  }
  return doc;
}

std::string_view member_text(std::string_view source, const Member& m) {
  std::size_t begin = std::min(m.key_end, source.size());
  while (begin < source.size() && (source[begin] == ':' || source[begin] == ' ' || source[begin] == '\t' ||
                                   source[begin] == '\n' || source[begin] == '\r'))
    ++begin;
  // In {"a": 12} key_end is 4, begin moves to 6 and end is 8, giving "12"; without the max, an end
  // before begin would wrap the length.
  std::size_t end = std::max(begin, std::min(m.value.end(), source.size()));
  return source.substr(begin, end - begin);
}

std::string with_position(std::string_view text, const ParseFailure& failure) {
  // An offset past the text, kAtClose included, counts as its end.
  std::size_t offset = failure.offset < text.size() ? failure.offset : text.size();
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  // Lines count from 1, columns in bytes from 0.
  return fmt::format("{} at line {} column {}", failure.message, line, offset - line_start);
}

}  // namespace tessmerel::json
