#include "shell/core/trace.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "config/assets.h"
#include "config/context.h"
#include "platform/headless/headless_app.h"

namespace tessmerel {
namespace {

namespace fs = std::filesystem;

TEST(TraceOrigin, KeepsOnlyWhereAnAddressLeads) {
  const struct {
    const char* url;
    const char* want;
  } cases[] = {
      {"http://127.0.0.1:4711/?workbench=local", "http://127.0.0.1:4711"},
      {"https://app.tessmerel.test/auth/hand-off?token=secret#x", "https://app.tessmerel.test"},
      {"https://user:pass@example.test:8443/a", "https://example.test:8443"},
      {"tessmerel-app://shell/index.html", "tessmerel-app://shell"},
      {"http://[::1]:9000", "http://[::1]:9000"},
      {"about:blank", "about:blank"},
      {"about:blank?x=1", "about:blank"},
      {"data:text/html,<script>secret</script>", "data:"},
      {"", "-"},
      {"no scheme here", "-"},
  };
  for (const auto& c : cases) EXPECT_EQ(trace::origin_only(c.url), c.want) << c.url;
}

TEST(TracePageLoad, PassesEveryEventOnToTheInnerHook) {
  static auto context =
      std::make_shared<const config::AppContext>(config::generated_context(config::embedded_asset_table()));
  platform::headless::HeadlessApp app(context);
  std::vector<std::string> seen;
  platform::WindowOptions w;
  w.label = "main";
  w.url = "about:blank";
  w.on_page_load = trace::tracing_page_load(
      [&](platform::App&, std::string_view label, platform::PageLoadEvent e, const std::string& url) {
        seen.push_back(std::string(label) + " " + std::to_string(static_cast<int>(e)) + " " + url);
      });
  ASSERT_TRUE(app.create_window(std::move(w)));
  seen.clear();  // the first address
  app.load("main", "http://127.0.0.1:1/x?y=1");
  EXPECT_EQ(seen, (std::vector<std::string>{"main 0 http://127.0.0.1:1/x?y=1", "main 1 http://127.0.0.1:1/x?y=1",
                                            "main 2 http://127.0.0.1:1/x?y=1"}));
  // Without an inner hook the tracing one stands alone.
  platform::PageLoadHook alone = trace::tracing_page_load(nullptr);
  alone(app, "main", platform::PageLoadEvent::Finished, "about:blank");
}

TEST(TraceNavigation, AnswersWhatTheInnerHookAnswers) {
  static auto context =
      std::make_shared<const config::AppContext>(config::generated_context(config::embedded_asset_table()));
  platform::headless::HeadlessApp app(context);
  std::vector<std::string> asked;
  platform::NavigationHook hook = trace::tracing_navigation(
      [&](platform::App&, std::string_view label, const platform::NavigationRequest& r) {
        asked.push_back(std::string(label) + " " + r.url + (r.main_frame ? " main" : " frame"));
        return r.url.starts_with("http://127.0.0.1:1/");
      });
  platform::NavigationRequest allowed;
  allowed.url = "http://127.0.0.1:1/o/acme";
  allowed.main_frame = true;
  platform::NavigationRequest refused;
  refused.url = "https://elsewhere.test/";
  EXPECT_TRUE(hook(app, "main", allowed));
  EXPECT_FALSE(hook(app, "main", refused));
  EXPECT_EQ(asked, (std::vector<std::string>{"main http://127.0.0.1:1/o/acme main", "main https://elsewhere.test/ frame"}));
  // Without an inner hook every navigation goes on, as it does without any hook.
  EXPECT_TRUE(trace::tracing_navigation(nullptr)(app, "main", refused));
}

// The trace switch is read once per process, so the file is checked from a fresh process.
TEST(TraceMarkDeathTest, AppendsOneLinePerMarkWithTheMonotonicTime) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child process runs this test again from its start: it finds the variable set.
  const char* inherited = std::getenv("TESSMEREL_DESKTOP_TRACE");
  const fs::path file = inherited ? fs::path(inherited)
                                  : fs::temp_directory_path() / ("trace-test-" + std::to_string(::getpid()) + ".log");
  if (!inherited) {
    fs::remove(file);
    ::setenv("TESSMEREL_DESKTOP_TRACE", file.c_str(), 1);
  }
  EXPECT_EXIT(
      {
        trace::mark("start");
        trace::mark("navigate main", "http://127.0.0.1:1\nforged 1 line");
        std::_Exit(trace::enabled() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  ::unsetenv("TESSMEREL_DESKTOP_TRACE");
  std::ifstream in(file);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  fs::remove(file);
  ASSERT_EQ(lines.size(), 2u);
  long long first = 0, second = 0;
  std::string rest;
  std::istringstream(lines[0]) >> first;
  std::istringstream(lines[1]) >> second;
  EXPECT_GT(first, 0);
  EXPECT_GE(second, first);
  EXPECT_EQ(lines[0].substr(lines[0].find(' ')), " start");
  EXPECT_EQ(lines[1].substr(lines[1].find(' ')), " navigate main http://127.0.0.1:1 forged 1 line");
}

}  // namespace
}  // namespace tessmerel
