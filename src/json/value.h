#pragma once
// A parsed JSON text that keeps what the usual parsers throw away: every member of an object
// in the order written, duplicates included, integers kept apart from floating-point numbers,
// and the byte offset where each value ends (for error messages that name a line and column).
//
// The tree is stored flat: one array of small nodes in document order and one buffer of string
// bytes, so that reading a large answer costs a few allocations in all. `Value` and `Member`
// are light handles into a Document and stay valid while the Document lives (also when the
// Document itself is moved).
//
// parse_value() is strict: one JSON value, optional white space (space, tab, line feed,
// carriage return) around it, nothing else; no comments, no NUL character anywhere; strings
// must be valid UTF-8; a number no double holds ("1e400") is refused, one too small for a
// double ("1e-400") reads as the nearest one (0 or a denormal); nesting deeper than kMaxDepth
// is refused.
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/result.h"

namespace tessmerel::json {

enum class Kind : std::uint8_t { Null, Bool, Unsigned, Signed, Float, String, Array, Object };

union Number {
  std::uint64_t u;
  std::int64_t i;
  double f;
};

// A value as a reader meets it: its kind, its content when it is not a container, and the
// byte offset just past it in the source (0 when offsets are not kept, kAtClose for a
// container whose end has not been read yet).
inline constexpr std::size_t kAtClose = static_cast<std::size_t>(-1);
struct Leaf {
  Kind kind = Kind::Null;
  bool boolean = false;
  Number number{0};
  std::string_view text;  // Kind::String
  std::size_t end = 0;

  static Leaf container(Kind kind) { return Leaf{kind, false, {0}, {}, kAtClose}; }
};

namespace detail {
enum class NodeKind : std::uint8_t { Null, Bool, Unsigned, Signed, Float, String, Array, Object, Key };
struct Node {
  NodeKind kind = NodeKind::Null;
  bool boolean = false;
  std::uint32_t count = 0;     // containers: number of items or members
  std::uint32_t next = 0;      // index just past this node's subtree
  std::uint32_t text_size = 0;
  std::size_t text_offset = 0;  // strings and keys: place in the string buffer
  Number number{0};
  std::size_t end = 0;  // byte offset just past the value (or key) in the source
};
struct Tape {
  std::vector<Node> nodes;
  std::string strings;
};
}  // namespace detail

struct Member;
class MemberRange;
class ItemRange;

class Value {
 public:
  Value(const detail::Tape* tape, std::uint32_t index) : tape_(tape), index_(index) {}

  Kind kind() const { return static_cast<Kind>(node().kind); }
  bool is_null() const { return kind() == Kind::Null; }
  bool is_object() const { return kind() == Kind::Object; }
  bool is_array() const { return kind() == Kind::Array; }
  bool is_string() const { return kind() == Kind::String; }

  bool boolean() const { return node().boolean; }
  std::uint64_t unsigned_number() const { return node().number.u; }  // Kind::Unsigned
  std::int64_t signed_number() const { return node().number.i; }     // Kind::Signed (< 0)
  double float_number() const { return node().number.f; }            // Kind::Float
  std::string_view text() const {                                    // Kind::String
    return {tape_->strings.data() + node().text_offset, node().text_size};
  }
  std::size_t end() const { return node().end; }
  Leaf leaf() const {
    return Leaf{kind(), node().boolean, node().number, is_string() ? text() : std::string_view(), end()};
  }
  std::size_t size() const { return node().count; }  // items or members

  MemberRange members() const;  // Kind::Object, in document order
  ItemRange items() const;      // Kind::Array

 private:
  friend class MemberIterator;
  friend class ItemIterator;
  const detail::Node& node() const { return tape_->nodes[index_]; }
  const detail::Tape* tape_;
  std::uint32_t index_;
};

struct Member {
  std::string_view key;
  std::size_t key_end;  // byte offset just past the key
  Value value;
};

class MemberIterator {
 public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = Member;
  using difference_type = std::ptrdiff_t;
  using pointer = const Member*;
  using reference = Member;

