/*
 * Checks how JSON text becomes C++ values, through a streaming record reader, a parsed tree and a
 * generic JSON value. The small record types at the top declare their fields to a Record, and most
 * tests read short texts into them and compare the value or the error message. One test holds the
 * streaming reader against a reading of the whole tree, over thousands of slightly damaged texts.
 * Others pin down the nesting limit, duplicates, number ranges, the place an error names and the
 * length and escaping of error texts. The last one covers helpers that trim text and split it into
 * lines.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "json/generic.h"
#include "json/reader.h"
#include "json/text.h"
#include "json/value.h"

namespace tessmerel::json {
namespace {

// An open value set: the second member of its ValueSet is a fallback, so a text outside the list,
// such as "purple", reads as Unknown instead of failing. Only text is accepted; null and numbers
// are still type errors.
enum class Colour : std::uint8_t { Red, Green, Unknown };
// The pointer parameter is unnamed and carries nothing; its type alone selects the overload for
// the enum.
constexpr ValueSet<Colour, 2> json_value_set(Colour*) {
  return {{{{"red", Colour::Red}, {"green", Colour::Green}}}, Colour::Unknown};
}
// A closed value set: with nullopt in place of a fallback, a text outside the list is an error
// that names the choices, in the order they are listed here.
enum class Mode : std::uint8_t { Auto, Manual };
constexpr ValueSet<Mode, 2> json_value_set(Mode*) {
  return {{{{"auto", Mode::Auto}, {"manual", Mode::Manual}}}, std::nullopt};
}

struct Inner {
  std::string name;
  bool operator==(const Inner&) const = default;
};
// The name given here is what a type error shows: an array where this record belongs gives
// "expected struct Inner".
void describe(Record& r, Inner& v) {
  r.name("Inner");
  r.required("name", v.name);
}

// One record with one field of every presence rule and the common value types.
struct Sample {
  std::string id;
  std::optional<std::string> note = std::nullopt;
  // This default and the 7 of `count` differ from what zero-initialisation would give, so a test
  // can tell a default that was kept from a field that was merely cleared.
  bool flag = true;
  // Optional, so that a given 0 stays distinct from no port at all; the u16 type sets the range,
  // with 65535 read and 70000 refused.
  std::optional<std::uint16_t> port = std::nullopt;
  std::uint32_t count = 7;
  std::vector<Inner> items = {};
  Colour colour = Colour::Red;
  Mode mode = Mode::Auto;
  std::optional<Inner> inner = std::nullopt;
  bool operator==(const Sample&) const = default;
};
// The three rules differ on absent and null. A required field must be there, and null is a type
// error for its string. An optional one may be absent or null. A defaulted one keeps its member
// initialiser when absent, but refuses null, as {"id":"a","flag":null} shows.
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
// With array_form the order of these calls is the order of the items: [null,"t",3] gives no ref,
// the title "t" and extra 3. Moving a line changes what such an array means.
void describe(Record& r, Row& v) {
  r.name("Row");
  r.array_form();
  r.optional("ref", v.ref);
  r.required("title", v.title);
  r.defaulted("extra", v.extra);
}

// A tagged record read from its tree (the tag anywhere, or first in the array form).
struct Tagged {
  std::string tag;
  std::uint32_t n = 0;
  bool operator==(const Tagged&) const = default;
};
// Reads in two passes: read_tag finds the tag, then a Record reads the remaining fields of an
// object. In the array form only the tag is taken, so ["c"] gives tag "c" and leaves n at 0.
void read_json(const Value& v, Tagged& out) {
  out.tag = std::string(read_tag(v, "internally tagged enum Tagged", "type", /*allow_array=*/true));
  if (!v.is_object()) return;
  // Takes the tag a second time only so that the Record knows the key as a declared field; the
  // value that is kept came from read_tag.
  std::string type;
  Record r;
  r.name("Tagged");
  r.required("type", type);
  r.defaulted("n", out.n);
  r.read(v);
}

