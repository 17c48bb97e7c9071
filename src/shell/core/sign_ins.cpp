/*
 * Decides which sign-in and organisation a request refers to, from the list kept in ShellState.
 * snapshot_sign_ins and find_current_org each take the state lock and hand out copies; the
 * choosing in pick_sign_in then works on plain values without a lock. Paths are built and read
 * with the same slug rule, so a valid slug put into a path comes back unchanged.
 */
#include "shell/core/sign_ins.h"

#include <algorithm>

#include "cli/process.h"
#include "cli/text.h"
#include "shell/core/state.h"

namespace tessmerel {
namespace {

// A character that is not Unicode white space (a name of no-break spaces is blank too).
bool has_visible_char(std::string_view s) { return !cli::split_unicode_space(cli::lossy_utf8(s)).empty(); }

}  // namespace

std::string choose_display_name(std::string_view name, const std::optional<std::string>& fallback) {
  if (has_visible_char(name)) return std::string(name);
  return fallback.value_or("");
}

std::vector<KnownSignIn> build_fallback_sign_ins(bool signed_in, const std::optional<std::string>& account,
                                                 const std::optional<std::string>& organization_name) {
  if (!signed_in) return {};
  std::string name = organization_name && has_visible_char(*organization_name) ? *organization_name
                                                                               : "your organisation";
  // With no organisation id, find_sign_in never matches this entry; pick_sign_in returns it only
  // as the sole element of the list.
  return {KnownSignIn{std::move(name), account.value_or(""), std::nullopt}};
}

std::optional<KnownSignIn> find_sign_in(const std::vector<KnownSignIn>& sign_ins, std::string_view org_id) {
  for (const auto& s : sign_ins)
    if (s.org_id && *s.org_id == org_id) return s;
  return std::nullopt;
}

bool is_valid_org_slug(std::string_view slug) {
  // The empty test must come first, since front() below is undefined on an empty view.
  if (slug.empty() || slug.size() > 128) return false;
  auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); };
  if (!alnum(slug.front())) return false;
  return std::all_of(slug.begin(), slug.end(), [&](char c) { return alnum(c) || c == '_' || c == '-'; });
}

std::string build_org_path(const std::optional<std::string>& slug) {
  if (slug && is_valid_org_slug(*slug)) return "/o/" + *slug;
  return "/";
}

std::vector<KnownSignIn> snapshot_sign_ins(ShellState& state) { return lock_shell_state(state)->sign_ins; }

std::optional<std::string> extract_org_slug(std::string_view path) {
  if (path.size() < 3 || !path.starts_with("/o/")) return std::nullopt;
  std::string_view rest = path.substr(3);
  // Without a further "/", find gives npos and substr keeps the whole rest: "/o/acme/x" and
  // "/o/acme" both leave "acme", while "/o/" leaves an empty text that the slug check refuses.
  rest = rest.substr(0, rest.find('/'));
  if (!is_valid_org_slug(rest)) return std::nullopt;
  return std::string(rest);
}

std::optional<std::string> find_current_org(ShellState& state) {
  auto core = lock_shell_state(state);
  // One lock covers the space and both paths to an answer, so they belong to the same moment.
  if (core->main_space == MainSpace::HostedWorkspace) return core->hosted_org;
  if (core->local_path) return extract_org_slug(*core->local_path);
  return std::nullopt;
}

PickResult pick_sign_in(const std::vector<KnownSignIn>& sign_ins, const std::optional<std::string>& wanted,
                        const std::optional<std::string>& current) {
  if (wanted) {
    if (auto found = find_sign_in(sign_ins, *wanted)) return *found;
    // A wanted organisation has no fallback: with only "a" kept, wanted "b" ends here, while
    // current "b" falls through and gives "a".
    return NoSignIn{};
  }
  if (current) {
    if (auto found = find_sign_in(sign_ins, *current)) return *found;
  }
  if (sign_ins.empty()) return NoSignIn{};
  if (sign_ins.size() == 1) return sign_ins.front();
  return AmbiguousSignIn{};
}

}  // namespace tessmerel
