// The tessmerel:// link grammar: one strict parser for links from pages, from the desktop and
// from a second launch. A text that does not match a route exactly, or whose parameters fail
// their checks, is no link at all.
//
//   parse_deep_link("tessmerel://open?path=/o/team1")   -> OpenLink{"/o/team1"}
//   parse_deep_link("tessmerel://LOCAL")                 -> nothing (routes are case-sensitive)
//
// The parser is our own: the host of this non-special scheme stays exactly as written (neither
// lower-cased nor decoded), and no outside text ever reaches Boost.URL from here.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shell/core/deep_link.h"

namespace tessmerel {

// The pieces of an absolute URL as this grammar reads them. `scheme` is lower case; `host` is
// the raw text between "//" and the next "/", "?" or "#" (none without "//"); the other parts
// are raw too.
struct LinkUrl {
  std::string scheme;
  std::optional<std::string> host;
  bool has_user_info = false;
  bool has_port = false;
  std::string path;
  std::optional<std::string> query;
  std::optional<std::string> fragment;
};

// Reads an absolute URL; nothing when there is no valid scheme followed by ":", or when the text
// holds a space, a control character or a byte the address syntax never has raw.
std::optional<LinkUrl> read_link_url(std::string_view text);
// Whether read_link_url reads the text as an address of our scheme, without reading it whole.
bool has_link_scheme(std::string_view text);

// Form-data pairs of a query: "&" separates pairs (empty pieces are skipped), the first "="
// separates key and value, "+" is a space and percent escapes are decoded; the decoded bytes are
// made valid UTF-8 (U+FFFD for each invalid part).
std::vector<std::pair<std::string, std::string>> read_form_pairs(std::string_view query);
// The value of the first pair whose key equals `name`.
std::optional<std::string> read_query_value(const LinkUrl& url, std::string_view name);

// 1 to 32 bytes of lower-case ASCII letters, digits and "-", beginning with a letter or digit.
bool is_connection_id(std::string_view text);
// 8 to 32 bytes of digits and lower-case ASCII letters.
bool is_request_id(std::string_view text);
// Not empty, at most `max_chars` characters (not bytes), no character below 32 and none from
// 127 to 159.
bool is_clean_text(std::string_view text, std::size_t max_chars);
// A workbench path whose part before "?" is "/workspace" or lies under "/workspace/".
bool is_hosted_path(std::string_view text);

std::optional<DeepLink> parse_deep_link(std::string_view text);

// The debug text of a link, for the log: `Open { path: "/o/x" }`, `Local`,
// `Team { path: None, organization_id: Some("acme") }`.
std::string fmt_deep_link(const DeepLink& link);
std::string fmt_sign_in_intent(const std::optional<SignInIntent>& intent);

}  // namespace tessmerel
