#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/reader.h"
#include "json/text.h"
#include "json/value.h"

namespace tessmerel::json {
namespace {

enum class Colour : std::uint8_t { Red, Green, Unknown };
constexpr ValueSet<Colour, 2> json_value_set(Colour*) {
  return {{{{"red", Colour::Red}, {"green", Colour::Green}}}, Colour::Unknown};
}
enum class Mode : std::uint8_t { Auto, Manual };
constexpr ValueSet<Mode, 2> json_value_set(Mode*) {
  return {{{{"auto", Mode::Auto}, {"manual", Mode::Manual}}}, std::nullopt};
}

struct Inner {
  std::string name;
  bool operator==(const Inner&) const = default;
};
void describe(Record& r, Inner& v) {
  r.name("Inner");
  r.required("name", v.name);
}

// One record with one field of every presence rule and the common value types.
struct Sample {
  std::string id;
  std::optional<std::string> note;
  bool flag = true;
  std::optional<std::uint16_t> port;
  std::uint32_t count = 7;
  std::vector<Inner> items;
  Colour colour = Colour::Red;
  Mode mode = Mode::Auto;
  std::optional<Inner> inner;
  bool operator==(const Sample&) const = default;
};
void describe(Record& r, Sample& v) {
  r.name("Sample");
  r.required("id", v.id);
  r.optional("note", v.note);
  r.defaulted("flag", v.flag);
  r.optional("port", v.port);
  r.defaulted("count", v.count);
  r.defaulted("items", v.items);
  r.defaulted("colour", v.colour);
  r.defaulted("mode", v.mode);
  r.optional("inner", v.inner);
}

struct Row {
  std::optional<std::string> ref;
  std::string title;
  std::uint64_t extra = 0;
  bool operator==(const Row&) const = default;
};
void describe(Record& r, Row& v) {
  r.name("Row");
  r.array_form();
  r.optional("ref", v.ref);
  r.required("title", v.title);
  r.defaulted("extra", v.extra);
}

TEST(JsonTree, KeepsEveryMemberInOrderWithDuplicatesAndNumberKinds) {
  auto doc = parse_value(R"({"b": 1, "a": -2, "b": 2.5, "c": [true, null, "x"], "d": 18446744073709551615})");
  ASSERT_TRUE(doc) << doc.error().message;
  Value v = doc->root();
  std::vector<Member> m(v.members().begin(), v.members().end());
  ASSERT_EQ(m.size(), 5u);
  EXPECT_EQ(v.size(), 5u);
  EXPECT_EQ(m[0].key, "b");
  EXPECT_EQ(m[0].value.kind(), Kind::Unsigned);
  EXPECT_EQ(m[1].value.kind(), Kind::Signed);
  EXPECT_EQ(m[1].value.signed_number(), -2);
  EXPECT_EQ(m[2].key, "b");
  EXPECT_EQ(m[2].value.kind(), Kind::Float);
  std::vector<Value> items(m[3].value.items().begin(), m[3].value.items().end());
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[2].text(), "x");
  EXPECT_EQ(m[4].value.unsigned_number(), UINT64_MAX);
}

TEST(JsonTree, RefusesWhatIsNotExactlyOneValue) {
  for (const char* text : {"", "   ", "{} x", "{}{}", R"({"a":1} {"a":1})", "{\"a\":1,}",
                           "// c\n{}", "[1,]", "{\"a\" 1}", "nul", "\"\xff\""}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(parse_value(text));
  }
  EXPECT_TRUE(parse_value(" \t\r\n{} \r\n"));
}

TEST(JsonTree, RefusesDeepNestingInsteadOfOverflowingTheStack) {
  std::string deep(100000, '[');
  auto v = parse_value(deep);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().message, "recursion limit exceeded");
  std::string ok = std::string(100, '[') + std::string(100, ']');
  EXPECT_TRUE(parse_value(ok));
}

TEST(JsonTree, ErrorsNameLineAndColumn) {
  auto r = read_json_record<Sample>("{\n  \"id\": \"a\",\n  \"id\": \"b\"\n}");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "duplicate field `id` at line 3 column 6");
  auto bad = read_json_record<Sample>("{\"id\": \"a\"} tail");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().find("line 1 column"), std::string::npos) << bad.error();
}

struct Case {
  const char* name;
  const char* text;
  const char* error;  // nullptr: reads
};

