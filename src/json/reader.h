#pragma once
// The strict record reader used for every answer of the tessmerel command and for
// settings.json. A record declares its fields once, in a `describe` function found by
// argument-dependent lookup:
//
//   struct Named { std::string name; };
//   inline void describe(json::Record& r, Named& v) {
//     r.name("Named");
//     r.required("name", v.name);
//   }
//
// and is read with read_json_record<Named>(text). The rules:
// - keys are matched exactly; keys the record does not declare are skipped with their value;
// - a declared key given twice fails with "duplicate field `key`";
// - a required key that is missing fails with "missing field `key`" (the first in declaration
//   order);
// - optional(key, std::optional<T>&) accepts absence and null alike;
// - defaulted(key, T&) keeps the field's initial value when the key is absent, but refuses
//   null (unless T is itself a std::optional);
// - a wrong JSON type fails with "invalid type: …, expected …" naming a record as
//   "struct Name";
// - unsigned integers are range-checked ("invalid value: integer `70000`, expected u16");
//   fractions, exponents and negative numbers are refused;
// - value sets: an enum with a `json_value_set(E*)` function (see ValueSet) reads a JSON
//   text; unmatched texts give the set's fallback (`Unknown`) or, for a closed set, fail;
// - the first fault in document order wins, and messages end with "at line L column C".
//
// Records that are tagged unions write `void read_json(const json::Value&, T&)` instead of
// describe; read_tag() finds the tag wherever it stands in the object.
//
// read_json_record reads straight from the parser's events into the records, without a tree
// of the whole text: its time and memory grow with the text as the parse's own do. Only the
// values that need a tree get one of their own (records with read_json, nlohmann::json and
// JsonObject fields, and records in their array form), built while they are read.
#include <algorithm>
#include <array>
#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "json/result.h"
#include "json/text.h"
#include "json/value.h"

namespace tessmerel::json {

// Thrown inside the reader and turned into a message by read_json_record; never escapes it.
struct ReadError {
  ParseFailure failure;
};

[[noreturn]] void fail_at(std::string message, std::size_t offset);
// "null", "boolean `true`", "integer `5`", "floating point `1.5`", "string \"a\"",
// "sequence", "map": how a value is named in error messages.
std::string unexpected_text(const Leaf& v);
[[noreturn]] void fail_type(const Leaf& v, std::string_view expected);
[[noreturn]] void fail_value(const Leaf& v, std::string_view expected);
[[noreturn]] inline void fail_type(const Value& v, std::string_view expected) { fail_type(v.leaf(), expected); }

// A value set: the JSON texts of an enum and, for an open set, the value for any other text.
template <class E, std::size_t N>
struct ValueSet {
  std::array<std::pair<std::string_view, E>, N> entries;
  std::optional<E> fallback;  // none: a text outside the set is an error
};

template <class E>
concept HasValueSet = std::is_enum_v<E> && requires(E* e) { json_value_set(e); };

template <class E>
  requires HasValueSet<E>
std::string_view value_text(E value) {
  for (const auto& [text, v] : json_value_set(static_cast<E*>(nullptr)).entries)
    if (v == value) return text;
  return "unknown";
}

class Record;

// The streaming side of the reader: what a value of each type does with the parser's events.
namespace stream {
class Reader;
struct SinkOps;
// A place a value is read into, and how.
struct Sink {
  void* out = nullptr;
  const SinkOps* ops = nullptr;
};
// How the items of a list are read: each straight into its place at the list's end. The list is
// given its size first, counted from the text, so that it never grows (a list that grows as it
// is read holds, at its last growth, its items twice and room for as many again).
struct ListOps {
  void (*reserve)(void* list, std::size_t items, std::size_t bytes);  // the count, and the array's bytes
  Sink (*add)(void* list);                                            // a new item at its end
};
// How a container (object or array) is read into a value.
struct Plan {
  enum class Mode : std::uint8_t { Fields, Items, Tree };
  Mode mode = Mode::Tree;
  void* out = nullptr;  // the value the container is read into
  void (*describe)(Record&, void* out) = nullptr;    // Fields: the record's field list
  const ListOps* list = nullptr;                      // Items
  void (*finish)(const Value&, void* out) = nullptr;  // Tree: reads the container's tree
};
struct SinkOps {
  void (*leaf)(const Leaf&, void* out);  // a value that is not a container; throws ReadError
  Plan (*open)(Kind container, void* out);  // throws ReadError (placed at the container's end)
};
template <class T>
const SinkOps* sink_ops();
}  // namespace stream

template <class T>
concept Described = requires(Record& r, T& v) { describe(r, v); };
template <class T>
concept CustomRead = requires(const Value& j, T& v) { read_json(j, v); };

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};

