// The sign-ins the shell keeps (a copy of what the tool reported) and the small choices made
// from them: which sign-in a request means and which organisation `main` belongs to.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "shell/core/shell_types.h"

namespace tessmerel {

struct ShellState;

// 1 to 128 bytes of ASCII letters, digits, "_" or "-", beginning with a letter or a digit.
bool is_valid_org_slug(std::string_view slug);

// The first sign-in whose organisation id is present and equal byte for byte.
std::optional<KnownSignIn> find_sign_in(const std::vector<KnownSignIn>& sign_ins, std::string_view org_id);

// A copy of the kept sign-ins, taken under "shell state".
std::vector<KnownSignIn> snapshot_sign_ins(ShellState& state);

// The organisation slug of "/o/<slug>" or "/o/<slug>/…" when the slug is valid; else none.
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
