/*
 * Checks how a tool's printed output becomes a typed answer or an error. parse_cli_answer tries
 * the whole text as JSON and then its last non-blank line, and when both fail it reports the whole
 * text's reason. parse_daemon_start_answer adds the exit code and error output: a non-zero exit is
 * a failure, and unreadable output after exit 0 is a bad answer.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/records/answer.h"
#include "cli/records/service.h"
#include "cli/records/usage.h"

namespace tessmerel::cli {
namespace {

constexpr const char* kTrack = R"({"accepted":3,"rejected":0})";

TEST(ParseCliAnswer, FindsTheAnswerByTheWholeTextThenTheLastLine) {
  struct Case {
    const char* name;
    std::string out;
    bool reads;
  };
  // The answer may span lines when it is the whole text; after progress lines it must fill the
  // last line that isn't blank. Two answers on one line fail both ways, since the last line is
  // then the whole text.
  const Case cases[] = {
      {"whole text", kTrack, true},
      {"spread over lines", "{\n  \"accepted\": 3,\n  \"rejected\": 0\n}\n", true},
      {"after progress lines", std::string("fetching…\nstill fetching\n") + kTrack + "\n\n  \n", true},
      {"CRLF line ends", std::string("fetching\r\n") + kTrack + "\r\n", true},
      {"surrounding white space", std::string(" \t\n") + kTrack + " \n", true},
      {"followed by a text line", std::string(kTrack) + "\ndone", false},
      {"two answers on one line", std::string(kTrack) + kTrack, false},
      {"answer not last, then a log line", std::string(kTrack) + "\nbye\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parse_cli_answer<TrackResult>(c.out);
    EXPECT_EQ(bool(r), c.reads) << (r ? "" : r.error());
    // The third value is not in kTrack; a missing key gives false.
    if (r) { EXPECT_EQ(*r, (TrackResult{3, 0, false})); }
  }
}

TEST(ParseCliAnswer, ReasonsComeFromTheWholeText) {
  // White space alone counts as no output, not as a JSON error.
  EXPECT_EQ(parse_cli_answer<TrackResult>(" \r\n \n").error(), "no output");
  EXPECT_EQ(parse_cli_answer<TrackResult>("").error(), "no output");
  // The whole text fails on its trailing line; the last line fails too, as plain text; the
  // reason is the whole text's, which names line 1, not the last line's.
  auto r = parse_cli_answer<TrackResult>(std::string(kTrack) + "\ndone");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("line 2"), std::string::npos) << r.error();
  // A log line before an answer that lacks a key: the whole-text error (a parse error on
  // line 1), not the missing field of the last line.
  auto missing = parse_cli_answer<TrackResult>("log\n{\"accepted\":1}");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().find("missing field"), std::string::npos) << missing.error();
  EXPECT_NE(missing.error().find("line 1"), std::string::npos) << missing.error();
}

TEST(AnswerFromRun, NonZeroExitIsAFailureAndUnreadableIsABadAnswer) {
  // Errors name the command by its leading words; the flags are left out, as "daemon start" below
  // shows.
  const std::vector<std::string> words{"daemon", "start", "--json", "--prefer-newest"};
  const char* started =
      R"({"url":"http://127.0.0.1:4000","port":4000,"pid":77,"version":"1.2.0","outcome":"started"})";

  auto ok = parse_daemon_start_answer(words, std::string("starting\n") + started, "", 0);
  ASSERT_TRUE(ok) << format_cli_error(ok.error());
  EXPECT_EQ(ok->port, 4000);
  EXPECT_EQ(ok->outcome, StartOutcome::Started);

  // The output holds a readable answer, yet exit code 3 decides. The message takes the error
  // output without its line end.
  auto failed = parse_daemon_start_answer(words, started, "port busy\n", 3);
  ASSERT_FALSE(failed);
  EXPECT_EQ(format_cli_error(failed.error()), "`tessmerel daemon start` failed: port busy");

  auto bad = parse_daemon_start_answer(words, "", "", 0);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), CliError::bad_answer("daemon start", "no output"));

  auto no_pid = parse_daemon_start_answer(
      words, R"({"url":"u","port":1,"version":"v","outcome":"attached"})", "", 0);
  ASSERT_FALSE(no_pid);
  // get_if gives null for another kind of error, so the check below must come before b is used.
  auto* b = std::get_if<CliError::BadAnswer>(&no_pid.error().kind);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->reason.rfind("missing field `pid`", 0), 0u) << b->reason;
}

}  // namespace
}  // namespace tessmerel::cli