template <class T>
void read_value(const Value& v, T& out);

// Generic JSON kept as nlohmann::json (a repeated key keeps its last value).
nlohmann::json to_nlohmann(const Value& v);

// A field that must hold a JSON object of any content, kept as nlohmann::json (a repeated key
// keeps its last value); null, arrays and other values are refused.
struct JsonObject {
  nlohmann::json value = nlohmann::json::object();
  bool operator==(const JsonObject&) const = default;
};
void read_json(const Value& v, JsonObject& out);

template <class U>
std::string_view unsigned_name() {
  if constexpr (std::numeric_limits<U>::digits == 8) return "u8";
  else if constexpr (std::numeric_limits<U>::digits == 16) return "u16";
  else if constexpr (std::numeric_limits<U>::digits == 32) return "u32";
  else return "u64";
}
template <class S>
std::string_view signed_name() {
  if constexpr (std::numeric_limits<S>::digits == 7) return "i8";
  else if constexpr (std::numeric_limits<S>::digits == 15) return "i16";
  else if constexpr (std::numeric_limits<S>::digits == 31) return "i32";
  else return "i64";
}

// The field list of one record, filled by its describe function, then read in one pass.
class Record {
 public:
  Record() = default;

  // Forgets every declared field, so that the record can describe another value.
  void clear() {
    name_ = {};
    array_form_ = false;
    count_ = 0;
  }

  bool has_array_form() const { return array_form_; }

  Record& name(std::string_view record_name) {
    name_ = record_name;
    return *this;
  }
  // Also accept the record written as a JSON array of its values in declaration order;
  // defaulted fields may be left off the end.
  Record& array_form(bool on = true) {
    array_form_ = on;
    return *this;
  }
  template <class T>
  Record& required(std::string_view key, T& field) {
    return add(key, Presence::Required, field);
  }
  template <class T>
  Record& optional(std::string_view key, std::optional<T>& field) {
    return add(key, Presence::Optional, field);
  }
  template <class T>
  Record& defaulted(std::string_view key, T& field) {
    return add(key, Presence::Defaulted, field);
  }

  std::string expected() const { return "struct " + std::string(name_); }

  // Reads an object (or, with array_form, an array) into the declared fields.
  void read(const Value& v);
  // Reads the declared fields from the values of an array form, leaving out its first `skip`
  // values (a tagged union's array form starts with its tag).
  void read_items(const Value& array, std::size_t skip = 0);

 private:
  friend class stream::Reader;
  enum class Presence : std::uint8_t { Required, Optional, Defaulted };
  struct Field {
    std::string_view key;
    Presence presence;
    void* out;
    void (*read)(const Value&, void*);
    const stream::SinkOps* ops;
    bool seen;
  };
  template <class T>
  Record& add(std::string_view key, Presence presence, T& field) {
    if (count_ == kMaxFields) throw std::logic_error("a JSON record declares too many fields");
    fields_[count_++] = Field{key, presence, &field,
                              [](const Value& v, void* out) { read_value(v, *static_cast<T*>(out)); },
                              stream::sink_ops<T>(), false};
    return *this;
  }
  std::span<Field> fields() { return {fields_.data(), count_}; }

