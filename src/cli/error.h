#pragma once
// Why a run of the tessmerel command gave no answer, the sentence shown to the user for it,
// and the coarse category reported in usage events and to the pages.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

#include <fmt/format.h>

namespace tessmerel::cli {

// The tool's error answer on standard output:
// {"id": "...", "error": {"code": "...", "message": "...", "detail": "..."}}.
struct ErrorEnvelope {
  std::string code;                   // required: no envelope without a string "code"
  std::string message;                // empty when absent or not a string
  std::optional<std::string> id;      // top-level "id"
  std::optional<std::string> detail;  // "error" → "detail"
  bool operator==(const ErrorEnvelope&) const = default;
};

// Closed set; the name (error_category_name) is what usage events and pages carry.
enum class ErrorCategory : std::uint8_t {
  Timeout = 0,           // "timeout"
  Network = 1,           // "network"
  Offline = 2,           // "offline"
  PermissionDenied = 3,  // "permission_denied"
  NotFound = 4,          // "not_found"
  Incompatible = 5,      // "incompatible"
  SpawnFailed = 6,       // "spawn_failed"
  InvalidResponse = 7,   // "invalid_response"
  Rejected = 8,          // "rejected"
  Cancelled = 9,         // "cancelled"
  Unknown = 10,          // "unknown"
};
std::string_view error_category_name(ErrorCategory category);

// One failed run. Build it with the static makers; inspect with std::get_if on `kind`
// or with the is_* helpers.
struct CliError {
  struct Spawn {  // the program could not be started
    std::string program;
    std::error_code error;
    bool operator==(const Spawn&) const = default;
  };
  struct Io {  // reading from or writing to the child failed
    std::string error;
    bool operator==(const Io&) const = default;
  };
  struct Timeout {  // the run's time limit passed; the child was killed
    std::string label;
    std::chrono::nanoseconds timeout{};
    bool operator==(const Timeout&) const = default;
  };
  struct Cancelled {  // the caller stopped an event stream
    bool operator==(const Cancelled&) const = default;
  };
  struct Failed {  // the tool exited with a non-zero code
    std::string label;
    std::string stderr_text;  // the kept tail of standard error, unchanged
    std::optional<std::int32_t> exit;
    std::optional<ErrorEnvelope> envelope;
    bool operator==(const Failed&) const = default;
  };
  struct BadAnswer {  // exit 0, but the answer could not be read
    std::string label;
    std::string reason;
    bool operator==(const BadAnswer&) const = default;
  };
  struct TooLarge {  // the answer passed the most this app reads; the child was killed
    std::string label;
    std::size_t limit = 0;  // bytes
    bool operator==(const TooLarge&) const = default;
  };
  using Kind = std::variant<Spawn, Io, Timeout, Cancelled, Failed, BadAnswer, TooLarge>;
  Kind kind;

  static CliError spawn(std::string program, std::error_code error) {
    return {Spawn{std::move(program), error}};
  }
  static CliError io(std::string error) { return {Io{std::move(error)}}; }
  static CliError io(std::error_code error) { return {Io{error.message()}}; }
  static CliError timeout(std::string label, std::chrono::nanoseconds limit) {
    return {Timeout{std::move(label), limit}};
  }
  static CliError cancelled() { return {Cancelled{}}; }
  static CliError failed(std::string label, std::string stderr_text, std::optional<std::int32_t> exit,
                         std::optional<ErrorEnvelope> envelope) {
    return {Failed{std::move(label), std::move(stderr_text), exit, std::move(envelope)}};
  }
  static CliError bad_answer(std::string label, std::string reason) {
    return {BadAnswer{std::move(label), std::move(reason)}};
  }
  static CliError too_large(std::string label, std::size_t limit) { return {TooLarge{std::move(label), limit}}; }

  bool is_cancelled() const { return std::holds_alternative<Cancelled>(kind); }
  bool is_timeout() const { return std::holds_alternative<Timeout>(kind); }
  // The envelope's code when this is a Failed run with an envelope.
  std::optional<std::string> envelope_code() const;

  bool operator==(const CliError&) const = default;
};

// The sentence for the user.
std::string format_cli_error(const CliError& error);
// The same sentence as a log line shows it: the tool's own words (its error message, a line of
// its standard error) kept on one line of bounded length (json::one_line). Also the display
// form of a CliError in fmt.
std::string format_cli_error_line(const CliError& error);
ErrorCategory cli_error_category(const CliError& error);
// Upper-cases ASCII letters, then tests the known parts in a fixed order.
ErrorCategory classify_error_code(std::string_view code);

// The verb label of a command line: at most the first two words, stopping before the first
// word that begins with "-", joined with one space ("desktop hello", "whoami", "").
std::string cli_verb_label(std::span<const std::string> words);
// True when the word may be part of the label (it does not begin with "-").
bool take_verb_word(std::string_view word);

// The failure of a run whose exit code was not 0: label, exit code, standard error unchanged
// and the error envelope read from standard output when there is one.
CliError build_cli_failure(std::span<const std::string> words, std::string_view stdout_text,
                           std::string_view stderr_text, std::int32_t exit_code);
// The envelope in a standard-output text (whole text first, then its last non-empty line).
std::optional<ErrorEnvelope> parse_error_envelope(std::string_view stdout_text);

// Plain, case-sensitive substring test.
bool contains_text(std::string_view text, std::string_view part);
// The last line that is not empty after trimming, trimmed ("\n" or "\r\n" line ends).
std::optional<std::string_view> last_nonempty_line(std::string_view text);

}  // namespace tessmerel::cli

template <>
struct fmt::formatter<tessmerel::cli::CliError> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const tessmerel::cli::CliError& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(tessmerel::cli::format_cli_error_line(e), ctx);
  }
};
