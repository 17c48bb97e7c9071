// The sign-ins the shell keeps (a copy of what the tool reported) and the small choices made
// from them: which sign-in a request means, which organisation `main` belongs to, and the name
// an organisation is shown by.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "shell/core/shell_types.h"

namespace tessmerel {

struct ShellState;

// The name when it has a character that is not white space (used whole, untrimmed); else
// the fallback; else empty text.
std::string choose_display_name(std::string_view name, const std::optional<std::string>& fallback);

// The one entry that stands for a tool that says it is signed in but lists no sign-ins:
// named by the organisation's display name when given and not blank, else "your
// organisation", with the account text (or empty) and no organisation id. Signed out: none.
std::vector<KnownSignIn> build_fallback_sign_ins(bool signed_in, const std::optional<std::string>& account,
                                                 const std::optional<std::string>& organization_name);

// The first sign-in whose organisation id is present and equal byte for byte.
std::optional<KnownSignIn> find_sign_in(const std::vector<KnownSignIn>& sign_ins, std::string_view org_id);

// 1 to 128 bytes of ASCII letters, digits, "_" or "-", beginning with a letter or a digit.
bool is_valid_org_slug(std::string_view slug);
// "/o/<slug>" for a valid slug, else "/".
std::string build_org_path(const std::optional<std::string>& slug);

// A copy of the kept sign-ins, taken under "shell state".
std::vector<KnownSignIn> snapshot_sign_ins(ShellState& state);

// The organisation slug of "/o/<slug>" or "/o/<slug>/…" when the slug is valid; else none. The
// slug runs to the next "/" or the end: "/o/acme?tab=1" has none ("acme?tab=1" is no slug).
std::optional<std::string> extract_org_slug(std::string_view path);

// The organisation of what `main` shows: the hosted organisation while the hosted workspace
// is on show, else the slug of This machine's last path.
std::optional<std::string> find_current_org(ShellState& state);

struct NoSignIn {
  bool operator==(const NoSignIn&) const = default;
};
struct AmbiguousSignIn {
  bool operator==(const AmbiguousSignIn&) const = default;
};
using PickResult = std::variant<KnownSignIn, NoSignIn, AmbiguousSignIn>;

// A wanted organisation: its sign-in or none. Else the current organisation's sign-in when
// there is one. Else the only sign-in; several are ambiguous.
PickResult pick_sign_in(const std::vector<KnownSignIn>& sign_ins, const std::optional<std::string>& wanted,
                        const std::optional<std::string>& current);

}  // namespace tessmerel