TEST(RecordReader, PresenceRulesAndTypes) {
  const Case cases[] = {
      {"required only", R"({"id":"a"})", nullptr},
      {"required missing", R"({})", "missing field `id` at line 1 column 2"},
      {"required null", R"({"id":null})", "invalid type: null, expected a string at line 1 column 10"},
      {"optional null", R"({"id":"a","note":null})", nullptr},
      {"optional empty text", R"({"id":"a","note":""})", nullptr},
      {"defaulted null", R"({"id":"a","flag":null})", "invalid type: null, expected a boolean"},
      {"defaulted list null", R"({"id":"a","items":null})", "invalid type: null, expected a sequence"},
      {"wrong type", R"({"id":5})", "invalid type: integer `5`, expected a string"},
      {"text for bool", R"({"id":"a","flag":"true"})", "invalid type: string \"true\", expected a boolean"},
      {"duplicate known key", R"({"id":"a","id":"a"})", "duplicate field `id`"},
      {"duplicate unknown key", R"({"id":"a","x":1,"x":2})", nullptr},
      {"unknown key with object", R"({"x":{"y":[1,{"z":null}]},"id":"a"})", nullptr},
      {"port max", R"({"id":"a","port":65535})", nullptr},
      {"port 70000", R"({"id":"a","port":70000})", "invalid value: integer `70000`, expected u16"},
      {"port negative", R"({"id":"a","port":-1})", "invalid value: integer `-1`, expected u16"},
      {"port fraction", R"({"id":"a","port":2.5})", "invalid type: floating point `2.5`, expected u16"},
      {"port exponent", R"({"id":"a","port":1e3})", "invalid type: floating point `1000`, expected u16"},
      {"u32 max", R"({"id":"a","count":4294967295})", nullptr},
      {"u32 over", R"({"id":"a","count":4294967296})", "expected u32"},
      {"nested missing", R"({"id":"a","items":[{"name":"x"},{}]})", "missing field `name`"},
      {"nested wrong", R"({"id":"a","inner":[]})", "invalid type: sequence, expected struct Inner"},
      {"not an object", R"(["a"])", "invalid type: sequence, expected struct Sample"},
      {"open set unknown text", R"({"id":"a","colour":"Red"})", nullptr},
      {"open set null", R"({"id":"a","colour":null})", "invalid type: null, expected a string"},
      {"open set number", R"({"id":"a","colour":1})", "invalid type: integer `1`, expected a string"},
      {"closed set unknown", R"({"id":"a","mode":"window"})",
       "unknown variant `window`, expected one of `auto`, `manual`"},
      {"trailing garbage", R"({"id":"a"}x)", "line 1 column"},
      {"two documents", R"({"id":"a"}{"id":"a"})", "line 1 column"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = read_json_record<Sample>(c.text);
    if (!c.error) {
      EXPECT_TRUE(r) << (r ? "" : r.error());
    } else {
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().find(c.error), std::string::npos) << r.error();
    }
  }
}

TEST(RecordReader, AbsentNullAndGivenValues) {
  auto defaults = read_json_record<Sample>(R"({"id":"a"})");
  ASSERT_TRUE(defaults);
  EXPECT_EQ(*defaults, (Sample{.id = "a"}));  // every default kept

  auto full = read_json_record<Sample>(
      R"({"mode":"manual","colour":"purple","inner":{"name":"n","x":1},"items":[{"name":"i"}],
          "count":0,"port":0,"flag":false,"note":"","id":"b","inner2":null})");
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(*full, (Sample{.id = "b",
                           .note = "",
                           .flag = false,
                           .port = 0,
                           .count = 0,
                           .items = {Inner{"i"}},
                           .colour = Colour::Unknown,
                           .mode = Mode::Manual,
                           .inner = Inner{"n"}}));
}

TEST(RecordReader, FirstFaultInDocumentOrderIsReported) {
  // The type fault comes before the duplicate; the missing field is only found at the end.
  auto r = read_json_record<Sample>(R"({"flag":1,"flag":true})");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("invalid type"), std::string::npos) << r.error();
}

TEST(RecordReader, ArrayFormFollowsDeclarationOrder) {
  auto full = read_json_record<Row>(R"([null, "t", 3])");
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(*full, (Row{std::nullopt, "t", 3}));
  auto short_ok = read_json_record<Row>(R"(["r", "t"])");  // defaulted tail left off
  ASSERT_TRUE(short_ok) << short_ok.error();
  EXPECT_EQ(short_ok->ref, "r");
  for (const char* text : {R"(["t"])", R"([null,"t",3,4])", R"([])", R"([1,"t"])"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(read_json_record<Row>(text));
  }
  EXPECT_FALSE(read_json_record<Sample>(R"(["a"])"));  // records without the array form
}

TEST(RecordReader, JsonObjectKeepsLastDuplicateAndRefusesNonObjects) {
  auto obj = parse_value(R"({"q":2,"q":5,"n":-1,"f":1.5})");
  ASSERT_TRUE(obj);
  JsonObject detail;
  read_value(obj->root(), detail);
  EXPECT_EQ(detail.value["q"], 5);
  EXPECT_TRUE(detail.value["n"].is_number_integer());
  EXPECT_TRUE(detail.value["f"].is_number_float());
  for (const char* text : {"null", "[]", "1"}) {
    auto v = parse_value(text);
    ASSERT_TRUE(v);
    EXPECT_THROW(read_value(v->root(), detail), ReadError) << text;
  }
}

TEST(TagReader, FindsTheTagAnywhereOnce) {
  auto tagged = parse_value(R"({"a":1,"type":"x"})");
  ASSERT_TRUE(tagged);
  EXPECT_EQ(read_tag(tagged->root(), "enum E", "type"), "x");
  for (const char* text : {R"({"a":1})", R"({"type":1})", R"({"type":"x","type":"x"})", "[\"x\"]"}) {
    auto v = parse_value(text);
    ASSERT_TRUE(v);
    EXPECT_THROW(read_tag(v->root(), "enum E", "type"), ReadError) << text;
  }
  auto arr = parse_value(R"(["x", 1])");
  ASSERT_TRUE(arr);
  EXPECT_EQ(read_tag(arr->root(), "enum E", "type", true), "x");
}

TEST(TextHelpers, TrimAndLinesBackwards) {
  EXPECT_EQ(trim_space(" \t\r\n x y \n"), "x y");
  EXPECT_EQ(trim_space("\xC2\xA0" "a" "\xE3\x80\x80"), "a");  // U+00A0, U+3000
  EXPECT_EQ(trim_space("\xC3\xA9"), "\xC3\xA9");             // é is not white space
  EXPECT_EQ(trim_space("   "), "");
  auto lines = lines_backwards("a\r\nb\n\nc");
  EXPECT_EQ(lines, (std::vector<std::string_view>{"c", "", "b", "a"}));
  EXPECT_EQ(lines_backwards(""), (std::vector<std::string_view>{""}));
}

}  // namespace
}  // namespace tessmerel::json