  static constexpr std::size_t kMaxFields = 24;
  std::string_view name_;
  bool array_form_ = false;
  std::size_t count_ = 0;
  std::array<Field, kMaxFields> fields_;  // the first count_ are declared
};

// Types read from one JSON value that is not a container.
template <class T>
concept LeafValue = std::is_same_v<T, bool> || std::is_same_v<T, std::string> || std::is_integral_v<T> ||
                    std::is_floating_point_v<T> || HasValueSet<T>;

// Reads a value that is not a container (or refuses a container, named by its kind).
template <LeafValue T>
void read_leaf(const Leaf& v, T& out) {
  const Kind kind = v.kind;
  if constexpr (std::is_same_v<T, bool>) {
    if (kind != Kind::Bool) fail_type(v, "a boolean");
    out = v.boolean;
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (kind != Kind::String) fail_type(v, "a string");
    out.assign(v.text);
  } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) {
    if (kind == Kind::Unsigned) {
      if (v.number.u > std::numeric_limits<T>::max()) fail_value(v, unsigned_name<T>());
      out = static_cast<T>(v.number.u);
    } else if (kind == Kind::Signed) {
      fail_value(v, unsigned_name<T>());
    } else {
      fail_type(v, unsigned_name<T>());
    }
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    if (kind == Kind::Unsigned) {
      if (v.number.u > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) fail_value(v, signed_name<T>());
      out = static_cast<T>(v.number.u);
    } else if (kind == Kind::Signed) {
      if (v.number.i < std::numeric_limits<T>::min()) fail_value(v, signed_name<T>());
      out = static_cast<T>(v.number.i);
    } else {
      fail_type(v, signed_name<T>());
    }
  } else if constexpr (std::is_floating_point_v<T>) {
    if (kind == Kind::Float) out = static_cast<T>(v.number.f);
    else if (kind == Kind::Unsigned) out = static_cast<T>(v.number.u);
    else if (kind == Kind::Signed) out = static_cast<T>(v.number.i);
    else fail_type(v, "f64");
  } else {
    if (kind != Kind::String) fail_type(v, "a string");
    const auto set = json_value_set(static_cast<T*>(nullptr));
    for (const auto& [text, value] : set.entries) {
      if (v.text == text) {
        out = value;
        return;
      }
    }
    if (set.fallback) {
      out = *set.fallback;
      return;
    }
    std::string expected = "one of ";
    bool first = true;
    for (const auto& entry : set.entries) {
      if (!first) expected += ", ";
      expected += "`" + std::string(entry.first) + "`";
      first = false;
    }
    fail_at("unknown variant `" + excerpt(v.text) + "`, expected " + expected, v.end);
  }
}

template <class T>
void read_value(const Value& v, T& out) {
  if constexpr (IsOptional<T>::value) {
    if (v.is_null()) {
      out.reset();
    } else {
      typename T::value_type inner{};
      read_value(v, inner);
      out = std::move(inner);
    }
  } else if constexpr (IsVector<T>::value) {
    if (v.kind() != Kind::Array) fail_type(v, "a sequence");
    T list;
    list.reserve(v.size());
    for (Value item : v.items()) read_value(item, list.emplace_back());
    out = std::move(list);
  } else if constexpr (std::is_same_v<T, nlohmann::json>) {
    out = to_nlohmann(v);
  } else if constexpr (LeafValue<T>) {
    read_leaf(v.leaf(), out);
  } else if constexpr (CustomRead<T>) {
    read_json(v, out);
  } else if constexpr (Described<T>) {
    Record record;
    describe(record, out);
    record.read(v);
  } else {
    static_assert(sizeof(T) == 0, "no JSON reader for this type");
  }
}

// The tag of a tagged record: the string member `tag_key` wherever it stands in the object
// (given once), or the first value of the array form when `allow_array` is set.
std::string_view read_tag(const Value& v, std::string_view expected, std::string_view tag_key,
                            bool allow_array = false);

