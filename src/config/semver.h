#pragma once
// Semantic versions: parsing and precedence.
//
// Grammar: MAJOR.MINOR.PATCH[-PRERELEASE][+BUILD], numbers without leading zeros,
// pre-release and build identifiers made of [0-9A-Za-z-], numeric pre-release
// identifiers without leading zeros. No leading "v", no surrounding white space.
//
// Precedence: major, minor, patch compared numerically; a version with a pre-release
// ranks below the same version without one; pre-release identifiers are compared left
// to right (numeric ones numerically and below alphanumeric ones, alphanumeric ones in
// ASCII order, a shorter list below a longer one with the same prefix). Build metadata
// is kept for display but ignored by every comparison, so 1.2.4+a == 1.2.4+b.
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessmerel::config {

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre;    // pre-release identifiers, empty when none
  std::vector<std::string> build;  // build identifiers, empty when none

  // Strict parse; nothing when the text is not a semantic version.
  static std::optional<SemVer> parse(std::string_view text);

  // "1.2.4", "1.2.4-rc.1", "1.2.4-rc.1+abc".
  std::string to_string() const;

  // Precedence order (build metadata ignored).
  friend std::strong_ordering operator<=>(const SemVer& a, const SemVer& b);
  friend bool operator==(const SemVer& a, const SemVer& b);
};

// Precedence of two texts: nothing when either does not parse.
std::optional<std::strong_ordering> compare_versions(std::string_view a, std::string_view b);

// True when `candidate` parses and ranks strictly above `current` (which must parse too).
bool is_newer_version(std::string_view candidate, std::string_view current);

}  // namespace tessmerel::config
