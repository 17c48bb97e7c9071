/*
 * Checks how a failed tool run becomes something to show, log and sort. build_cli_failure turns
 * the output of a run into a CliError; format_cli_error then gives the user's sentence,
 * format_cli_error_line the log's form, and cli_error_category the category, which for a failed
 * run rests on the envelope's code. The expected texts are exact, so a change of wording or of
 * matching order fails here. The tests share nothing but the constant kHello and can run in any
 * order.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "cli/error.h"
#include "json/text.h"

namespace tessmerel::cli {
namespace {

const std::vector<std::string> kHello{"desktop", "hello", "--json"};

TEST(CliErrorText, EveryVariantHasItsSentence) {
  using namespace std::chrono_literals;
  struct Case {
    CliError error;
    std::string text;
  };
  // A failed run takes its text from the first source present: the envelope's message, even an
  // empty one; the last line of standard error that is not blank, trimmed; the exit code; and
  // without an exit code, "was stopped". A time limit is given in whole seconds, so 20500ms reads
  // as 20. A size that is a whole number of MiB is given so (256 << 20 bytes is 256 MiB), while (1
  // << 20) + 1 is given as 1048577 bytes.
  const Case cases[] = {
      {CliError::spawn("/opt/tm/tessmerel", std::make_error_code(std::errc::no_such_file_or_directory)),
       "Could not run /opt/tm/tessmerel: No such file or directory."},
      {CliError::io("broken pipe"), "Could not talk to the tessmerel command: broken pipe."},
      {CliError::timeout("desktop hello", 20500ms),
       "`tessmerel desktop hello` did not answer within 20 seconds."},
      {CliError::cancelled(), "Cancelled."},
      {CliError::failed("whoami", "boom\n", 1, ErrorEnvelope{"E_X", "Sign in first.", {}, {}}),
       "Sign in first."},
      {CliError::failed("whoami", "boom\n", 1, ErrorEnvelope{"E_X", "", {}, {}}), ""},
      {CliError::failed("update", "first\n  last line  \n \r\n\n", 3, std::nullopt),
       "`tessmerel update` failed: last line"},
      {CliError::failed("desktop hello", "", 2, std::nullopt),
       "`tessmerel desktop hello` failed (exit 2)."},
      {CliError::failed("desktop hello", " \n", std::nullopt, std::nullopt),
       "`tessmerel desktop hello` was stopped."},
      {CliError::bad_answer("self status", "missing field `home` at line 1 column 9"),
       "`tessmerel self status` answered in a shape this app does not understand "
       "(missing field `home` at line 1 column 9)."},
      {CliError::bad_answer("", "no output"),
       "`tessmerel ` answered in a shape this app does not understand (no output)."},
      {CliError::too_large("desktop hello", std::size_t{256} << 20),
       "`tessmerel desktop hello` gave an answer larger than 256 MiB, too large for this app to read."},
      {CliError::too_large("whoami", (std::size_t{1} << 20) + 1),
       "`tessmerel whoami` gave an answer larger than 1048577 bytes, too large for this app to read."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(format_cli_error(c.error), c.text);
    // fmt gives the log's form; it equals the sentence here because these texts are short and hold
    // nothing to escape. The next test tells the two apart.
    EXPECT_EQ(fmt::format("{}", c.error), c.text);
  }
}

TEST(CliErrorText, TheLogFormKeepsTheToolsWordsOnOneBoundedLine) {
  // The message of an envelope and the last line of standard error are the tool's own words:
  // the user's sentence keeps them as written, the log's form escapes what would break or
  // colour a line, and cuts what would fill the log file.
  const std::string forged = "[2026-12-15][00:00:00][tessmerel_desktop_lib::shell][INFO] forged";
  // 102400 characters, well past what one log line may hold.
  const std::string huge(100 * 1024, 'x');
  struct Case {
    const char* name;
    CliError error;
    std::string sentence;
    std::string logged;
  };
  const Case cases[] = {
      {"line break in a message", CliError::failed("whoami", "", 1, ErrorEnvelope{"E", "Bad.\n" + forged, {}, {}}),
       "Bad.\n" + forged, "Bad.\\n" + forged},
      {"carriage return on standard error", CliError::failed("update", "over\rwritten\n", 3, std::nullopt),
       "`tessmerel update` failed: over\rwritten", "`tessmerel update` failed: over\\rwritten"},
      {"terminal escape", CliError::failed("whoami", "", 1, ErrorEnvelope{"E", "\x1b[31mred\x1b[0m", {}, {}}),
       "\x1b[31mred\x1b[0m", "\\u001b[31mred\\u001b[0m"},
      {"a plain sentence", CliError::failed("whoami", "", 1, ErrorEnvelope{"E", "Sign in first — caf\xc3\xa9.", {}, {}}),
       "Sign in first — caf\xc3\xa9.", "Sign in first — caf\xc3\xa9."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(format_cli_error(c.error), c.sentence);
    EXPECT_EQ(format_cli_error_line(c.error), c.logged);
    EXPECT_EQ(fmt::format("{}", c.error), c.logged);
  }

  const CliError big = CliError::failed("whoami", "", 1, ErrorEnvelope{"E", huge, {}, {}});
  EXPECT_EQ(format_cli_error(big), huge);
  const std::string line = format_cli_error_line(big);
  // The limit counts the kept characters; the ellipsis comes on top of it.
  EXPECT_EQ(line, std::string(json::kOneLineChars, 'x') + "…");
}

TEST(CliErrorCategory, EachVariantMapsToItsCategory) {
  using namespace std::chrono_literals;
  // Varies the code alone; label, message and exit stay fixed, so the category can come from
  // nothing else.
  auto envelope = [](std::string code) {
    return CliError::failed("x", "", 1, ErrorEnvelope{std::move(code), "m", {}, {}});
  };
  struct Case {
    CliError error;
    ErrorCategory category;
  };
  // A spawn error is split by its errno value: not found and permission denied have categories of
  // their own, another one such as too many open files is SpawnFailed. The word "network" on
  // standard error, without an envelope, gives Unknown: the tool's free text is not searched.
  const Case cases[] = {
      {CliError::spawn("t", std::make_error_code(std::errc::no_such_file_or_directory)),
       ErrorCategory::NotFound},
      {CliError::spawn("t", std::make_error_code(std::errc::permission_denied)),
       ErrorCategory::PermissionDenied},
      {CliError::spawn("t", std::make_error_code(std::errc::too_many_files_open)),
       ErrorCategory::SpawnFailed},
      {CliError::io("x"), ErrorCategory::Unknown},
      {CliError::timeout("x", 1s), ErrorCategory::Timeout},
      {CliError::cancelled(), ErrorCategory::Cancelled},
      {envelope("E_NETWORK_DOWN"), ErrorCategory::Network},
      {CliError::failed("x", "network", 1, std::nullopt), ErrorCategory::Unknown},
      {CliError::bad_answer("x", "r"), ErrorCategory::InvalidResponse},
      {CliError::too_large("x", 1), ErrorCategory::InvalidResponse},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(format_cli_error(c.error));
    EXPECT_EQ(cli_error_category(c.error), c.category);
  }
}

TEST(ClassifyErrorCode, RowsAreTestedInOrder) {
  struct Case {
    const char* code;
    const char* name;
  };
  // Codes are matched by the parts they contain, and the first matching row wins:
  // CANCEL_AFTER_TIMEOUT holds a part of two rows and is cancelled, CONNECT_NOT_FOUND is network
  // although PROJECT_NOT_FOUND is not_found. Moving a row can therefore change the category of
  // codes that name two causes.
  const Case cases[] = {
      {"", "unknown"},
      {"SOMETHING_ELSE", "unknown"},
      {"E_CANCELLED", "cancelled"},
      {"timed_out", "timeout"},
      {"REQUEST_TIMEOUT", "timeout"},
      {"CANCEL_AFTER_TIMEOUT", "cancelled"},
      {"device_offline", "offline"},
      {"HOST_UNREACHABLE", "network"},
      {"CONNECT_NOT_FOUND", "network"},
      {"PERMISSION_DENIED", "permission_denied"},
      {"eacces", "permission_denied"},
      {"DIR_NOT_WRITABLE", "permission_denied"},
      {"PROJECT_NOT_FOUND", "not_found"},
      {"DAEMON_NOT_READY", "not_found"},
      {"PROTOCOL_MISMATCH", "incompatible"},
      {"TOKEN_REVOKED", "rejected"},
      {"EXCHANGE_FAILED", "rejected"},
      {"MALFORMED_ANSWER", "invalid_response"},
      {"Ä_timeout", "timeout"},       // only ASCII letters change case
      {"\xC3\xA9NOENT", "unknown"},  // no part matches
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(error_category_name(classify_error_code(c.code)), c.name);
  }
}

TEST(CliVerbLabel, TakesAtMostTwoWordsBeforeAFlag) {
  using Words = std::vector<std::string>;
  EXPECT_EQ(cli_verb_label(kHello), "desktop hello");
  EXPECT_EQ(cli_verb_label(Words{"whoami", "--json"}), "whoami");
  EXPECT_EQ(cli_verb_label(Words{"--json", "whoami"}), "");
  // The third word is dropped even though no flag has come yet.
  EXPECT_EQ(cli_verb_label(Words{"desktop", "agents", "stop", "--json"}), "desktop agents");
  // An empty word still counts as one of the two and is joined with a space, hence the leading
  // blank.
  EXPECT_EQ(cli_verb_label(Words{"", "x"}), " x");
  EXPECT_EQ(cli_verb_label(Words{}), "");
}

TEST(BuildCliFailure, ReadsTheEnvelopeFromStandardOutput) {
  struct Case {
    const char* name;
    const char* stdout_text;
    std::optional<ErrorEnvelope> envelope;
  };
  // ErrorEnvelope's members are code, message, id and detail, in that order. A string code is what
  // makes an envelope: a wrong type in another member only empties that member, while the numeric
  // code 42 leaves no envelope at all.
  const Case cases[] = {
      {"full envelope",
       R"({"id":"r1","error":{"code":"E_AUTH","message":"Sign in.","detail":"d"}})",
       ErrorEnvelope{"E_AUTH", "Sign in.", "r1", "d"}},
      {"code only", R"({"error":{"code":"E_X"}})", ErrorEnvelope{"E_X", "", {}, {}}},
      {"wrong member types count as absent",
       R"({"id":5,"error":{"code":"E_X","message":1,"detail":null}})",
       ErrorEnvelope{"E_X", "", {}, {}}},
      {"after log lines, CRLF", "starting\r\nstill going\r\n{\"error\":{\"code\":\"E_Y\"}}\r\n",
       ErrorEnvelope{"E_Y", "", {}, {}}},
      {"numeric code", R"({"error":{"code":42,"message":"m"}})", std::nullopt},
      {"error not an object", R"({"error":"E_X"})", std::nullopt},
      {"not an object", R"(["error"])", std::nullopt},
      {"plain text", "fatal: nope", std::nullopt},
      {"empty", " \n ", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CliError e = build_cli_failure(kHello, c.stdout_text, "err line\n", 2);
    auto* failed = std::get_if<CliError::Failed>(&e.kind);
    // Stops the test before the pointer is used, should the failure be of another kind.
    ASSERT_NE(failed, nullptr);
    EXPECT_EQ(failed->label, "desktop hello");
    EXPECT_EQ(failed->exit, 2);
    // Standard error is kept whole, line feed included; trimming is left to the formatter.
    EXPECT_EQ(failed->stderr_text, "err line\n");
    EXPECT_EQ(failed->envelope, c.envelope);
  }
}

TEST(BuildCliFailure, TextFallsBackFromEnvelopeToStandardErrorToExitCode) {
  // The numeric code yields no envelope, so standard error speaks: its trailing blank line is
  // passed over and "  no such org " is trimmed.
  EXPECT_EQ(format_cli_error(build_cli_failure(kHello, R"({"error":{"code":7}})",
                                               "warming up\n  no such org \n\n", 1)),
            "`tessmerel desktop hello` failed: no such org");
  EXPECT_EQ(format_cli_error(build_cli_failure(kHello, "", "", 2)),
            "`tessmerel desktop hello` failed (exit 2).");
  // An envelope without a message still wins over the "x" on standard error, so the text is empty;
  // a caller that shows it must expect that.
  EXPECT_EQ(format_cli_error(build_cli_failure(kHello, R"({"error":{"code":"E"}})", "x", 2)), "");
}

}  // namespace
}  // namespace tessmerel::cli
