/*
 * Checks the release manifest and the rule that matches a tool's protocol versions against a
 * range. The manifest text built into the program must equal the source file byte for byte, and
 * load_release_manifest hands out a reference to one shared object. read_release is tried directly
 * on small JSON texts, protocol_compatible on a table of cases.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "cli/protocol.h"

namespace tessmerel::cli {
namespace {

TEST(ReleaseText, BuiltInTextIsTheReleaseFileAndReads) {
  std::ifstream file(TESSMEREL_SOURCE_DIR "/src/cli/release.json", std::ios::binary);
  ASSERT_TRUE(file);
  std::stringstream bytes;
  bytes << file.rdbuf();
  EXPECT_EQ(bytes.str(), embedded_release_text());
  EXPECT_EQ(embedded_release_text().size(), 64u);

  const Release& release = load_release_manifest();
  EXPECT_EQ(release.protocol, (ProtocolRange{1, 1}));
  EXPECT_FALSE(release.seed_cli);
  EXPECT_EQ(fmt::format("{}", release.protocol), "ProtocolRange { min: 1, max: 1 }");
}

TEST(ReleaseText, LoadedOnceForConcurrentReaders) {
  std::vector<const Release*> seen(8);
  std::vector<std::thread> threads;
  // Each thread writes its own element of a vector sized beforehand, so the slots need no lock;
  // the joins come before they are read.
  for (auto& slot : seen) threads.emplace_back([&slot] { slot = &load_release_manifest(); });
  for (auto& t : threads) t.join();
  for (const Release* r : seen) EXPECT_EQ(r, &load_release_manifest());
}

TEST(ReleaseText, ReaderRefusesBadRanges) {
  // In order: max missing, min negative, min written as a float, seedCli not a string, protocol
  // given twice though both copies agree.
  for (const char* bad : {R"({"protocol":{"min":1}})", R"({"protocol":{"min":-1,"max":1}})",
                          R"({"protocol":{"min":1.0,"max":1}})", R"({"seedCli":1,"protocol":{"min":1,"max":1}})",
                          R"({"protocol":{"min":1,"max":1},"protocol":{"min":1,"max":1}})"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(read_release(bad));
  }
  auto seeded = read_release(R"({"seedCli":"1.0.0","protocol":{"min":1,"max":3,"x":0}})");
  ASSERT_TRUE(seeded) << seeded.error();
  EXPECT_EQ(seeded->seed_cli, "1.0.0");
}

TEST(ProtocolCompatible, OneRuleForEveryTool) {
  struct Case {
    std::uint32_t current;
    std::vector<std::uint32_t> supports;
    ProtocolRange range;
    ProtocolVerdict verdict;
  };
  const ProtocolRange one{1, 1};
  // A supported value inside the range wins whatever current is: 5 with supports {3} fits 1 to 3.
  // Otherwise current decides: 0 is below min 1 and gives ToolTooOld, 1 or 2 gives ToolNewer.
  const Case cases[] = {
      {1, {1}, one, ProtocolVerdict::Compatible},
      {2, {2, 1}, one, ProtocolVerdict::Compatible},
      {0, {}, one, ProtocolVerdict::ToolTooOld},
      {1, {}, one, ProtocolVerdict::ToolNewer},
      {2, {2}, one, ProtocolVerdict::ToolNewer},
      {0, {0}, one, ProtocolVerdict::ToolTooOld},
      {1, {2}, one, ProtocolVerdict::ToolNewer},  // current inside, no supported value inside
      {5, {3}, ProtocolRange{1, 3}, ProtocolVerdict::Compatible},
  };
  for (const Case& c : cases) {
    ProtocolSupport support{c.current, c.supports};
    EXPECT_EQ(protocol_verdict_name(protocol_compatible(support, c.range)),
              protocol_verdict_name(c.verdict))
        << "current " << c.current;
  }
  EXPECT_EQ(protocol_compatible(ProtocolSupport{1, {1}}), ProtocolVerdict::Compatible);
}

}  // namespace
}  // namespace tessmerel::cli
