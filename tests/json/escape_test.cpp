// JSON strings written straight into a text must read back as the same text, and match what the
// JSON library writes for the same bytes (valid or not).
#include <algorithm>
#include <random>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "json/escape.h"
#include "platform/headless/delivery_detail.h"

namespace tessmerel::json {
namespace {

std::string library_dump(const std::string& s) {
  return nlohmann::json(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string written(std::string_view s) {
  std::string out = "x";  // appends, never replaces
  append_quoted(out, s);
  return out.substr(1);
}

TEST(AppendQuoted, MatchesTheLibraryOnTrickyTexts) {
  const std::string cases[] = {
      "",
      "plain",
      "quote \" backslash \\ slash / <script>",
      std::string("controls \b\f\n\r\t \x01\x1f \x7f and nul ") + '\0' + "!",
      "ünïcödé · “quotes” … \u2028\u2029 𝄞 emoji 😀",
      "\x80",                          // lone continuation
      "\xC0\xAF",                      // overlong
      "\xE0\x80\x80",                  // overlong three-byte
      "\xED\xA0\x80",                  // surrogate
      "\xF4\x90\x80\x80",              // above U+10FFFF
      "\xF5\xFF",                      // bytes that never start a sequence
      "a\xE2\x28\xA1z",                // broken sequence then a plain byte that is read again
      "\xF0\x90\x41",                  // two good bytes of four, then ASCII
      "end \xE2\x82",                  // truncated at the end
      "end \xF0\x9F\x98",              // truncated four-byte at the end
      "\xC3\xA9\xC3",                  // good, then a lone lead at the end
  };
  for (const auto& s : cases) EXPECT_EQ(written(s), library_dump(s)) << testing::PrintToString(s);
}

TEST(AppendQuoted, MatchesTheLibraryOnRandomBytes) {
  // Bytes drawn mostly from the ranges where UTF-8 goes wrong.
  std::mt19937 rng(20261214);
  const unsigned char pool[] = {'a', '"', '\\', '\n', 0x01, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF,
                                0xC0, 0xC2, 0xDF, 0xE0, 0xE2, 0xED, 0xEF, 0xF0, 0xF4, 0xF5, 0xFF};
  std::uniform_int_distribution<std::size_t> pick(0, sizeof pool - 1), len(0, 12);
  for (int round = 0; round < 20000; ++round) {
    std::string s;
    for (std::size_t i = len(rng); i > 0; --i) s += static_cast<char>(pool[pick(rng)]);
    ASSERT_EQ(written(s), library_dump(s)) << testing::PrintToString(s);
  }
}

TEST(AppendSingleQuotedJsBody, ReadsBackAsTheSameTextAndHidesWhatEndsAScriptOrALine) {
  const std::string text = "{\"a\":\"</script>\\u2028\"} \u2028\u2029 ' < é \n \xC3";
  std::string body = "x";  // appends, never replaces
  append_single_quoted_js_body(body, text);
  body.erase(0, 1);
  EXPECT_EQ(body.find('<'), std::string::npos);
  EXPECT_EQ(body.find("\u2028"), std::string::npos);
  EXPECT_EQ(body.find("\u2029"), std::string::npos);
  EXPECT_EQ(body.find('\n'), std::string::npos);
  // Every ' is escaped, every " is left as it is.
  for (std::size_t i = body.find('\''); i != std::string::npos; i = body.find('\'', i + 1))
    EXPECT_EQ(body[i - 1], '\\') << body;
  EXPECT_EQ(std::count(body.begin(), body.end(), '"'), std::count(text.begin(), text.end(), '"'));
  // Read back as the detail of a delivery script, the literal gives the text, with the
  // invalid byte at the end replaced.
  EXPECT_EQ(platform::delivery_detail_text("detail:'" + body + "'}));return true;"),
            text.substr(0, text.size() - 1) + "\uFFFD");
}

}  // namespace
}  // namespace tessmerel::json
