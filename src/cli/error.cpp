/*
 * Turns a failed command run into a CliError, and a CliError into a sentence for the user and a
 * coarse category. build_cli_failure joins the verb label, exit code and standard error with the
 * envelope parsed from standard output; format_cli_error and cli_error_category then visit the
 * variant inside. For a Failed run the envelope comes first in both: its message is the sentence,
 * and its code goes through the substring table of classify_error_code. The functions share no
 * mutable state.
 */
#include "cli/error.h"

#include <array>

#include "json/text.h"
#include "json/value.h"

namespace tessmerel::cli {

std::string_view error_category_name(ErrorCategory category) {
  switch (category) {
    case ErrorCategory::Timeout: return "timeout";
    case ErrorCategory::Network: return "network";
    case ErrorCategory::Offline: return "offline";
    case ErrorCategory::PermissionDenied: return "permission_denied";
    case ErrorCategory::NotFound: return "not_found";
    case ErrorCategory::Incompatible: return "incompatible";
    case ErrorCategory::SpawnFailed: return "spawn_failed";
    case ErrorCategory::InvalidResponse: return "invalid_response";
    case ErrorCategory::Rejected: return "rejected";
    case ErrorCategory::Cancelled: return "cancelled";
    case ErrorCategory::Unknown: return "unknown";
  }
  // Reached only by a value outside the enumerators, such as one cast from an integer.
  return "unknown";
}

bool contains_text(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// The result is a view, not a copy, so the text behind it must outlive it. "a\n b \n\n" gives "b".
std::optional<std::string_view> last_nonempty_line(std::string_view text) {
  for (std::string_view line : json::lines_backwards(text)) {
    std::string_view trimmed = json::trim_space(line);
    if (!trimmed.empty()) return trimmed;
  }
  return std::nullopt;
}

// The emptiness test must come first, since front() on an empty view is undefined; an empty word
// therefore counts as a verb word.
bool take_verb_word(std::string_view word) { return word.empty() || word.front() != '-'; }

// A flag ends the label instead of being skipped: {"desktop", "hello", "now"} gives "desktop
// hello", while {"--json", "whoami"} gives "".
std::string cli_verb_label(std::span<const std::string> words) {
  std::string label;
  std::size_t taken = 0;
  for (const std::string& word : words) {
    if (taken == 2 || !take_verb_word(word)) break;
    if (taken > 0) label += ' ';
    label += word;
    ++taken;
  }
  return label;
}

// No value means either another kind of failure or a Failed run without an envelope; callers
// cannot tell the two apart here.
std::optional<std::string> CliError::envelope_code() const {
  if (auto* f = std::get_if<Failed>(&kind); f && f->envelope) return f->envelope->code;
  return std::nullopt;
}

namespace {

// "256 MiB", or the bytes of a size that is no whole number of MiB.
std::string size_text(std::size_t bytes) {
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  // The lower bound keeps 0 out, which would otherwise divide evenly and read "0 MiB". 268435456
  // gives "256 MiB"; 1572864 is one and a half MiB and gives "1572864 bytes".
  if (bytes >= kMiB && bytes % kMiB == 0) return fmt::format("{} MiB", bytes / kMiB);
  return fmt::format("{} bytes", bytes);
}

}  // namespace

// std::visit needs an overload for each alternative of Kind, so a new kind of failure does not
// compile until it has a sentence here.
std::string format_cli_error(const CliError& error) {
  struct Visitor {
    std::string operator()(const CliError::Spawn& e) const {
      return fmt::format("Could not run {}: {}.", e.program, e.error.message());
    }
    std::string operator()(const CliError::Io& e) const {
      return fmt::format("Could not talk to the tessmerel command: {}.", e.error);
    }
    std::string operator()(const CliError::Timeout& e) const {
      // The cast drops the fraction: a limit of 1500 ms reads as 1 second, and one below a second
      // as 0.
      auto seconds = std::chrono::duration_cast<std::chrono::seconds>(e.timeout).count();
      return fmt::format("`tessmerel {}` did not answer within {} seconds.", e.label, seconds);
    }
    std::string operator()(const CliError::Cancelled&) const { return "Cancelled."; }
    // Falls from the most specific source to the least: the tool's own message, the last line of
    // standard error with content, the exit code, and lastly the bare statement for a run that has
    // no exit code.
    std::string operator()(const CliError::Failed& e) const {
      if (e.envelope) return e.envelope->message;
      if (auto line = last_nonempty_line(e.stderr_text))
        return fmt::format("`tessmerel {}` failed: {}", e.label, *line);
      if (e.exit) return fmt::format("`tessmerel {}` failed (exit {}).", e.label, *e.exit);
      return fmt::format("`tessmerel {}` was stopped.", e.label);
    }
    std::string operator()(const CliError::BadAnswer& e) const {
      return fmt::format("`tessmerel {}` answered in a shape this app does not understand ({}).",
                         e.label, e.reason);
    }
    std::string operator()(const CliError::TooLarge& e) const {
      return fmt::format("`tessmerel {}` gave an answer larger than {}, too large for this app to read.", e.label,
                         size_text(e.limit));
    }
  };
  return std::visit(Visitor{}, error.kind);
}

std::string format_cli_error_line(const CliError& error) { return json::one_line(format_cli_error(error)); }

// The first matching row wins, so row order is part of the result. "CONNECT_TIMEOUT" also contains
// CONNECT but is a Timeout, and "PERMISSION_DENIED" meets PERMISSION before it could reach DENIED
// in the Rejected row.
ErrorCategory classify_error_code(std::string_view code) {
  // The array size is that of the longest row; shorter rows leave their remaining slots as empty
  // views.
  struct Row {
    std::array<std::string_view, 6> parts;
    ErrorCategory category;
  };
  static constexpr std::array<Row, 9> rows{{
      {{"CANCEL"}, ErrorCategory::Cancelled},
      {{"TIMEOUT", "TIMED_OUT"}, ErrorCategory::Timeout},
      {{"OFFLINE"}, ErrorCategory::Offline},
      {{"UNREACHABLE", "NETWORK", "CONNECT"}, ErrorCategory::Network},
      {{"PERMISSION", "NOT_WRITABLE", "EACCES", "EPERM"}, ErrorCategory::PermissionDenied},
      {{"NOT_FOUND", "MISSING", "NOT_READY", "ENOENT"}, ErrorCategory::NotFound},
      {{"INCOMPATIBLE", "UNSUPPORTED", "PROTOCOL"}, ErrorCategory::Incompatible},
      {{"DENIED", "REVOKED", "UNAUTHORIZED", "FORBIDDEN", "REJECTED", "EXCHANGE_FAILED"},
       ErrorCategory::Rejected},
      {{"INVALID", "MALFORMED"}, ErrorCategory::InvalidResponse},
  }};
  std::string upper(code);
  for (char& c : upper)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  // An empty part is found at position 0 of any text, so without the empty() test the unused slots
  // of the first row would make every code Cancelled.
  for (const Row& row : rows)
    for (std::string_view part : row.parts)
      if (!part.empty() && contains_text(upper, part)) return row.category;
  return ErrorCategory::Unknown;
}

ErrorCategory cli_error_category(const CliError& error) {
  struct Visitor {
    ErrorCategory operator()(const CliError::Spawn& e) const {
      // Comparing with std::errc tests a portable condition, so a system error code matches by
      // meaning and not by its category object.
      if (e.error == std::errc::no_such_file_or_directory) return ErrorCategory::NotFound;
      if (e.error == std::errc::permission_denied ||
          e.error == std::errc::operation_not_permitted)
        return ErrorCategory::PermissionDenied;
      return ErrorCategory::SpawnFailed;
    }
    ErrorCategory operator()(const CliError::Io&) const { return ErrorCategory::Unknown; }
    ErrorCategory operator()(const CliError::Timeout&) const { return ErrorCategory::Timeout; }
    ErrorCategory operator()(const CliError::Cancelled&) const { return ErrorCategory::Cancelled; }
    ErrorCategory operator()(const CliError::Failed& e) const {
      // Without an envelope the category stays Unknown; standard error is not searched for hints.
      return e.envelope ? classify_error_code(e.envelope->code) : ErrorCategory::Unknown;
    }
    ErrorCategory operator()(const CliError::BadAnswer&) const {
      return ErrorCategory::InvalidResponse;
    }
    ErrorCategory operator()(const CliError::TooLarge&) const { return ErrorCategory::InvalidResponse; }
  };
  return std::visit(Visitor{}, error.kind);
}

namespace {

std::optional<json::Document> parse_generic(std::string_view text) {
  auto doc = json::parse_value(text, json::Offsets::Skip);
  if (!doc) return std::nullopt;
  return std::move(doc).value();
}

// The last member of that name (a repeated member keeps its last value, as generic JSON does).
std::optional<json::Value> member(const json::Value& object, std::string_view key) {
  std::optional<json::Value> found;
  for (json::Member m : object.members())
    if (m.key == key) found = m.value;
  return found;
}

// A member of another type counts as absent. The text is copied out, so the result does not depend
// on the parsed document.
std::optional<std::string> string_member(const json::Value& object, std::string_view key) {
  auto v = member(object, key);
  if (!v || !v->is_string()) return std::nullopt;
  return std::string(v->text());
}

// Only a string "code" inside an "error" object makes an envelope; a missing message, detail or id
// does not prevent one.
std::optional<ErrorEnvelope> envelope_of(const json::Value& value) {
  if (!value.is_object()) return std::nullopt;
  auto error = member(value, "error");
  if (!error || !error->is_object()) return std::nullopt;
  auto code = string_member(*error, "code");
  if (!code) return std::nullopt;
  ErrorEnvelope envelope;
  envelope.code = std::move(*code);
  envelope.message = string_member(*error, "message").value_or("");
  envelope.detail = string_member(*error, "detail");
  // The id sits beside "error", not inside it, hence the lookup in the outer object.
  envelope.id = string_member(value, "id");
  return envelope;
}

}  // namespace

std::optional<ErrorEnvelope> parse_error_envelope(std::string_view stdout_text) {
  std::string_view trimmed = json::trim_space(stdout_text);
  if (trimmed.empty()) return std::nullopt;
  auto value = parse_generic(trimmed);
  // The last line is tried only when the whole text does not parse, as when progress lines precede
  // a one-line JSON answer. A text that parses but holds no error object ends the search with no
  // envelope.
  if (!value) {
    auto line = last_nonempty_line(trimmed);
    if (line) value = parse_generic(*line);
  }
  if (!value) return std::nullopt;
  return envelope_of(value->root());
}

// An exit code is always passed on, so a failure built here never gets the "was stopped" sentence.
CliError build_cli_failure(std::span<const std::string> words, std::string_view stdout_text,
                           std::string_view stderr_text, std::int32_t exit_code) {
  return CliError::failed(cli_verb_label(words), std::string(stderr_text), exit_code,
                          parse_error_envelope(stdout_text));
}

}  // namespace tessmerel::cli
