#include "json/value.h"

#include <algorithm>
#include <iterator>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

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
  // The parser quotes the whole token it stopped in ("…; last read: '<token>'"), which for an
  // unterminated string is the rest of the text.
  static constexpr std::string_view kLastRead = "; last read: '";
  auto at = message.find(kLastRead);
  if (at == std::string_view::npos) return excerpt(message, 2 * kExcerptChars);
  std::string_view token = message.substr(at + kLastRead.size());
  if (token.ends_with('\'')) token.remove_suffix(1);
  return excerpt(message.substr(0, at), 2 * kExcerptChars) + std::string(kLastRead) + excerpt(token) + "'";
}

namespace {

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

}  // namespace

namespace {

Result<Document, ParseFailure> parse_tree(std::string_view text, bool with_offsets) {
  if (text.size() > UINT32_MAX / 2) return Err{ParseFailure{"the text is too large", 0}};
  const char* begin = text.data();
  const char* mark = begin;
  Document doc;
  doc.tape().nodes.reserve(text.size() / 8 + 1);
  doc.tape().strings.reserve(text.size() / 2 + 1);
  TreeBuilder builder(begin, &mark, doc.tape());
  bool ok;
  if (with_offsets) {
    CountingIterator first(begin, &mark);
    CountingIterator last(begin + text.size(), &mark);
    ok = nlohmann::json::sax_parse(first, last, &builder, nlohmann::json::input_format_t::json,
                                   /*strict=*/true, /*ignore_comments=*/false);
  } else {
    // The plain pointer path is markedly faster; every offset then reads 0.
    ok = nlohmann::json::sax_parse(begin, begin + text.size(), &builder,
                                   nlohmann::json::input_format_t::json, /*strict=*/true,
                                   /*ignore_comments=*/false);
  }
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

std::string_view member_text(std::string_view source, const Member& m) {
  std::size_t begin = std::min(m.key_end, source.size());
  while (begin < source.size() && (source[begin] == ':' || source[begin] == ' ' || source[begin] == '\t' ||
                                   source[begin] == '\n' || source[begin] == '\r'))
    ++begin;
  std::size_t end = std::max(begin, std::min(m.value.end(), source.size()));
  return source.substr(begin, end - begin);
}

std::string with_position(std::string_view text, const ParseFailure& failure) {
  std::size_t offset = failure.offset < text.size() ? failure.offset : text.size();
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return fmt::format("{} at line {} column {}", failure.message, line, offset - line_start);
}

}  // namespace tessmerel::json
