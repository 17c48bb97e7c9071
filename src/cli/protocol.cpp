/*
 * Decides whether a tessmerel command and this application share a protocol number. The accepted
 * range comes from JSON text compiled into the program, which is parsed on first use and then kept
 * for the life of the process. The one-argument protocol_compatible passes that range to the
 * two-argument one, which holds the whole rule.
 */
#include "cli/protocol.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace tessmerel::cli {
namespace {

// Kept identical to src/cli/release.json (a unit test compares the two byte for byte).
constexpr std::string_view kReleaseText =
    "{\r\n"
    "  \"seedCli\": null,\r\n"
    "  \"protocol\": { \"min\": 1, \"max\": 1 }\r\n"
    "}\r\n";

}  // namespace

std::string_view embedded_release_text() { return kReleaseText; }

Result<Release, std::string> read_release(std::string_view text) {
  return json::read_json_record<Release>(text);
}

const Release& load_release_manifest() {
  static const Release release = [] {
    auto read = read_release(kReleaseText);
    if (!read) {
      std::fprintf(stderr, "apps/desktop/release.json is valid (checked by a unit test): %s\n",
                   read.error().c_str());
      std::abort();
    }
    return std::move(read).value();
  }();
  return release;
}

std::string_view protocol_verdict_name(ProtocolVerdict verdict) {
  switch (verdict) {
    case ProtocolVerdict::Compatible: return "Compatible";
    case ProtocolVerdict::ToolTooOld: return "ToolTooOld";
    case ProtocolVerdict::ToolNewer: return "ToolNewer";
  }
  // The switch has no default, so compilers can warn when a new enumerator lacks a case; this
  // return serves only a value outside the enum.
  return "ToolNewer";
}

ProtocolVerdict protocol_compatible(const ProtocolSupport& support, const ProtocolRange& range) {
  bool fits = std::any_of(support.supports.begin(), support.supports.end(),
                          [&](std::uint32_t v) { return range.min <= v && v <= range.max; });
  if (fits) return ProtocolVerdict::Compatible;
  // With the range 1 to 1, a tool supporting {2, 3} with current 3 lands past this test as
  // ToolNewer; one supporting {0} with current 0 is ToolTooOld. An empty supports list fits
  // nothing, so current alone decides.
  if (support.current < range.min) return ProtocolVerdict::ToolTooOld;
  return ProtocolVerdict::ToolNewer;
}

ProtocolVerdict protocol_compatible(const ProtocolSupport& support) {
  return protocol_compatible(support, load_release_manifest().protocol);
}

std::string format_protocol_range(const ProtocolRange& range) {
  return fmt::format("ProtocolRange {{ min: {}, max: {} }}", range.min, range.max);
}

}  // namespace tessmerel::cli