namespace stream {

template <class T>
struct ListFor;

// The same rules as read_value, met one event at a time.
template <class T>
struct SinkFor {
  static T& of(void* out) { return *static_cast<T*>(out); }
  static Plan tree(void* out) {
    return Plan{Plan::Mode::Tree, out, nullptr, nullptr, [](const Value& v, void* o) { read_value(v, of(o)); }};
  }

  static void leaf(const Leaf& v, void* out) {
    if constexpr (IsOptional<T>::value) {
      if (v.kind == Kind::Null) {
        of(out).reset();
      } else {
        SinkFor<typename T::value_type>::leaf(v, &of(out).emplace());
      }
    } else if constexpr (IsVector<T>::value) {
      fail_type(v, "a sequence");
    } else if constexpr (LeafValue<T>) {
      read_leaf(v, of(out));
    } else if constexpr (std::is_same_v<T, nlohmann::json> || CustomRead<T>) {
      Document doc = leaf_document(v);
      read_value(doc.root(), of(out));
    } else {
      Record record;
      describe(record, of(out));
      fail_type(v, record.expected());
    }
  }

  static Plan open(Kind kind, void* out) {
    if constexpr (IsOptional<T>::value) {
      return SinkFor<typename T::value_type>::open(kind, &of(out).emplace());
    } else if constexpr (IsVector<T>::value) {
      if (kind != Kind::Array) fail_type(Leaf::container(kind), "a sequence");
      of(out) = T();
      return Plan{Plan::Mode::Items, out, nullptr, &ListFor<T>::ops};
    } else if constexpr (LeafValue<T>) {
      read_leaf(Leaf::container(kind), of(out));  // refuses it
      return tree(out);
    } else if constexpr (std::is_same_v<T, nlohmann::json> || CustomRead<T>) {
      return tree(out);
    } else {
      if (kind == Kind::Object)
        return Plan{Plan::Mode::Fields, out, [](Record& r, void* o) { describe(r, of(o)); }};
      Record record;
      describe(record, of(out));
      if (!record.has_array_form()) fail_type(Leaf::container(kind), record.expected());
      return tree(out);
    }
  }

  static constexpr SinkOps ops{&SinkFor::leaf, &SinkFor::open};
};

template <class T>
struct ListFor {
  using Item = typename T::value_type;
  static void reserve(void* list, std::size_t items, std::size_t bytes) {
    // A text of many tiny items ("{},{},…") for large ones is not taken at its word before it
    // is read: at most four times the array's own bytes are set aside at once.
    const std::size_t most = (4 * bytes + 4096) / sizeof(Item);
    static_cast<T*>(list)->reserve(std::min(items, most));
  }
  static Sink add(void* list) { return Sink{&static_cast<T*>(list)->emplace_back(), sink_ops<Item>()}; }
  static constexpr ListOps ops{&ListFor::reserve, &ListFor::add};
};

template <class T>
const SinkOps* sink_ops() {
  return &SinkFor<T>::ops;
}

// Reads `text`, one JSON value and nothing after it but white space, into `root`; the failure,
// with its place, when it cannot be read. A syntax error anywhere wins over a fault of the
// values, as a whole tree read first would have it.
std::optional<ParseFailure> read(std::string_view text, Sink root);

}  // namespace stream

// Reads one whole text as T: one JSON value, nothing after it but white space.
template <class T>
Result<T, std::string> read_json_record(std::string_view text) {
  T out{};
  if (auto fault = stream::read(text, stream::Sink{&out, stream::sink_ops<T>()}))
    return Err{with_position(text, *fault)};
  return out;
}

// Reads an already parsed value as T; errors carry positions in `source`.
template <class T>
Result<T, std::string> read_json_value(const Value& v, std::string_view source) {
  try {
    T out{};
    read_value(v, out);
    return out;
  } catch (const ReadError& e) {
    return Err{with_position(source, e.failure)};
  }
}

}  // namespace tessmerel::json
