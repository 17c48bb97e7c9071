/*
 * Walks an already parsed Value into declared record fields, an nlohmann tree or a union's tag.
 * Refusals all end in fail_at, which throws ReadError, so a normal return means success, while a
 * throw can leave the target partly filled. The offset passed along is the end of the offending
 * value, container or repeated key.
 */
#include "json/reader.h"

#include <fmt/format.h>

#include "json/events.h"
#include "json/text.h"

namespace tessmerel::json {

void fail_at(std::string message, std::size_t offset) {
  throw ReadError{ParseFailure{std::move(message), offset}};
}

std::string unexpected_text(const Leaf& v) {
  switch (v.kind) {
    case Kind::Null: return "null";
    case Kind::Bool: return fmt::format("boolean `{}`", v.boolean);
    case Kind::Unsigned: return fmt::format("integer `{}`", v.number.u);
    case Kind::Signed: return fmt::format("integer `{}`", v.number.i);
    case Kind::Float: return fmt::format("floating point `{}`", v.number.f);
    case Kind::String: {
      std::string_view text = v.text;
      // The cut bounds the work on a huge string but may split a UTF-8 character; the `replace`
      // handler below then writes U+FFFD where dump would otherwise throw.
      nlohmann::json quoted = std::string(text.substr(0, 4 * kExcerptChars));
      std::string shown = quoted.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
      return "string " + excerpt(shown, kExcerptChars);
    }
    case Kind::Array: return "sequence";
    case Kind::Object: return "map";
  }
  return "value";
}

void fail_type(const Leaf& v, std::string_view expected) {
  fail_at(fmt::format("invalid type: {}, expected {}", unexpected_text(v), expected), v.end);
}

void fail_value(const Leaf& v, std::string_view expected) {
  fail_at(fmt::format("invalid value: {}, expected {}", unexpected_text(v), expected), v.end);
}

nlohmann::json to_nlohmann(const Value& v) {
  switch (v.kind()) {
    case Kind::Null: return nullptr;
    case Kind::Bool: return v.boolean();
    case Kind::Unsigned: return v.unsigned_number();
    case Kind::Signed: return v.signed_number();
    case Kind::Float: return v.float_number();
    case Kind::String: return std::string(v.text());
    case Kind::Array: {
      nlohmann::json out = nlohmann::json::array();
      for (Value item : v.items()) out.push_back(to_nlohmann(item));
      return out;
    }
    case Kind::Object: {
      // Starting from object() keeps an empty map as `{}`; a default-constructed json would be
      // null.
      nlohmann::json out = nlohmann::json::object();
      for (Member m : v.members()) out[std::string(m.key)] = to_nlohmann(m.value);
      return out;
    }
  }
  return nullptr;
}

void read_json(const Value& v, JsonObject& out) {
  if (v.kind() != Kind::Object) fail_type(v, "a map");
  out.value = to_nlohmann(v);
}

void Record::read(const Value& v) {
  if (v.kind() == Kind::Array && array_form_) {
    read_items(v);
    return;
  }
  if (v.kind() != Kind::Object) fail_type(v, expected());
  for (Member m : v.members()) {
    for (Field& f : fields()) {
      if (f.key != m.key) continue;
      // Checked before the read, so a second value never overwrites the first.
      if (f.seen) fail_at(fmt::format("duplicate field `{}`", f.key), m.key_end);
      f.seen = true;
      f.read(m.value, f.out);
      break;
    }
  }
  // Runs after all members are read, so a bad value anywhere in the object is reported before a
  // missing key.
  for (const Field& f : fields())
    if (!f.seen && f.presence == Presence::Required)
      fail_at(fmt::format("missing field `{}`", f.key), v.end());
}

void Record::read_items(const Value& array, std::size_t skip) {
  // Clamped at 0, since an empty array with skip 1 would wrap the unsigned subtraction.
  std::size_t count = array.size() >= skip ? array.size() - skip : 0;
  auto length_error = [&] {
    fail_at(fmt::format("invalid length {}, expected {} with {} elements", count, expected(),
                        count_),
            array.end());
  };
  // Surplus values are refused before any field is written: 4 values with skip 1 and 2 fields give
  // count 3 and "invalid length 3".
  if (count > count_) length_error();
  auto item = array.items().begin();
  // The second bound keeps the iterator from passing the end of a short array.
  for (std::size_t i = 0; i < skip && i < array.size(); ++i) ++item;
  for (std::size_t i = 0; i < count_; ++i) {
    Field& f = fields_[i];
    if (i < count) {
      f.read(*item, f.out);
      ++item;
    } else if (f.presence != Presence::Defaulted) {
      // Unlike in an object, an Optional field may not be left out here; it needs an explicit
      // null. Values present before the gap have already been read, so a fault in one of them is
      // reported first.
      length_error();
    }
  }
}

std::string_view read_tag(const Value& v, std::string_view expected, std::string_view tag_key,
                            bool allow_array) {
  if (v.kind() == Kind::Array && allow_array) {
    // Must come before begin() is dereferenced below.
    if (v.size() == 0) fail_at(fmt::format("invalid length 0, expected {}", expected), v.end());
    Value tag = *v.items().begin();
    if (tag.kind() != Kind::String) fail_type(tag, "a string");
    return tag.text();
  }
  if (v.kind() != Kind::Object) fail_type(v, expected);
  // The scan goes on after a match to catch a repeated tag, and the type check waits until it
  // ends: with tag key `t`, `{"t":1,"t":"a"}` fails as a duplicate, not as a wrong type.
  std::optional<Value> found;
  for (Member m : v.members()) {
    if (m.key != tag_key) continue;
    if (found) fail_at(fmt::format("duplicate field `{}`", tag_key), m.key_end);
    found = m.value;
  }
  if (!found) fail_at(fmt::format("missing field `{}`", tag_key), v.end());
  if (found->kind() != Kind::String) fail_type(*found, "a string");
  return found->text();
}

}  // namespace tessmerel::json
