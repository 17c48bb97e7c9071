#pragma once
// How an answer of the tessmerel command is cut out of its standard output and read.
//
//   auto hello = cli::parse_cli_answer<cli::DesktopHello>(out.stdout);   // reason on failure
//   auto agents = cli::answer_from_run<cli::DesktopAgents>(words, out.stdout, out.stderr,
//                                                          out.code);   // CliError on failure
//
// The rule: trim the output; empty gives the reason "no output"; read the whole text as the
// record; when that fails, read the last line that is not empty after trimming ("\r\n" and
// "\n" line ends); when that fails too, the reason is the error of the whole-text reading.
// So progress lines before the answer line, and an answer spread over several lines, read.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "cli/error.h"
#include "json/reader.h"
#include "json/result.h"
#include "json/text.h"

namespace tessmerel::cli {

template <class T>
Result<T, std::string> parse_cli_answer(std::string_view stdout_text) {
  std::string_view trimmed = json::trim_space(stdout_text);
  if (trimmed.empty()) return Err{std::string("no output")};
  auto whole = json::read_json_record<T>(trimmed);
  if (whole) return whole;
  if (auto line = last_nonempty_line(trimmed)) {
    auto one = json::read_json_record<T>(*line);
    if (one) return one;
  }
  return whole;
}

// The same rule under the name the callers use for "read this answer".
template <class T>
Result<T, std::string> read_answer(std::string_view stdout_text) {
  return parse_cli_answer<T>(stdout_text);
}

// One line of an event stream (already trimmed): the whole line must be one record.
template <class T>
Result<T, std::string> read_json_record(std::string_view one_line) {
  return json::read_json_record<T>(one_line);
}

// A finished run turned into its answer: a non-zero exit code gives the Failed error of
// build_cli_failure (nothing is read); an unreadable answer gives BadAnswer with the verb
// label of the words and the reading reason.
template <class T>
Result<T, CliError> answer_from_run(std::span<const std::string> words,
                                    std::string_view stdout_text, std::string_view stderr_text,
                                    std::int32_t exit_code) {
  if (exit_code != 0) return Err{build_cli_failure(words, stdout_text, stderr_text, exit_code)};
  auto answer = parse_cli_answer<T>(stdout_text);
  if (!answer) return Err{CliError::bad_answer(cli_verb_label(words), std::move(answer).error())};
  return std::move(answer).value();
}

}  // namespace tessmerel::cli