// Every kind of field the reader knows, nested: records, lists of records in the array form,
// tagged records, generic JSON, optional lists, value sets in lists, signed and float numbers.
struct Mixed {
  Sample sample;
  std::vector<Row> rows;
  std::optional<Tagged> tagged;
  std::vector<Tagged> events;
  JsonObject detail;
  std::optional<nlohmann::json> any;
  // Two kinds of missing colour meet here: ["red",null,"blue"] gives Red, an empty optional for
  // the null, and Unknown for the text outside the set.
  std::vector<std::optional<Colour>> colours;
  std::optional<std::vector<std::int8_t>> small;
  double ratio = 0;
  bool operator==(const Mixed&) const = default;
};
void describe(Record& r, Mixed& v) {
  r.name("Mixed");
  r.required("sample", v.sample);
  r.defaulted("rows", v.rows);
  r.optional("tagged", v.tagged);
  r.defaulted("events", v.events);
  r.defaulted("detail", v.detail);
  r.optional("any", v.any);
  r.defaulted("colours", v.colours);
  r.optional("small", v.small);
  r.defaulted("ratio", v.ratio);
}

// The reading as it was done from a whole tree: the reference the streaming reader must match,
// value for value and message for message.
template <class T>
Result<T, std::string> read_from_tree(std::string_view text) {
  // The caller compares whole error messages, line and column included, so the tree has to be
  // parsed with exact offsets.
  auto doc = parse_value(text, Offsets::Exact);
  if (!doc) return Err{with_position(text, doc.error())};
  return read_json_value<T>(doc->root(), text);
}

// Both readings must first agree on success or failure; after that, testing `tree` alone tells
// whether to compare the values or the errors of both. The ASSERT leaves only this helper, not the
// test that called it, so a caller has to look for the fatal failure itself.
template <class T>
void expect_same_as_tree(const std::string& text) {
  auto streamed = read_json_record<T>(text);
  auto tree = read_from_tree<T>(text);
  ASSERT_EQ(streamed.has_value(), tree.has_value())
      << text << "\n" << (streamed ? "read" : streamed.error()) << "\n" << (tree ? "read" : tree.error());
  if (tree) EXPECT_TRUE(*streamed == *tree) << text;
  else EXPECT_EQ(streamed.error(), tree.error()) << text;
}

TEST(StreamingReader, MatchesTheTreeReadingOnEveryNearMissOfAnAnswer) {
  // Both texts read without error, yet pass through the special cases: unknown keys, a repeated
  // key in generic JSON, rows and tagged records in both array and object form, int8 at its
  // bounds, a colour outside the set, escapes, nulls and line breaks that move the error's line.
  const std::string bases[] = {
      R"({"sample":{"id":"a","items":[{"name":"x"},{"name":"y","z":[1]}],"colour":"green","inner":{"name":"i"}},)"
      R"("rows":[[null,"t",3],["r","u"]],"tagged":{"n":2,"type":"b"},"events":[["c"],{"type":"d"}],)"
      R"("detail":{"q":1,"q":[2,{"r":null}]},"any":[1,-2,2.5,"s",{"k":true}],"colours":["red",null,"blue"],)"
      R"("small":[-128,127,0],"ratio":-1.5e3,"unknown":{"deep":[[[{"a":"b"}]]]}})",
      "{\n  \"ratio\": 7,\n  \"sample\": {\"id\": \"\\u00e9\\n\", \"port\": 65535, \"count\": 0, \"mode\": \"manual\"},\n"
      "  \"tagged\": null, \"any\": null, \"small\": null, \"rows\": []\n}\n",
  };
  // Each text, then every text one step away from it: a character left out, and a character or
  // a short token put in at every place. Syntax errors, type faults, duplicates, missing fields
  // and their places all come out.
  const std::string tokens[] = {",", "\"", "1", "-1", "[", "]", "{", "}", "null", "\"x\":", ":", "\"id\":\"z\","};
  std::size_t texts = 0;
  for (const std::string& base : bases) {
    expect_same_as_tree<Mixed>(base);
    // If a base itself were refused, its neighbours would mostly compare one error with another,
    // and the comparison of values would hardly be exercised.
    ASSERT_TRUE(read_json_record<Mixed>(base)) << read_json_record<Mixed>(base).error();
    for (std::size_t at = 0; at <= base.size(); ++at) {
      // The loop runs one place past the last character so that tokens are also appended at the
      // end, where there is no character to leave out.
      if (at < base.size()) expect_same_as_tree<Mixed>(base.substr(0, at) + base.substr(at + 1));
      for (const std::string& token : tokens) expect_same_as_tree<Mixed>(base.substr(0, at) + token + base.substr(at));
      texts += 1 + std::size(tokens);
      // A fatal failure inside the helper does not stop this loop; without the check, one
      // difference could be reported again for thousands of texts.
      if (::testing::Test::HasFatalFailure()) return;
    }
  }
  // Each place adds 13 to the count, one for the deletion and twelve for the tokens, so passing
  // 5000 takes at least 385 places over both bases. Shortening the bases too far fails here
  // instead of quietly thinning the test.
  EXPECT_GT(texts, 5000u);
}

