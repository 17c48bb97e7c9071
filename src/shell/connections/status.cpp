/*
 * Builds the check statuses that are stored per connection and gives stages and states their names
 * for the log and for JSON. It also holds the text helpers that limit what is displayed or sent.
 * Those decode UTF-8 to code points, filter or cut there and encode again, so lengths count code
 * points and not bytes, and a cut cannot split a character's bytes.
 */
#include "shell/connections/status.h"

#include "cli/process.h"

namespace tessmerel::connections {

std::string_view format_remote_stage(RemoteStage stage) {
  switch (stage) {
    case RemoteStage::Ssh: return "Ssh";
    case RemoteStage::Cli: return "Cli";
    case RemoteStage::Daemon: return "Daemon";
    case RemoteStage::Tunnel: return "Tunnel";
  }
  // Reached only by a value outside the enum.
  return "Ssh";
}

std::string_view remote_stage_json_name(RemoteStage stage) { return cli::remote_stage_name(stage); }

std::string_view check_state_json_name(CheckState state) {
  switch (state) {
    case CheckState::Idle: return "idle";
    case CheckState::Checking: return "checking";
    case CheckState::Ok: return "ok";
    case CheckState::Failed: return "failed";
  }
  return "idle";
}

CheckStatus check_status_checking(RemoteStage step) { return CheckStatus{CheckState::Checking, step, {}, {}}; }

CheckStatus check_status_ok(std::optional<std::string> version) {
  // An empty version becomes an absent one, so check_status_json leaves the field out.
  if (version && version->empty()) version.reset();
  return CheckStatus{CheckState::Ok, std::nullopt, std::nullopt, std::move(version)};
}

CheckStatus check_failed_status(const ConnectError& error) {
  CheckStatus s{CheckState::Failed, error.stage, std::nullopt, std::nullopt};
  // An empty message stays absent; a long one is cut to 1000 code points.
  if (!error.message.empty()) s.message = first_characters(error.message, 1000);
  return s;
}

void put_check_status(std::map<std::string, CheckStatus>& map, const std::string& id, CheckStatus status) {
  // Replaces the whole entry, so no step, message or version of an earlier check survives.
  map[id] = std::move(status);
}

std::u32string decode_utf8(std::string_view text) {
  // The loop below does not validate lead or continuation bytes; it relies on this call to deliver
  // well-formed UTF-8.
  const std::string clean = cli::lossy_utf8(text);
  std::u32string out;
  for (std::size_t i = 0; i < clean.size();) {
    const auto c = static_cast<unsigned char>(clean[i]);
    char32_t cp;
    std::size_t len;
    // The lead byte's high bits give the length. For e2 82 ac, e2 starts three bytes and leaves 2;
    // adding six bits at a time gives 0x82 and then 0x20ac, the euro sign.
    if (c < 0x80) { cp = c; len = 1; }
    else if ((c >> 5) == 6) { cp = c & 0x1f; len = 2; }
    else if ((c >> 4) == 14) { cp = c & 0x0f; len = 3; }
    else { cp = c & 0x07; len = 4; }
    for (std::size_t k = 1; k < len && i + k < clean.size(); ++k)
      cp = (cp << 6) | (static_cast<unsigned char>(clean[i + k]) & 0x3f);
    out.push_back(cp);
    i += len;
  }
  return out;
}

// Does no range check: it expects code points such as decode_utf8 yields, and a surrogate would be
// written out as it is.
std::string encode_utf8(std::u32string_view text) {
  std::string out;
  for (char32_t cp : text) {
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xc0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xe0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    } else {
      out.push_back(static_cast<char>(0xf0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3f)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    }
  }
  return out;
}

namespace {
// Covers tab and line breaks too, as well as DEL and the range 128 to 159.
bool is_control(char32_t c) { return c < 32 || (c >= 127 && c <= 159); }
}  // namespace

std::string clean_display_text(std::string_view text, std::size_t n) {
  std::u32string out;
  for (char32_t c : decode_utf8(text)) {
    // Only kept characters count towards the limit: "a", a line break and "b" with n = 2 give
    // "ab".
    if (out.size() >= n) break;
    if (!is_control(c)) out.push_back(c);
  }
  return encode_utf8(out);
}

bool is_clean_text(std::string_view text, std::size_t n) {
  const auto chars = decode_utf8(text);
  // Empty text is refused, so callers need no separate test for it.
  if (chars.empty() || chars.size() > n) return false;
  for (char32_t c : chars)
    if (is_control(c)) return false;
  return true;
}

std::string first_characters(std::string_view text, std::size_t n) {
  auto chars = decode_utf8(text);
  if (chars.size() > n) chars.resize(n);
  return encode_utf8(chars);
}

}  // namespace tessmerel::connections
