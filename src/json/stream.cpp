// The record reader's parser client: every event goes straight to the value it belongs to.
//
// Open containers being read stand on a stack of frames: an object read into a record's
// fields, an array read into a list, or a container read as a tree of its own (for readers
// that need the whole value at once). A value the record does not declare is skipped without
// a frame, by counting its depth. After the first fault every event is skipped, but the parse
// goes on to the end: a syntax error later in the text still wins, as it would had the whole
// tree been built before reading.
#include <memory>
#include <optional>
#include <string_view>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "json/events.h"
#include "json/reader.h"

namespace tessmerel::json::stream {

namespace {

struct ArraySpan {
  std::size_t items = 0;
  std::size_t bytes = 0;  // up to the closing bracket
};

// How many values the array whose text begins with `rest` (just past its "[") holds: a count of
// the commas outside nested values and strings. Only the list's size is taken from it; on a
// text that is no JSON it may be wrong, and the parse finds the fault.
ArraySpan measure_array(std::string_view rest) {
  std::size_t depth = 0;
  std::size_t commas = 0;
  bool any = false;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    switch (rest[i]) {
      case '"':
        for (++i; i < rest.size() && rest[i] != '"'; ++i)
          if (rest[i] == '\\') ++i;
        any = true;
        break;
      case '[':
      case '{':
        ++depth;
        any = true;
        break;
      case ']':
      case '}':
        if (depth == 0) return ArraySpan{any ? commas + 1 : 0, i};
        --depth;
        break;
      case ',':
        if (depth == 0) ++commas;
        break;
      case ' ':
      case '\t':
      case '\n':
      case '\r':
        break;
      default:
        any = true;
    }
  }
  return ArraySpan{commas + 1, rest.size()};
}

}  // namespace

class Reader {
 public:
  using string_t = nlohmann::json::string_t;

  Reader(std::string_view text, const char** mark, Sink root)
      : begin_(text.data()), end_(text.data() + text.size()), mark_(mark), root_(root) {}

