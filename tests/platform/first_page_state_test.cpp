// The page state sent with our document: inserted before </head> as a JSON script element whose
// text no state can close, and which reads back as the same JSON.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/first_page_state.h"

namespace tessmerel::platform {
namespace {

constexpr std::string_view kHead = "<!doctype html><html><head><title>t</title>";
constexpr std::string_view kTail = "</head><body><div id=\"root\"></div></body></html>";
constexpr std::string_view kOpen = R"(<script type="application/json" id="tessmerel-page-state">)";

// The element's text as an HTML parser reads it: up to the first "</script", in any case.
std::string element_text(const std::string& html) {
  const auto start = html.find(kOpen);
  if (start == std::string::npos) return "(no element)";
  std::string lower = html;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  const auto from = start + kOpen.size();
  return html.substr(from, lower.find("</script", from) - from);
}

TEST(FirstPageState, NoTextOfTheStateClosesTheElementAndItReadsBackTheSame) {
  const std::string texts[] = {
      "</script><script>alert(1)</script>",
      "</SCRIPT >",
      "<!-- <script> -->",
      "<![CDATA[ ]]>",
      "a & b &amp; \"quoted\" 'single' \\ back",
      "line\nbreak\ttab \u2028\u2029 \u00e9 \U0001F600",
      "",
  };
  for (const auto& text : texts) {
    const nlohmann::json state = {{"theme", nullptr}, {"view", {{"page", "open-folder"}, {"folderName", text}}}};
    const std::string html = std::string(kHead) + std::string(kTail);
    auto out = embed_first_page_state(html, state.dump());
    ASSERT_TRUE(out) << text;
    const std::string inside = element_text(*out);
    EXPECT_EQ(inside.find('<'), std::string::npos) << text;
    EXPECT_EQ(inside.find('&'), std::string::npos) << text;
    EXPECT_EQ(nlohmann::json::parse(inside), state) << text;
    // The document around it is the one served, the element ending its head.
    EXPECT_EQ(*out, std::string(kHead) + std::string(kOpen) + inside + "</script>" + std::string(kTail)) << text;
  }
}

TEST(FirstPageState, ADocumentWithoutAHeadEndIsLeftAsItIs) {
  EXPECT_FALSE(embed_first_page_state("<p>no head</p>", "{}"));
  EXPECT_FALSE(embed_first_page_state("", "{}"));
}

}  // namespace
}  // namespace tessmerel::platform
