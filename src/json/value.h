#pragma once
// A JSON tree that keeps what the usual parsers throw away: every member of an object in the
// order written, duplicates included, integers kept apart from floating-point numbers, and
// the byte offset where each value ends (for error messages that name a line and column).
//
// parse_value() is strict: one JSON value, optional white space (space, tab, line feed,
// carriage return) around it, nothing else; no comments; strings must be valid UTF-8;
// nesting deeper than kMaxDepth is refused.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "json/result.h"

namespace tessmerel::json {

enum class Kind : std::uint8_t { Null, Bool, Unsigned, Signed, Float, String, Array, Object };

struct Member;

struct Value {
  Kind kind = Kind::Null;
  bool boolean = false;
  std::uint64_t unsigned_number = 0;  // Kind::Unsigned: a whole number >= 0 that fits 64 bits
  std::int64_t signed_number = 0;     // Kind::Signed: a negative whole number
  double float_number = 0;            // Kind::Float: a fraction, an exponent or a huge number
  std::string text;                   // Kind::String
  std::vector<Value> items;           // Kind::Array
  std::vector<Member> members;        // Kind::Object, in document order, duplicates kept
  std::size_t end = 0;                // byte offset just past the value in the source text

  bool is_null() const { return kind == Kind::Null; }
  bool is_object() const { return kind == Kind::Object; }
  bool is_array() const { return kind == Kind::Array; }
  bool is_string() const { return kind == Kind::String; }
};

struct Member {
  std::string key;
  std::size_t key_end = 0;  // byte offset just past the key
  Value value;
};

inline constexpr std::size_t kMaxDepth = 128;

// A reading failure: the message without position, and where it happened.
struct ParseFailure {
  std::string message;
  std::size_t offset = 0;
};

Result<Value, ParseFailure> parse_value(std::string_view text);

// "{message} at line {l} column {c}", with the line and column of `offset` in `text`.
std::string with_position(std::string_view text, const ParseFailure& failure);

}  // namespace tessmerel::json
