/*
 * Parses semantic versions strictly and ranks them by precedence. SemVer::parse cuts off the build
 * metadata, then the pre-release, then reads the three numbers; one malformed part rejects the
 * whole text. The comparison relies on what parsing ensures, such as numeric pre-release
 * identifiers without leading zeros. The text-based helpers parse both sides first, so an
 * unparsable version has no rank and is not newer than anything.
 */
#include "config/semver.h"

#include <algorithm>
#include <charconv>

namespace tessmerel::config {
namespace {

bool is_digits(std::string_view s) {
  // The empty check is needed because all_of is true for an empty range.
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_ident_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

std::optional<std::uint64_t> parse_number(std::string_view s) {
  // "0" passes, "01" does not.
  if (!is_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  std::uint64_t value = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc{} || ptr != s.data() + s.size()) return std::nullopt;  // overflow
  return value;
}

std::optional<std::vector<std::string>> parse_identifiers(std::string_view s, bool numeric_rule) {
  std::vector<std::string> out;
  while (true) {
    auto dot = s.find('.');
    // Without a further dot, find gives npos and substr takes the remainder. A trailing dot, as in
    // "rc.", leaves an empty last part, which is refused.
    std::string_view part = s.substr(0, dot);
    if (part.empty() || !std::all_of(part.begin(), part.end(), is_ident_char)) return std::nullopt;
    // Only pre-release identifiers follow this rule: "01" is refused there but accepted as build
    // metadata, and "0a" is fine in both because it is not all digits.
    if (numeric_rule && is_digits(part) && part.size() > 1 && part[0] == '0') return std::nullopt;
    out.emplace_back(part);
    if (dot == std::string_view::npos) break;
    s.remove_prefix(dot + 1);
  }
  return out;
}

std::strong_ordering compare_identifier(const std::string& a, const std::string& b) {
  // Numeric identifiers stay text, so even those too large for 64 bits can be compared: "9" ranks
  // below "10" by length alone.
  const bool an = is_digits(a), bn = is_digits(b);
  if (an && bn) {
    // No leading zeros, so a longer number is larger; same length compares as text.
    if (a.size() != b.size()) return a.size() <=> b.size();
    return a.compare(b) <=> 0;
  }
  if (an) return std::strong_ordering::less;
  if (bn) return std::strong_ordering::greater;
  return a.compare(b) <=> 0;
}

}  // namespace

std::optional<SemVer> SemVer::parse(std::string_view text) {
  SemVer v;
  std::string_view rest = text;
  // The build part must go first, since it may contain hyphens: in "1.0.0+a-b" the search for "-"
  // would otherwise split inside it.
  if (auto plus = rest.find('+'); plus != std::string_view::npos) {
    auto build = parse_identifiers(rest.substr(plus + 1), false);
    if (!build) return std::nullopt;
    v.build = std::move(*build);
    rest = rest.substr(0, plus);
  }
  // Cuts at the first hyphen; later ones belong to the pre-release, so "1.0.0-a-b" gives the
  // identifier "a-b".
  if (auto dash = rest.find('-'); dash != std::string_view::npos) {
    auto pre = parse_identifiers(rest.substr(dash + 1), true);
    if (!pre) return std::nullopt;
    v.pre = std::move(*pre);
    rest = rest.substr(0, dash);
  }
  std::uint64_t* fields[3] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    auto dot = rest.find('.');
    if ((i < 2) == (dot == std::string_view::npos)) return std::nullopt;
    auto n = parse_number(rest.substr(0, dot));
    if (!n) return std::nullopt;
    *fields[i] = *n;
    rest = i < 2 ? rest.substr(dot + 1) : std::string_view{};
  }
  return v;
}

std::string SemVer::to_string() const {
  std::string s = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  for (std::size_t i = 0; i < pre.size(); ++i) s += (i == 0 ? "-" : ".") + pre[i];
  for (std::size_t i = 0; i < build.size(); ++i) s += (i == 0 ? "+" : ".") + build[i];
  return s;
}

std::strong_ordering operator<=>(const SemVer& a, const SemVer& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  // With equal numbers, two empty lists tie; otherwise the side without a pre-release wins, so
  // 1.2.4 ranks above 1.2.4-rc.1.
  if (a.pre.empty() || b.pre.empty()) return b.pre.size() == a.pre.size() ? std::strong_ordering::equal
                                             : a.pre.empty()             ? std::strong_ordering::greater
                                                                         : std::strong_ordering::less;
  const std::size_t n = std::min(a.pre.size(), b.pre.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (auto c = compare_identifier(a.pre[i], b.pre[i]); c != 0) return c;
  }
  // All shared identifiers are equal here, so length decides: 1.0.0-rc ranks below 1.0.0-rc.1.
  return a.pre.size() <=> b.pre.size();
}

// Defined through the ordering so that both agree; a memberwise comparison would also look at
// build.
bool operator==(const SemVer& a, const SemVer& b) { return (a <=> b) == 0; }

std::optional<std::strong_ordering> compare_versions(std::string_view a, std::string_view b) {
  auto va = SemVer::parse(a), vb = SemVer::parse(b);
  if (!va || !vb) return std::nullopt;
  return *va <=> *vb;
}

bool is_newer_version(std::string_view candidate, std::string_view current) {
  auto c = compare_versions(candidate, current);
  // Versions that differ only in build metadata tie, so neither is newer.
  return c && *c == std::strong_ordering::greater;
}

}  // namespace tessmerel::config