// The tree does not merge duplicates: both "b" members are listed and counted in size(). Numbers
// keep the kind they were written in, so 1 is Unsigned, -2 Signed and 2.5 Float, and the largest
// 64-bit value comes back exact, which a double could not hold.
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

// The refused texts cover nothing at all, a second value or stray text after the first, trailing
// commas, a comment, a missing colon, a cut literal and a byte that is not UTF-8.
TEST(JsonTree, RefusesWhatIsNotExactlyOneValue) {
  for (const char* text : {"", "   ", "{} x", "{}{}", R"({"a":1} {"a":1})", "{\"a\":1,}",
                           "// c\n{}", "[1,]", "{\"a\" 1}", "nul", "\"\xff\""}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(parse_value(text));
  }
  EXPECT_TRUE(parse_value(" \t\r\n{} \r\n"));
}

// Builds `depth` arrays one inside the other around `inner`: nested(2, "1") gives [[1]], and
// nested(3) gives [[[]]].
std::string nested(std::size_t depth, std::string_view inner = "") {
  return std::string(depth, '[') + std::string(inner) + std::string(depth, ']');
}

TEST(JsonTree, RefusesNestingBeyondSixtyFourLevels) {
  EXPECT_TRUE(parse_value(nested(kMaxDepth)));
  for (std::string text : {nested(kMaxDepth + 1), std::string(200000, '['), nested(200000),
                           R"({"a":)" + nested(100) + "}"}) {
    // The text of 200000 opening brackets is also unfinished, so the expected message shows that
    // the limit is hit before the end of the text is reached.
    auto v = parse_value(text);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().message, "recursion limit exceeded (more than 64 levels)");
  }
  // The record reader refuses it before anything is copied, with the place.
  auto r = read_json_record<Sample>(R"({"id":"a","extra":)" + nested(65) + "}");
  ASSERT_FALSE(r);
  // The outer object is level one, so the 64th bracket opens level 65. Eighteen characters stand
  // before the brackets, and 18 + 64 = 82.
  EXPECT_EQ(r.error(), "recursion limit exceeded (more than 64 levels) at line 1 column 82");
}

// The slice leaves out the white space around the colon and the comma but keeps what is inside the
// value, such as the blank in {"k": [1, 2]}.
TEST(JsonTree, MemberTextIsTheValueAsWritten) {
  const std::string source = "{\"a\" : {\"k\": [1, 2]} ,\n \"b\":\"x\", \"c\":12 , \"d\"\t:\tnull}";
  auto doc = parse_value(source);
  ASSERT_TRUE(doc);
  std::vector<std::string_view> texts;
  for (Member m : doc->root().members()) texts.push_back(member_text(source, m));
  EXPECT_EQ(texts, (std::vector<std::string_view>{"{\"k\": [1, 2]}", "\"x\"", "12", "null"}));
}


// `error` is searched for within the message, so a row can leave out the place when only the
// wording matters.
struct Case {
  const char* name;
  const char* text;
  const char* error;  // nullptr: reads
};

