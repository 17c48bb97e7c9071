#pragma once
// The range of protocol numbers this application speaks with the tessmerel command, carried
// in the release text built into the application, and the one rule for judging a tool.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "cli/records/hello.h"
#include "json/reader.h"
#include "json/result.h"

namespace tessmerel::cli {

struct ProtocolRange {
  std::uint32_t min = 0;
  std::uint32_t max = 0;
  bool operator==(const ProtocolRange&) const = default;
};
inline void describe(json::Record& r, ProtocolRange& v) {
  r.name("ProtocolRange");
  r.required("min", v.min);
  r.required("max", v.max);
}

// The release text: the protocol range and an optional "seedCli" text that nothing reads.
struct Release {
  std::optional<std::string> seed_cli;
  ProtocolRange protocol;
  bool operator==(const Release&) const = default;
};
inline void describe(json::Record& r, Release& v) {
  r.name("Release");
  r.optional("seedCli", v.seed_cli);
  r.required("protocol", v.protocol);
}

enum class ProtocolVerdict : std::uint8_t { Compatible, ToolTooOld, ToolNewer };
std::string_view protocol_verdict_name(ProtocolVerdict verdict);

// The built-in release text, byte for byte (the same bytes as src/cli/release.json).
std::string_view embedded_release_text();
Result<Release, std::string> read_release(std::string_view text);

// The one Release of the process, read from the built-in text on first use (thread-safe);
// a built-in text that does not read is a build defect and stops the process.
const Release& load_release_manifest();

// Compatible when some supported protocol lies in [min, max]; otherwise ToolTooOld when the
// tool's current protocol is below min; otherwise ToolNewer (the application is the older
// side, also when current lies inside the range but no supported value does).
ProtocolVerdict protocol_compatible(const ProtocolSupport& support, const ProtocolRange& range);
ProtocolVerdict protocol_compatible(const ProtocolSupport& support);  // the built-in range

// "ProtocolRange { min: 1, max: 1 }"
std::string format_protocol_range(const ProtocolRange& range);

}  // namespace tessmerel::cli

template <>
struct fmt::formatter<tessmerel::cli::ProtocolRange> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const tessmerel::cli::ProtocolRange& v, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(tessmerel::cli::format_protocol_range(v), ctx);
  }
};
