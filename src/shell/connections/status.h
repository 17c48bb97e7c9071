// Connection errors and statuses: the one failure form of every way of reaching another
// machine (a sentence for the user and the step that failed), and the status of each saved
// connection that This machine's page shows beside it.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "cli/remote.h"
#include "shell/core/shell_types.h"

namespace tessmerel::connections {

using cli::RemoteStage;

struct ConnectError {
  std::string message;
  RemoteStage stage = RemoteStage::Ssh;
  bool operator==(const ConnectError&) const = default;
};

// "Ssh", "Cli", "Daemon", "Tunnel": how log lines print a stage.
std::string_view format_remote_stage(RemoteStage stage);
// "ssh", "cli", "daemon", "tunnel": the page's "step".
std::string_view remote_stage_json_name(RemoteStage stage);
// "idle", "checking", "ok", "failed".
std::string_view check_state_json_name(CheckState state);

CheckStatus check_status_checking(RemoteStage step);
// Ok, with the version unless it is empty (callers pass it already cleaned).
CheckStatus check_status_ok(std::optional<std::string> version);
// Failed at the error's stage, with the first 1000 characters of its text (none when empty).
CheckStatus check_failed_status(const ConnectError& error);
void put_check_status(std::map<std::string, CheckStatus>& map, const std::string& id, CheckStatus status);

// The first n characters of the text (Unicode scalar values), control characters (below 32,
// 127 to 159) left out and not counted. Invalid UTF-8 counts as U+FFFD.
std::string clean_display_text(std::string_view text, std::size_t n);
// Not empty, at most n characters, no control character.
bool is_clean_text(std::string_view text, std::size_t n);
// The first n characters of a UTF-8 text.
std::string first_characters(std::string_view text, std::size_t n);

// Code points of a UTF-8 text (invalid sequences as U+FFFD).
std::u32string decode_utf8(std::string_view text);
std::string encode_utf8(std::u32string_view text);

}  // namespace tessmerel::connections