TEST(RecordReader, PresenceRulesAndTypes) {
  // An integer out of range is an "invalid value", while another kind of JSON value is an "invalid
  // type". A number written with a fraction or exponent counts as floating point even when whole,
  // so 1e3 is refused for a port. Duplicates are faults for declared keys only.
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
  // The given 0, false and empty text must replace the defaults, and must show as present in the
  // optional fields. The key "inner2" must not be taken for "inner", or its null would clear that
  // record.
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

// The fault a record's error names: the first in document order, with its line and column.
TEST(RecordReader, ErrorsNameTheFirstFaultWithItsLineAndColumn) {
  struct Case {
    const char* name;
    std::string text;
    const char* error;
    bool whole;  // the error is exactly this, else it holds it
  };
  const Case cases[] = {
      {"a duplicate on line 3", "{\n  \"id\": \"a\",\n  \"id\": \"b\"\n}",
       "duplicate field `id` at line 3 column 6", true},
      {"text after the record", "{\"id\": \"a\"} tail", "line 1 column", false},
      // The type fault comes before the duplicate; the missing field is only found at the end.
      {"a type fault before a duplicate", R"({"flag":1,"flag":true})", "invalid type", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = read_json_record<Sample>(c.text);
    ASSERT_FALSE(r);
    if (c.whole) EXPECT_EQ(r.error(), c.error);
    else EXPECT_NE(r.error().find(c.error), std::string::npos) << r.error();
  }
}

TEST(RecordReader, ArrayFormFollowsDeclarationOrder) {
  auto full = read_json_record<Row>(R"([null, "t", 3])");
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(*full, (Row{std::nullopt, "t", 3}));
  auto short_ok = read_json_record<Row>(R"(["r", "t"])");  // defaulted tail left off
  ASSERT_TRUE(short_ok) << short_ok.error();
  EXPECT_EQ(short_ok->ref, "r");
  // In turn: the only item goes to ref and title is missing, there are more items than fields,
  // nothing is given for title, and a number stands where ref needs text.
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
  // Called directly, this layer reports a fault by throwing ReadError, whereas read_json_record
  // returns the error as text in its result.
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
  // In turn: no tag, a tag that is not text, a tag given twice even with equal values, and an
  // array, which is refused unless the last argument of read_tag allows it.
  for (const char* text : {R"({"a":1})", R"({"type":1})", R"({"type":"x","type":"x"})", "[\"x\"]"}) {
    auto v = parse_value(text);
    ASSERT_TRUE(v);
    EXPECT_THROW(read_tag(v->root(), "enum E", "type"), ReadError) << text;
  }
  auto arr = parse_value(R"(["x", 1])");
  ASSERT_TRUE(arr);
  EXPECT_EQ(read_tag(arr->root(), "enum E", "type", true), "x");
}

TEST(ErrorTexts, StayShortWhateverTheInput) {
  // A 10 MB string without its closing quote, a long unknown variant, a long wrong-typed
  // string: each error is a short line that still names the place.
  const std::string big(10 * 1024 * 1024, 'a');
  const std::string long_text(1024 * 1024, 'a');
  struct Case {
    const char* name;
    std::string text;
    const char* starts;
    const char* place;
  };
  const Case cases[] = {
      {"unterminated string", "{\"id\": \"" + big, "syntax error while parsing value - invalid string: missing closing quote; last read: '\"aaaa",
       "at line 1 column"},
      {"unknown variant", R"({"id":"a","mode":")" + long_text + "\"}", "unknown variant `aaaa", "at line 1 column"},
      {"wrong type", R"({"id":"a","count":")" + long_text + "\"}", "invalid type: string \"aaaa", "at line 1 column"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = read_json_record<Sample>(c.text);
    ASSERT_FALSE(r);
    // The limit is in bytes and covers the whole message, against inputs of one and ten million
    // characters; the ellipsis checked below marks where the quoted part was cut.
    EXPECT_LT(r.error().size(), 400u) << r.error().substr(0, 400);
    EXPECT_TRUE(r.error().starts_with(c.starts)) << r.error();
    EXPECT_NE(r.error().find("…"), std::string::npos) << r.error();
    EXPECT_NE(r.error().find(c.place), std::string::npos) << r.error();
  }
  // Control characters in what is quoted are escaped: the error stays on one line.
  auto ctl = read_json_record<Sample>("{\"id\":\"a\",\"mode\":\"x\\u001b[2J\\ny\"}");
  ASSERT_FALSE(ctl);
  // The doubled backslashes leave JSON escapes in the text, so the value read holds a real escape
  // character and a real line break, which the message has to quote without printing them raw.
  EXPECT_EQ(ctl.error().find_first_of("\n\r\x1b"), std::string::npos) << ctl.error();
}

TEST(ErrorTexts, ExcerptCutsOnCharactersAndEscapesControls) {
  struct Case {
    // A std::string with an explicit length where needed, because a text built from a plain
    // literal would end at its first NUL.
    std::string text;
    std::size_t max;
    std::string expected;
  };
  // The limit counts characters of the source, and the ellipsis appears only when something was
  // left out: "abcdef" with 3 gives "abc…", while "short" with 80 stays as it is.
  const Case cases[] = {
      {"short", 80, "short"},
      {"abcdef", 3, "abc…"},
      {"\xC3\xA9\xC3\xA9\xC3\xA9", 2, "\xC3\xA9\xC3\xA9…"},  // two characters, not two bytes
      {"\xF0\x9F\x98\x80x", 1, "\xF0\x9F\x98\x80…"},         // a four-byte character kept whole
      {"a\nb\rc\td", 80, "a\\nb\\rc\\td"},
      {std::string("\x1b[0m\x7f", 5), 80, "\\u001b[0m\\u007f"},
      {"\xC2\x85", 80, "\\u0085"},                            // a C1 control
      {"\xff\xC3", 80, "\\xff\\xc3"},                        // bytes that are not UTF-8
      {std::string("a\0b", 3), 80, "a\\u0000b"},
      // The controls of bidirectional text, which would turn the text around on screen.
      {"invoice\u202Etxt.exe", 80, "invoice\\u202etxt.exe"},
      {"\u061C\u200E\u200F\u202A\u202B\u202C\u202D\u202E\u2066\u2067\u2068\u2069", 80,
       "\\u061c\\u200e\\u200f\\u202a\\u202b\\u202c\\u202d\\u202e\\u2066\\u2067\\u2068\\u2069"},
      {"\u202E\u2066abc", 2, "\\u202e\\u2066…"},  // an escape counts as one character
      // The line and paragraph separators, which a viewer breaks the line at, and the byte order
      // mark, which shows as nothing.
      {"one\u2028[INFO] two\u2029three\uFEFFfour", 80, "one\\u2028[INFO] two\\u2029three\\ufefffour"},
      // Their neighbours are text, and stay as written.
      {"\u061B\u200D\u2010\u2027\u202F\u2065\u206A\u05D0\uFEFC\uFF01", 80,
       "\u061B\u200D\u2010\u2027\u202F\u2065\u206A\u05D0\uFEFC\uFF01"},
  };
  for (const Case& c : cases) EXPECT_EQ(excerpt(c.text, c.max), c.expected) << c.text;
}

TEST(GenericJson, KeepsTheLimitsOfTheStrictReader) {
  // The closing brackets inside the string must not lower the depth, just as opening ones must not
  // raise it.
  auto ok = parse_generic(R"({"a":[1,{"b":"]]]]"}],"a":2})");
  ASSERT_TRUE(ok);
  EXPECT_EQ((*ok)["a"], 2);  // a repeated key keeps its last value
  EXPECT_TRUE(parse_generic(nested(kMaxDepth)));
  // Brackets inside strings, escaped quotes included, are not nesting.
  EXPECT_TRUE(parse_generic("[\"\\\"" + std::string(100, '[') + "\"]"));
  // In the text made of '{' alone the second brace is already a syntax error, as a key belongs
  // there; expecting the depth message shows that depth is judged ahead of grammar.
  for (std::string text : {nested(kMaxDepth + 1), std::string(200000, '{'), R"({"a":)" + nested(200000) + "}"}) {
    auto deep = parse_generic(text);
    ASSERT_FALSE(deep);
    EXPECT_TRUE(deep.error().starts_with("recursion limit exceeded (more than 64 levels) at line 1 column"))
        << deep.error();
  }
  auto unterminated = parse_generic("{\n\"a\": \"" + std::string(1 << 20, 'x'));
  ASSERT_FALSE(unterminated);
  EXPECT_LT(unterminated.error().size(), 400u);
  EXPECT_NE(unterminated.error().find("at line 2 column"), std::string::npos) << unterminated.error();
}

