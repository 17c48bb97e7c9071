#include "json/reader.h"

#include <fmt/format.h>

namespace tessmerel::json {

void fail_at(std::string message, std::size_t offset) {
  throw ReadError{ParseFailure{std::move(message), offset}};
}

std::string unexpected_text(const Value& v) {
  switch (v.kind) {
    case Kind::Null: return "null";
    case Kind::Bool: return fmt::format("boolean `{}`", v.boolean);
    case Kind::Unsigned: return fmt::format("integer `{}`", v.unsigned_number);
    case Kind::Signed: return fmt::format("integer `{}`", v.signed_number);
    case Kind::Float: return fmt::format("floating point `{}`", v.float_number);
    case Kind::String: {
      nlohmann::json quoted = v.text;
      return "string " + quoted.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
    case Kind::Array: return "sequence";
    case Kind::Object: return "map";
  }
  return "value";
}

void fail_type(const Value& v, std::string_view expected) {
  fail_at(fmt::format("invalid type: {}, expected {}", unexpected_text(v), expected), v.end);
}

void fail_value(const Value& v, std::string_view expected) {
  fail_at(fmt::format("invalid value: {}, expected {}", unexpected_text(v), expected), v.end);
}

nlohmann::json to_nlohmann(const Value& v) {
  switch (v.kind) {
    case Kind::Null: return nullptr;
    case Kind::Bool: return v.boolean;
    case Kind::Unsigned: return v.unsigned_number;
    case Kind::Signed: return v.signed_number;
    case Kind::Float: return v.float_number;
    case Kind::String: return v.text;
    case Kind::Array: {
      nlohmann::json out = nlohmann::json::array();
      for (const Value& item : v.items) out.push_back(to_nlohmann(item));
      return out;
    }
    case Kind::Object: {
      nlohmann::json out = nlohmann::json::object();
      for (const Member& m : v.members) out[m.key] = to_nlohmann(m.value);
      return out;
    }
  }
  return nullptr;
}

void read_json(const Value& v, JsonObject& out) {
  if (v.kind != Kind::Object) fail_type(v, "a map");
  out.value = to_nlohmann(v);
}

void Record::read(const Value& v) {
  if (v.kind == Kind::Array && array_form_) {
    read_items(v.items, v);
    return;
  }
  if (v.kind != Kind::Object) fail_type(v, expected());
  for (const Member& m : v.members) {
    for (Field& f : fields_) {
      if (f.key != m.key) continue;
      if (f.seen) fail_at(fmt::format("duplicate field `{}`", f.key), m.key_end);
      f.seen = true;
      f.read(m.value, f.out);
      break;
    }
  }
  for (const Field& f : fields_)
    if (!f.seen && f.presence == Presence::Required)
      fail_at(fmt::format("missing field `{}`", f.key), v.end);
}

void Record::read_items(std::span<const Value> items, const Value& whole) {
  auto length_error = [&] {
    fail_at(fmt::format("invalid length {}, expected {} with {} elements", items.size(), expected(),
                        fields_.size()),
            whole.end);
  };
  if (items.size() > fields_.size()) length_error();
  for (std::size_t i = 0; i < fields_.size(); ++i) {
    Field& f = fields_[i];
    if (i < items.size()) {
      f.read(items[i], f.out);
    } else if (f.presence != Presence::Defaulted) {
      length_error();
    }
  }
}

const std::string& read_tag(const Value& v, std::string_view expected, std::string_view tag_key,
                            bool allow_array) {
  if (v.kind == Kind::Array && allow_array) {
    if (v.items.empty())
      fail_at(fmt::format("invalid length 0, expected {}", expected), v.end);
    const Value& tag = v.items.front();
    if (tag.kind != Kind::String) fail_type(tag, "a string");
    return tag.text;
  }
  if (v.kind != Kind::Object) fail_type(v, expected);
  const Member* found = nullptr;
  for (const Member& m : v.members) {
    if (m.key != tag_key) continue;
    if (found) fail_at(fmt::format("duplicate field `{}`", tag_key), m.key_end);
    found = &m;
  }
  if (!found) fail_at(fmt::format("missing field `{}`", tag_key), v.end);
  if (found->value.kind != Kind::String) fail_type(found->value, "a string");
  return found->value.text;
}

}  // namespace tessmerel::json