  bool null() {
    if (tree()) return tree()->builder->null();
    return leaf(Leaf{Kind::Null, false, {0}, {}, offset()});
  }
  bool boolean(bool v) {
    if (tree()) return tree()->builder->boolean(v);
    return leaf(Leaf{Kind::Bool, v, {0}, {}, offset()});
  }
  bool number_integer(nlohmann::json::number_integer_t v) {
    if (tree()) return tree()->builder->number_integer(v);
    Leaf l{v >= 0 ? Kind::Unsigned : Kind::Signed, false, {0}, {}, number_end()};
    l.number.i = v;
    return leaf(l);
  }
  bool number_unsigned(nlohmann::json::number_unsigned_t v) {
    if (tree()) return tree()->builder->number_unsigned(v);
    Leaf l{Kind::Unsigned, false, {0}, {}, number_end()};
    l.number.u = v;
    return leaf(l);
  }
  bool number_float(nlohmann::json::number_float_t v, const string_t& text) {
    if (tree()) return tree()->builder->number_float(v, text);
    Leaf l{Kind::Float, false, {0}, {}, number_end()};
    l.number.f = v;
    return leaf(l);
  }
  bool string(string_t& v) {
    if (tree()) return tree()->builder->string(v);
    return leaf(Leaf{Kind::String, false, {0}, v, offset()});
  }
  bool binary(nlohmann::json::binary_t&) { return refuse("binary values are not JSON"); }
  bool start_object(std::size_t) { return open(Kind::Object); }
  bool start_array(std::size_t) { return open(Kind::Array); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(string_t& k);
  bool parse_error(std::size_t position, const std::string&, const nlohmann::json::exception& ex) {
    if (!refusal_) refusal_ = ParseFailure{parser_error_text(ex.what()), position > 0 ? position - 1 : 0};
    return false;
  }

  std::optional<ParseFailure> outcome(bool parsed) {
    if (refusal_) return refusal_;
    if (!parsed) return ParseFailure{"invalid JSON", offset()};
    return fault_;
  }

 private:
  // One open container being read. Frames are kept for reuse (one per depth reached), so that
  // reading a long list of records makes none.
  struct Frame {
    Plan plan;
    Record record;                  // Fields
    int field = -1;                 // Fields: the field the coming value goes to; -1 skips it
    std::unique_ptr<Document> doc;  // Tree
    std::optional<detail::TreeBuilder> builder;
    std::size_t tree_depth = 0;

    Frame() = default;
    Frame(const Frame&) = delete;
    Frame& operator=(const Frame&) = delete;
    ~Frame() { clear(); }
    void clear() {
      builder.reset();
      doc.reset();
    }
  };

  std::size_t offset() const { return static_cast<std::size_t>(*mark_ - begin_); }
  // The lexer reads one character past a number to find its end.
  std::size_t number_end() const {
    std::size_t o = offset();
    return o > 0 ? o - 1 : 0;
  }
  bool skipping() const { return fault_ || skip_ > 0; }
  Frame* top() { return open_ == 0 ? nullptr : frames_[open_ - 1].get(); }
  // The frame of a container being read as a tree, when events go to its builder.
  Frame* tree() {
    Frame* f = top();
    return f && !skipping() && f->plan.mode == Plan::Mode::Tree ? f : nullptr;
  }

  // Where the coming value goes; false when it is skipped.
  bool target(Sink& sink) {
    Frame* f = top();
    if (!f) {
      sink = root_;
      return true;
    }
    if (f->plan.mode == Plan::Mode::Items) {
      sink = f->plan.list->add(f->plan.out);
      return true;
    }
    if (f->field < 0) return false;
    const auto& field = f->record.fields_[static_cast<std::size_t>(f->field)];
    sink = Sink{field.out, field.ops};
    return true;
  }

  bool leaf(const Leaf& v) {
    Sink sink;
    if (skipping() || !target(sink)) return true;
    try {
      sink.ops->leaf(v, sink.out);
    } catch (const ReadError& e) {
      fail(e.failure);
    }
    return true;
  }

  bool open(Kind kind) {
    if (depth_ >= kMaxDepth)
      return refuse(fmt::format("recursion limit exceeded (more than {} levels)", kMaxDepth));
    ++depth_;
    if (Frame* f = tree()) {
      ++f->tree_depth;
      return kind == Kind::Object ? f->builder->start_object(0) : f->builder->start_array(0);
    }
    Sink sink;
    if (skipping() || !target(sink)) {
      if (!fault_) ++skip_;
      return true;
    }
    try {
      Plan plan = sink.ops->open(kind, sink.out);
      Frame& f = push(plan);
      if (plan.mode == Plan::Mode::Fields) {
        plan.describe(f.record, plan.out);
      } else if (plan.mode == Plan::Mode::Items) {
        const ArraySpan span = measure_array(std::string_view(*mark_, static_cast<std::size_t>(end_ - *mark_)));
        plan.list->reserve(plan.out, span.items, span.bytes);
      } else {
        f.doc = std::make_unique<Document>();
        f.builder.emplace(begin_, mark_, f.doc->tape());
        f.tree_depth = 1;
        return kind == Kind::Object ? f.builder->start_object(0) : f.builder->start_array(0);
      }
    } catch (const ReadError& e) {
      fail(e.failure);
      fault_depth_ = depth_;
    }
    return true;
  }

  Frame& push(const Plan& plan) {
    if (open_ == frames_.size()) frames_.push_back(std::make_unique<Frame>());
    Frame& f = *frames_[open_++];
    f.plan = plan;
    f.record.clear();
    f.field = -1;
    return f;
  }
  void pop() { frames_[--open_]->clear(); }

  bool close() {
    const std::size_t at = offset();
    const std::size_t depth = depth_--;
    if (fault_) {
      // A refused container is named at its end.
      if (fault_->offset == kAtClose && depth == fault_depth_) fault_->offset = at;
      return true;
    }
    if (skip_ > 0) {
      --skip_;
      return true;
    }
    Frame& f = *top();
    try {
      if (f.plan.mode == Plan::Mode::Tree) {
        f.builder->end_object();  // (closes arrays alike)
        if (--f.tree_depth > 0) return true;
        f.plan.finish(f.doc->root(), f.plan.out);
      } else if (f.plan.mode == Plan::Mode::Fields) {
        for (const auto& field : f.record.fields())
          if (!field.seen && field.presence == Record::Presence::Required)
            fail_at(fmt::format("missing field `{}`", field.key), at);
      }
    } catch (const ReadError& e) {
      fail(e.failure);  // (every frame goes)
      return true;
    }
    pop();
    return true;
  }

  void fail(const ParseFailure& failure) {
    fault_ = failure;
    while (open_ > 0) pop();
  }
  bool refuse(std::string message) {
    if (!refusal_) refusal_ = ParseFailure{std::move(message), offset()};
    return false;
  }

  const char* begin_;
  const char* end_;
  const char* const* mark_;
  Sink root_;
  std::vector<std::unique_ptr<Frame>> frames_;
  std::size_t open_ = 0;  // frames_[0, open_) are the containers being read, innermost last
  std::size_t depth_ = 0;
  std::size_t skip_ = 0;  // depth within a value that is skipped
  std::optional<ParseFailure> fault_;
  std::size_t fault_depth_ = 0;  // the depth of the refused container that fault_ names at its end
  std::optional<ParseFailure> refusal_;  // a syntax error or a refusal of the text itself
};

bool Reader::key(string_t& k) {
  if (Frame* t = tree()) return t->builder->key(k);
  if (skipping()) return true;
  Frame& f = *top();
  f.field = -1;
  auto fields = f.record.fields();
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].key != k) continue;
    if (fields[i].seen) {
      fail(ParseFailure{fmt::format("duplicate field `{}`", fields[i].key), offset()});
      return true;
    }
    fields[i].seen = true;
    f.field = static_cast<int>(i);
    break;
  }
  return true;
}

std::optional<ParseFailure> read(std::string_view text, Sink root) {
  if (text.size() > UINT32_MAX / 2) return ParseFailure{"the text is too large", 0};
  if (auto nul = find_nul(text)) return nul;
  const char* mark = text.data();
  Reader reader(text, &mark, root);
  // With offsets: every fault names its place, and a list knows where its items are.
  const bool parsed = detail::parse_events(text, reader, &mark, /*with_offsets=*/true);
  return reader.outcome(parsed);
}

}  // namespace tessmerel::json::stream