// A number no double holds and a NUL before the end are refused by every reader, with the
// place; a number too small for a double reads as the nearest one, 0, as JSON.parse has it.
TEST(OutsideText, NumbersBeyondADoubleAndNulsAreRefusedByEveryReader) {
  // Puts the three ways of reading behind one signature, so that the same table can demand the
  // same message from each.
  struct Reader {
    const char* name;
    std::function<std::optional<std::string>(std::string_view)> error;  // none: read
  };
  const Reader readers[] = {
      {"generic", [](std::string_view t) -> std::optional<std::string> {
         auto r = parse_generic(t);
         if (r) return std::nullopt;
         return r.error();
       }},
      {"tree", [](std::string_view t) -> std::optional<std::string> {
         auto r = parse_value(t);
         if (r) return std::nullopt;
         // parse_value returns its error with the place kept apart from the message, so it is
         // added here to compare with the other two, whose errors are already complete texts.
         return with_position(t, r.error());
       }},
      {"record", [](std::string_view t) -> std::optional<std::string> {
         auto r = read_json_record<Sample>(t);
         if (r) return std::nullopt;
         return r.error();
       }},
  };
  struct Case {
    std::string text;
    std::string error;  // empty: read
  };
  // The NUL follows a complete record, so a reader that took it for the end of the text would
  // accept this; the unbalanced brackets after it must not be the fault reported either.
  const std::string nul = std::string(R"({"id": "7"})") + '\0' + " trailing [[[";
  // Every text gives a valid "id", so the record reader has no other fault to name, and the
  // numbers sit under the undeclared key "x", which shows that skipped values are checked too. The
  // columns here count the characters in front of the place: 14 stand before 1e400, so its last
  // digit has 18.
  const Case cases[] = {
      {R"({"id":"a","x":1e400})", "number overflow parsing '1e400' at line 1 column 18"},
      {R"({"id":"a","x":[-1e400]})", "number overflow parsing '-1e400' at line 1 column 20"},
      {"{\"id\":\"a\",\n\"x\":1" + std::string(400, '0') + "}",
       "number overflow parsing '1" + std::string(79, '0') + "…' at line 2 column 404"},
      {nul, "the text holds a NUL character (U+0000) at line 1 column 11"},
      {std::string("\0{\"id\":\"a\"}", 11), "the text holds a NUL character (U+0000) at line 1 column 0"},
      {std::string("{\"id\":\"a\0\"}", 11), "the text holds a NUL character (U+0000) at line 1 column 8"},
      {R"({"id":"a","x":1e-400})", ""},
      {R"({"id":"a","x":4e-320})", ""},  // a denormal
  };
  for (const Reader& reader : readers) {
    for (const Case& c : cases) {
      // Shown through excerpt because some of the texts hold a NUL or hundreds of digits.
      SCOPED_TRACE(std::string(reader.name) + ": " + excerpt(c.text));
      const auto error = reader.error(c.text);
      if (!c.error.empty()) {
        ASSERT_TRUE(error);
        EXPECT_EQ(*error, c.error);
      } else {
        EXPECT_FALSE(error) << *error;
      }
    }
  }
  auto tiny = parse_generic(R"([1e-400, -1e-400, 4e-320])");
  ASSERT_TRUE(tiny);
  EXPECT_EQ((*tiny)[0].get<double>(), 0.0);
  // Compared by value, so a negative zero would pass as well.
  EXPECT_EQ((*tiny)[1].get<double>(), 0.0);
  EXPECT_GT((*tiny)[2].get<double>(), 0.0);
  auto tree = parse_value("1e-400");
  ASSERT_TRUE(tree);
  // The number rounds to zero but stays a Float, as it was written, and does not turn into an
  // integer 0.
  EXPECT_EQ(tree->root().kind(), Kind::Float);
  EXPECT_EQ(tree->root().float_number(), 0.0);
}

TEST(TextHelpers, TrimAndLinesBackwards) {
  EXPECT_EQ(trim_space(" \t\r\n x y \n"), "x y");
  // The literal is split because "a" is a hexadecimal digit and would otherwise be read as part of
  // the escape before it.
  EXPECT_EQ(trim_space("\xC2\xA0" "a" "\xE3\x80\x80"), "a");  // U+00A0, U+3000
  EXPECT_EQ(trim_space("\xC3\xA9"), "\xC3\xA9");             // é is not white space
  EXPECT_EQ(trim_space("   "), "");
  // The last line comes first, a carriage return before the line feed is dropped, and the empty
  // line between "b" and "c" is kept. An empty text still counts as one empty line, not as none.
  auto lines = lines_backwards("a\r\nb\n\nc");
  EXPECT_EQ(lines, (std::vector<std::string_view>{"c", "", "b", "a"}));
  EXPECT_EQ(lines_backwards(""), (std::vector<std::string_view>{""}));
}

}  // namespace
}  // namespace tessmerel::json
