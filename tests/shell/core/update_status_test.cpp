// The update status as the log writes it: each variant's form, and texts from outside (a
// server's words, a file path) that are not valid UTF-8.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shell/core/shell_types.h"

namespace tessmerel {
namespace {

using S = AppUpdateStatus;

TEST(UpdateStatusText, EachVariantInItsDebugForm) {
  struct Case {
    AppUpdateStatus status;
    std::string text;
  };
  const std::vector<Case> cases = {
      {S{S::NotConfigured{}}, "NotConfigured"},
      {S{S::UpToDate{}}, "UpToDate"},
      {S{S::Available{"1.3.0"}}, R"(Available("1.3.0"))"},
      {S{S::Downloading{"1.3.0", 40}}, R"(Downloading { version: "1.3.0", percent: 40 })"},
      {S{S::Ready{"1.3.0"}}, R"(Ready("1.3.0"))"},
      {S{S::Failed{"said \"no\"\n"}}, R"(Failed("said \"no\"\n"))"},
      {S{S::DownloadFailed{"1.3.0", "`gone`"}}, R"(DownloadFailed { version: "1.3.0", message: "`gone`" })"},
      // A message that holds bytes that are no UTF-8 (a path in another encoding) is still
      // written, each such byte as U+FFFD, instead of the line being lost.
      {S{S::Failed{"/home/jos\xe9/.cache: No space left on device"}},
       "Failed(\"/home/jos\xef\xbf\xbd/.cache: No space left on device\")"},
      {S{S::DownloadFailed{"1.3.0", "bad \xff\xfe end"}},
       "DownloadFailed { version: \"1.3.0\", message: \"bad \xef\xbf\xbd\xef\xbf\xbd end\" }"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::string text;
    EXPECT_NO_THROW(text = debug_text(c.status));
    EXPECT_EQ(text, c.text);
  }
}

}  // namespace
}  // namespace tessmerel
