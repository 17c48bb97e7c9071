// Request lines of the test control channel: the fields every operation shares, and lines
// from outside that must be refused with a short answer (broken, too deep, huge).
#include <gtest/gtest.h>

#include "platform/control_request.h"

namespace tessmerel::platform {
namespace {

// A line that names no window is taken as meant for "main". Fields other than these two stay
// readable through `fields`, so an operation can pick up its own arguments there.
TEST(ControlRequest, ReadsTheOperationTheWindowAndKeepsTheOtherFields) {
  auto plain = read_control_request(R"({"op":"url"})");
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_EQ(plain->op, "url");
  EXPECT_EQ(plain->window, "main");

  // The spaces around the object and "window" coming before "op" must make no difference to the
  // result.
  auto full = read_control_request(R"( {"window":"agents","op":"eval","script":"return 1"} )");
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(full->op, "eval");
  EXPECT_EQ(full->window, "agents");
  EXPECT_EQ(full->fields.value("script", std::string()), "return 1");
}

TEST(ControlRequest, RefusesBadLinesWithAShortError) {
  // The brackets balance and "op" is valid, so nesting beyond 64 levels is the only reason left to
  // refuse this line.
  const std::string deep = R"({"op":"eval","script":"x","args":)" + std::string(200000, '[') +
                           std::string(200000, ']') + "}";
  // The text is never closed, so the reader goes through all 10 MB before it can fail.
  const std::string huge = R"({"op":"eval","script":")" + std::string(10 * 1024 * 1024, 'a');
  struct Case {
    const char* name;
    std::string line;
    // Only the start of the answer is compared; the reader's details and column may follow it.
    const char* error;
  };
  const Case cases[] = {
      {"empty", "", "bad request: syntax error"},
      {"not JSON", "op=url", "bad request: syntax error"},
      {"trailing text", R"({"op":"url"} {"op":"url"})", "bad request: syntax error"},
      {"not an object", R"(["url"])", "bad request: not a JSON object"},
      {"no op", R"({"window":"main"})", "bad request: no text \"op\""},
      {"op not a text", R"({"op":["url"]})", "bad request: no text \"op\""},
      {"window not a text", R"({"op":"url","window":1})", "bad request: \"window\" is not a text"},
      {"nested 200,000 deep", deep, "bad request: recursion limit exceeded (more than 64 levels) at line 1 column"},
      {"10 MB without its closing quote", huge, "bad request: syntax error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = read_control_request(c.line);
    // A line accepted by mistake ends the whole test here, before error() is read; later cases do
    // not run.
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with(c.error)) << r.error().substr(0, 400);
    // With the 10 MB line, this fails if the answer quotes the input back whole.
    EXPECT_LT(r.error().size(), 400u);
  }
}

}  // namespace
}  // namespace tessmerel::platform
