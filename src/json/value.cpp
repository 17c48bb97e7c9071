#include "json/value.h"

#include <iterator>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace tessmerel::json {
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

  TreeBuilder(const char* begin, const char* const* mark) : begin_(begin), mark_(mark) {
    stack_.reserve(16);
  }

  bool null() { return leaf(Kind::Null); }
  bool boolean(bool v) {
    Value& slot = place();
    slot.kind = Kind::Bool;
    slot.boolean = v;
    slot.end = offset();
    return true;
  }
  bool number_integer(number_integer_t v) {
    Value& slot = place();
    if (v >= 0) {
      slot.kind = Kind::Unsigned;
      slot.unsigned_number = static_cast<std::uint64_t>(v);
    } else {
      slot.kind = Kind::Signed;
      slot.signed_number = v;
    }
    slot.end = number_end();
    return true;
  }
  bool number_unsigned(number_unsigned_t v) {
    Value& slot = place();
    slot.kind = Kind::Unsigned;
    slot.unsigned_number = v;
    slot.end = number_end();
    return true;
  }
  bool number_float(number_float_t v, const string_t&) {
    Value& slot = place();
    slot.kind = Kind::Float;
    slot.float_number = v;
    slot.end = number_end();
    return true;
  }
  bool string(string_t& v) {
    Value& slot = place();
    slot.kind = Kind::String;
    slot.text = std::move(v);
    slot.end = offset();
    return true;
  }
  bool binary(binary_t&) { return fail_here("binary values are not JSON"); }
  bool start_object(std::size_t) { return open(Kind::Object); }
  bool key(string_t& k) {
    pending_key_ = std::move(k);
    pending_key_end_ = offset();
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(Kind::Array); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::json::exception& ex) {
    // nlohmann's text reads "[json.exception.parse_error.101] parse error at line 1,
    // column 5: syntax error while parsing value - …"; keep the part after the position.
    std::string_view what = ex.what();
    std::string_view message = what;
    if (auto at = what.find("column "); at != std::string_view::npos) {
      if (auto colon = what.find(": ", at); colon != std::string_view::npos)
        message = what.substr(colon + 2);
    } else if (auto bracket = what.find("] "); bracket != std::string_view::npos) {
      message = what.substr(bracket + 2);
    }
    if (!failure_)
      failure_ = ParseFailure{std::string(message), position > 0 ? position - 1 : 0};
    return false;
  }

  Value take_root() { return std::move(root_); }
  std::optional<ParseFailure>& failure() { return failure_; }

 private:
  std::size_t offset() const { return static_cast<std::size_t>(*mark_ - begin_); }
  // The lexer reads one character past a number to find its end.
  std::size_t number_end() const {
    std::size_t o = offset();
    return o > 0 ? o - 1 : 0;
  }

  Value& place() {
    if (stack_.empty()) return root_;
    Value* top = stack_.back();
    if (top->kind == Kind::Array) return top->items.emplace_back();
    Member& m = top->members.emplace_back();
    m.key = std::move(pending_key_);
    m.key_end = pending_key_end_;
    return m.value;
  }
  bool leaf(Kind kind) {
    Value& slot = place();
    slot.kind = kind;
    slot.end = offset();
    return true;
  }
  bool open(Kind kind) {
    if (stack_.size() >= kMaxDepth) return fail_here("recursion limit exceeded");
    Value& slot = place();
    slot.kind = kind;
    stack_.push_back(&slot);
    return true;
  }
  bool close() {
    stack_.back()->end = offset();
    stack_.pop_back();
    return true;
  }
  bool fail_here(const char* message) {
    failure_ = ParseFailure{message, offset()};
    return false;
  }

  const char* begin_;
  const char* const* mark_;
  Value root_;
  std::vector<Value*> stack_;
  std::string pending_key_;
  std::size_t pending_key_end_ = 0;
  std::optional<ParseFailure> failure_;
};

}  // namespace

Result<Value, ParseFailure> parse_value(std::string_view text) {
  const char* begin = text.data();
  const char* mark = begin;
  TreeBuilder builder(begin, &mark);
  CountingIterator first(begin, &mark);
  CountingIterator last(begin + text.size(), &mark);
  bool ok = nlohmann::json::sax_parse(first, last, &builder, nlohmann::json::input_format_t::json,
                                      /*strict=*/true, /*ignore_comments=*/false);
  if (!ok) {
    if (builder.failure()) return Err{std::move(*builder.failure())};
    return Err{ParseFailure{"invalid JSON", static_cast<std::size_t>(mark - begin)}};
  }
  return builder.take_root();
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