  MemberIterator(const detail::Tape* tape, std::uint32_t key_index) : tape_(tape), key_(key_index) {}
  Member operator*() const {
    const detail::Node& k = tape_->nodes[key_];
    return Member{std::string_view(tape_->strings.data() + k.text_offset, k.text_size), k.end,
                  Value(tape_, key_ + 1)};
  }
  MemberIterator& operator++() {
    key_ = tape_->nodes[key_ + 1].next;
    return *this;
  }
  bool operator==(const MemberIterator& o) const { return key_ == o.key_; }

 private:
  const detail::Tape* tape_;
  std::uint32_t key_;
};

class ItemIterator {
 public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = Value;
  using difference_type = std::ptrdiff_t;
  using pointer = const Value*;
  using reference = Value;

  ItemIterator(const detail::Tape* tape, std::uint32_t index) : tape_(tape), index_(index) {}
  Value operator*() const { return Value(tape_, index_); }
  ItemIterator& operator++() {
    index_ = tape_->nodes[index_].next;
    return *this;
  }
  bool operator==(const ItemIterator& o) const { return index_ == o.index_; }

 private:
  const detail::Tape* tape_;
  std::uint32_t index_;
};

class MemberRange {
 public:
  MemberRange(MemberIterator b, MemberIterator e) : b_(b), e_(e) {}
  MemberIterator begin() const { return b_; }
  MemberIterator end() const { return e_; }

 private:
  MemberIterator b_, e_;
};

class ItemRange {
 public:
  ItemRange(ItemIterator b, ItemIterator e) : b_(b), e_(e) {}
  ItemIterator begin() const { return b_; }
  ItemIterator end() const { return e_; }

 private:
  ItemIterator b_, e_;
};

inline MemberRange Value::members() const {
  std::uint32_t first = index_ + 1;
  std::uint32_t past = node().next;
  if (kind() != Kind::Object) first = past = index_;
  return {MemberIterator(tape_, first), MemberIterator(tape_, past)};
}
inline ItemRange Value::items() const {
  std::uint32_t first = index_ + 1;
  std::uint32_t past = node().next;
  if (kind() != Kind::Array) first = past = index_;
  return {ItemIterator(tape_, first), ItemIterator(tape_, past)};
}

// A parsed text. Values taken from it stay valid while it lives, also across moves.
class Document {
 public:
  Document() : tape_(std::make_unique<detail::Tape>()) {}
  Value root() const { return Value(tape_.get(), 0); }
  detail::Tape& tape() { return *tape_; }

 private:
  std::unique_ptr<detail::Tape> tape_;
};

// A document of one value that is not a container, such as a leaf met by a streaming reader.
Document leaf_document(const Leaf& leaf);

// Deeper than any record we read; a limit well below what recursive copies of a tree survive.
inline constexpr std::size_t kMaxDepth = 64;

// A reading failure: the message without position, and where it happened.
struct ParseFailure {
  std::string message;
  std::size_t offset = 0;
};

// Where the text holds a NUL character, if it does. The parser takes a NUL for the end of the
// text and reads no further, so a value followed by a NUL and anything at all would pass as
// one value with nothing after it: every reader refuses such a text first.
std::optional<ParseFailure> find_nul(std::string_view text);

// Exact: every value knows where it ends (for error messages). Skip: faster, but every
// offset is 0; read_json_record reads that way first and parses again with offsets only when
// it has an error to report.
enum class Offsets : std::uint8_t { Exact, Skip };
Result<Document, ParseFailure> parse_value(std::string_view text, Offsets offsets = Offsets::Exact);

// The source text of a member's value, in a tree parsed from `source` with Offsets::Exact.
std::string_view member_text(std::string_view source, const Member& m);

// The message of a parse error of nlohmann::json without its own position prefix, the token it
// quotes cut to a short excerpt (see json/text.h).
std::string parser_error_text(std::string_view what);

// "{message} at line {l} column {c}", with the line and column of `offset` in `text`.
std::string with_position(std::string_view text, const ParseFailure& failure);

}  // namespace tessmerel::json
