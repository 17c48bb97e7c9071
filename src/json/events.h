#pragma once
// Running the JSON parser over a text with a client that receives its events (nlohmann's SAX
// interface), and the client that builds a Document's tree from them. The streaming record
// reader uses both: it runs its own client and builds trees of the parts it reads as trees.
#include <cstddef>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "json/value.h"

namespace tessmerel::json::detail {

// A character iterator that publishes how far the parser has read, so that every SAX event
// can be given the byte offset where its token ended.
class CountingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  CountingIterator(const char* p, const char** mark) : p_(p), mark_(mark) {}
  reference operator*() const { return *p_; }
  CountingIterator& operator++() {
    ++p_;
    *mark_ = p_;
    return *this;
  }
  CountingIterator operator++(int) {
    CountingIterator old = *this;
    ++*this;
    return old;
  }
  bool operator==(const CountingIterator& o) const { return p_ == o.p_; }
  bool operator!=(const CountingIterator& o) const { return p_ != o.p_; }

 private:
  const char* p_;
  const char** mark_;
};


// Runs the parser over `text`, strict (one value, nothing after it but white space, no
// comments). With offsets, *mark follows the parser's read position, so that every event can
// be given the byte offset where its token ended; without, *mark stays at the start (faster).
template <class Client>
bool parse_events(std::string_view text, Client& client, const char** mark, bool with_offsets) {
  const char* begin = text.data();
  *mark = begin;
  if (with_offsets) {
    CountingIterator first(begin, mark);
    CountingIterator last(begin + text.size(), mark);
    return nlohmann::json::sax_parse(first, last, &client, nlohmann::json::input_format_t::json,
                                     /*strict=*/true, /*ignore_comments=*/false);
  }
  return nlohmann::json::sax_parse(begin, begin + text.size(), &client, nlohmann::json::input_format_t::json,
                                   /*strict=*/true, /*ignore_comments=*/false);
}

// Builds a tree in `tape`; offsets are taken from `mark` (see parse_events).
class TreeBuilder {
 public:
  using number_integer_t = nlohmann::json::number_integer_t;
  using number_unsigned_t = nlohmann::json::number_unsigned_t;
  using number_float_t = nlohmann::json::number_float_t;
  using string_t = nlohmann::json::string_t;
  using binary_t = nlohmann::json::binary_t;
  using Node = detail::Node;
  using NodeKind = detail::NodeKind;

  TreeBuilder(const char* begin, const char* const* mark, detail::Tape& tape)
      : begin_(begin), mark_(mark), tape_(tape) {
    stack_.reserve(16);
  }

  bool null() { return leaf(NodeKind::Null, offset()); }
  bool boolean(bool v) {
    Node& n = leaf_node(NodeKind::Bool, offset());
    n.boolean = v;
    return true;
  }
  bool number_integer(number_integer_t v) {
    Node& n = leaf_node(v >= 0 ? NodeKind::Unsigned : NodeKind::Signed, number_end());
    n.number.i = v;
    return true;
  }
  bool number_unsigned(number_unsigned_t v) {
    Node& n = leaf_node(NodeKind::Unsigned, number_end());
    n.number.u = v;
    return true;
  }
  bool number_float(number_float_t v, const string_t&) {
    Node& n = leaf_node(NodeKind::Float, number_end());
    n.number.f = v;
    return true;
  }
  bool string(string_t& v) {
    Node& n = leaf_node(NodeKind::String, offset());
    store_text(n, v);
    return true;
  }
  bool binary(binary_t&) { return fail_here("binary values are not JSON"); }
  bool start_object(std::size_t) { return open(NodeKind::Object); }
  bool key(string_t& k) {
    ++tape_.nodes[stack_.back()].count;
    Node& n = push(NodeKind::Key, offset());
    store_text(n, k);
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(NodeKind::Array); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::json::exception& ex) {
    if (!failure_)
      failure_ = ParseFailure{parser_error_text(ex.what()), position > 0 ? position - 1 : 0};
    return false;
  }

  std::optional<ParseFailure>& failure() { return failure_; }

 private:
  std::size_t offset() const { return static_cast<std::size_t>(*mark_ - begin_); }
  // The lexer reads one character past a number to find its end.
  std::size_t number_end() const {
    std::size_t o = offset();
    return o > 0 ? o - 1 : 0;
  }

  Node& push(NodeKind kind, std::size_t end) {
    auto index = static_cast<std::uint32_t>(tape_.nodes.size());
    Node& n = tape_.nodes.emplace_back();
    n.kind = kind;
    n.end = end;
    n.next = index + 1;
    return n;
  }
  // A value in the current container (array items are counted here; members at their key).
  Node& leaf_node(NodeKind kind, std::size_t end) {
    if (!stack_.empty() && tape_.nodes[stack_.back()].kind == NodeKind::Array)
      ++tape_.nodes[stack_.back()].count;
    return push(kind, end);
  }
  bool leaf(NodeKind kind, std::size_t end) {
    leaf_node(kind, end);
    return true;
  }
  void store_text(Node& n, const std::string& text) {
    n.text_offset = tape_.strings.size();
    n.text_size = static_cast<std::uint32_t>(text.size());
    tape_.strings.append(text);
  }
  bool open(NodeKind kind) {
    if (stack_.size() >= kMaxDepth)
      return fail_here(fmt::format("recursion limit exceeded (more than {} levels)", kMaxDepth));
    auto index = static_cast<std::uint32_t>(tape_.nodes.size());
    leaf_node(kind, 0);
    stack_.push_back(index);
    return true;
  }
  bool close() {
    Node& n = tape_.nodes[stack_.back()];
    n.end = offset();
    n.next = static_cast<std::uint32_t>(tape_.nodes.size());
    stack_.pop_back();
    return true;
  }
  bool fail_here(std::string message) {
    failure_ = ParseFailure{std::move(message), offset()};
    return false;
  }

  const char* begin_;
  const char* const* mark_;
  detail::Tape& tape_;
  std::vector<std::uint32_t> stack_;
  std::optional<ParseFailure> failure_;
};


}  // namespace tessmerel::json::detail
