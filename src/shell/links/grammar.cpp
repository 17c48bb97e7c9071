/*
 * Turns the text of a "tessmerel:" link into a typed DeepLink value, or into nothing when any
 * required part is malformed. The text is first split into scheme, host, path, query and fragment,
 * then host and path form a route that picks the case, and each case checks its own fields before
 * a link is built. Some routes read decoded query pairs and tolerate extra keys; others compare
 * the raw text, so only one spelling passes. The functions share no state and depend only on their
 * arguments. A finished link can also be printed as one line of text.
 */
#include "shell/links/grammar.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "cli/process.h"
#include "shell/boot/local_service.h"
#include "shell/core/sign_ins.h"

namespace tessmerel {
namespace {

constexpr std::string_view kScheme = "tessmerel";
// These prefixes are matched byte for byte against the raw link. A scheme in capitals passes the
// scheme test in parse_deep_link, which folds case, but fails here.
constexpr std::string_view kConnectPrefix = "tessmerel://connect?to=";
constexpr std::string_view kAddPrefix = "tessmerel://connections/add?";
constexpr std::string_view kCheckPrefix = "tessmerel://connections/check?key=";
constexpr std::string_view kRemovePrefix = "tessmerel://connections/remove?key=";

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_lower_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f'); }

// Accepts both letter cases, unlike is_lower_hex, because escapes may be written either way; -1
// marks a character that is no hex digit.
int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string decode_form_component(std::string_view raw) {
  // Most keys and values are plain text: nothing to decode, nothing to replace.
  if (raw.find_first_of("%+") == std::string_view::npos && cli::is_utf8(raw)) return std::string(raw);
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    // A raw plus sign means a blank in form encoding; a literal plus has to arrive as %2B.
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < raw.size() && hex_value(raw[i + 1]) >= 0 && hex_value(raw[i + 2]) >= 0) {
      // For "%2F" this gives 2 * 16 + 15 = 47, the slash. An incomplete or non-hex escape such as
      // "%zz" falls to the branch below and stays as written.
      out += static_cast<char>(hex_value(raw[i + 1]) * 16 + hex_value(raw[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  // Validity is tested only after decoding, since one character may be spread over several
  // escapes: "%C3%A9" becomes a single two-byte letter.
  return cli::is_utf8(out) ? out : cli::lossy_utf8(out);
}

using FormPairs = std::vector<std::pair<std::string, std::string>>;

// The value of the first pair with this key.
std::optional<std::string> value_of(const FormPairs& pairs, std::string_view name) {
  // With a repeated key the first one wins: "path=/a&path=/b" yields "/a".
  for (const auto& [key, value] : pairs)
    if (key == name) return value;
  return std::nullopt;
}

// Host and path with every trailing "/" removed; compared exactly, case and escapes included.
std::string route_of(const LinkUrl& url) {
  std::string route = url.host.value_or("") + url.path;
  while (!route.empty() && route.back() == '/') route.pop_back();
  return route;
}

bool is_key(std::string_view key) {
  return key.size() == 32 && std::all_of(key.begin(), key.end(), is_lower_hex);
}

// Reads "<32 hex digits>&id=<id>" at fixed offsets in the raw text. Nothing is decoded, so an
// escape, a further parameter or a fragment ends up in the key or id and fails its character
// check.
std::optional<DeepLink> parse_keyed(std::string_view text, std::string_view prefix, bool remove) {
  if (!text.starts_with(prefix)) return std::nullopt;
  const std::string_view rest = text.substr(prefix.size());
  // 32 digits plus the 4 characters of "&id=" make 36. The test must come before the substr calls,
  // which throw when the start lies past the end. Exactly 36 leaves an empty id, refused below.
  if (rest.size() < 36) return std::nullopt;
  const std::string_view key = rest.substr(0, 32);
  if (!is_key(key) || rest.substr(32, 4) != "&id=") return std::nullopt;
  const std::string_view id = rest.substr(36);
  if (!is_connection_id(id)) return std::nullopt;
  if (remove) return DeepLink{ConnectionRemoveLink{std::string(key), std::string(id)}};
  return DeepLink{ConnectionCheckLink{std::string(key), std::string(id)}};
}

std::optional<DeepLink> parse_connection_add(const FormPairs& pairs, std::string_view text) {
  // read_link_url has already cut the fragment off the pairs, so a raw "#" has to be looked for in
  // the full text. An escaped %23 inside a label is still accepted.
  if (!text.starts_with(kAddPrefix) || text.find('#') != std::string_view::npos) return std::nullopt;
  static constexpr std::array<std::string_view, 4> keys = {"key", "request", "label", "target"};
  if (pairs.size() != keys.size()) return std::nullopt;
  // The four keys must come in exactly this order, which also rules out duplicates and lets the
  // values be taken by position.
  for (std::size_t i = 0; i < keys.size(); ++i)
    if (pairs[i].first != keys[i]) return std::nullopt;
  const auto& [k, key] = pairs[0];
  const auto& [r, request] = pairs[1];
  const auto& [l, label] = pairs[2];
  const auto& [t, target] = pairs[3];
  if (!is_key(key) || !is_request_id(request) || !is_clean_text(label, 60) || !is_clean_text(target, 255))
    return std::nullopt;
  return DeepLink{ConnectionAddLink{key, request, label, target}};
}

std::string debug_quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    if (static_cast<unsigned char>(c) < 0x20) {
      out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(c));
      continue;
    }
    out += c;
  }
  out += '"';
  return out;
}

std::string optional_text(const std::optional<std::string>& v) { return v ? "Some(" + debug_quoted(*v) + ")" : "None"; }

// No space, control character or DEL: what an address never holds raw.
bool has_raw_only(std::string_view text) {
  for (char c : text) {
    // Without the unsigned cast, bytes from 0x80 up could be negative where char is signed and
    // would be refused as control characters; raw UTF-8 is meant to pass.
    const auto b = static_cast<unsigned char>(c);
    if (b <= 0x20 || b == 0x7F) return false;
  }
  return true;
}

}  // namespace

// A cheap test of the scheme alone, in either letter case; it says nothing about whether
// parse_deep_link will accept the rest. The length check keeps the index of the colon in range.
bool has_link_scheme(std::string_view text) {
  if (text.size() <= kScheme.size() || text[kScheme.size()] != ':') return false;
  for (std::size_t i = 0; i < kScheme.size(); ++i) {
    const char c = text[i];
    if (((c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c) != kScheme[i]) return false;
  }
  return has_raw_only(text);
}

std::optional<LinkUrl> read_link_url(std::string_view text) {
  if (!has_raw_only(text)) return std::nullopt;
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0 || !is_alpha(text[0])) return std::nullopt;
  LinkUrl url;
  for (char c : text.substr(0, colon)) {
    if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
    url.scheme += (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
  }
  std::string_view rest = text.substr(colon + 1);
  // The fragment is cut before the query, because a "?" after the "#" belongs to the fragment.
  // Both stay unset when their mark is absent, which differs from being present but empty.
  if (const auto hash = rest.find('#'); hash != std::string_view::npos) {
    url.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  if (const auto q = rest.find('?'); q != std::string_view::npos) {
    url.query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    // Without a slash find returns npos, and min turns that into the whole rest, leaving an empty
    // path.
    const std::size_t end = std::min(rest.find('/'), rest.size());
    std::string_view authority = rest.substr(0, end);
    rest = rest.substr(end);
    // The last "@" separates user information from the host, so an earlier one counts as part of
    // the user information.
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
      url.has_user_info = true;
      authority = authority.substr(at + 1);
    }
    const std::size_t bracket = authority.rfind(']');
    const std::size_t port = authority.rfind(':');
    // Colons inside a bracketed address are not port marks: in "[::1]" the last colon stands
    // before the bracket, in "[::1]:80" after it.
    if (port != std::string_view::npos && (bracket == std::string_view::npos || port > bracket)) {
      url.has_port = true;  // an empty port names one too: such a link is refused
      authority = authority.substr(0, port);
    }
    url.host = std::string(authority);
  }
  url.path = std::string(rest);
  return url;
}

// Splits on "&" and "=" before decoding, so an escaped %26 or %3D stays inside its value. Empty
// pieces are skipped and a key without "=" gets an empty value: "a=1&&b" gives (a, 1) and (b,
// empty). Order and duplicates are kept.
FormPairs read_form_pairs(std::string_view query) {
  FormPairs out;
  while (true) {
    const std::size_t amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    if (!piece.empty()) {
      const std::size_t eq = piece.find('=');
      out.emplace_back(decode_form_component(piece.substr(0, eq)),
                       eq == std::string_view::npos ? std::string() : decode_form_component(piece.substr(eq + 1)));
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return out;
}

std::optional<std::string> read_query_value(const LinkUrl& url, std::string_view name) {
  if (!url.query) return std::nullopt;
  return value_of(read_form_pairs(*url.query), name);
}

// 1 to 32 lower-case letters, digits or hyphens, not starting with a hyphen: "a-1" passes, "-a"
// does not.
bool is_connection_id(std::string_view text) {
  if (text.empty() || text.size() > 32) return false;
  auto lower_or_digit = [](char c) { return (c >= 'a' && c <= 'z') || is_digit(c); };
  if (!lower_or_digit(text.front())) return false;
  return std::all_of(text.begin(), text.end(), [&](char c) { return lower_or_digit(c) || c == '-'; });
}

bool is_request_id(std::string_view text) {
  if (text.size() < 8 || text.size() > 32) return false;
  return std::all_of(text.begin(), text.end(), [](char c) { return (c >= 'a' && c <= 'z') || is_digit(c); });
}

bool is_clean_text(std::string_view text, std::size_t max_chars) {
  if (text.empty()) return false;
  // Repairing the text first guarantees whole sequences, so the steps by lead byte below cannot
  // run past the end.
  const std::string valid = cli::lossy_utf8(text);
  std::size_t chars = 0;
  for (std::size_t i = 0; i < valid.size();) {
    const auto lead = static_cast<unsigned char>(valid[i]);
    const std::size_t len = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    std::uint32_t cp = lead;
    // Only two-byte sequences need decoding, since the control characters 128 to 159 are encoded
    // that way: bytes C2 85 give (2 << 6) | 5 = 133, refused. For longer sequences cp keeps the
    // lead byte, at least 224, which lies outside the refused range.
    if (len == 2) cp = ((lead & 0x1F) << 6) | (static_cast<unsigned char>(valid[i + 1]) & 0x3F);
    if (cp < 32 || (cp >= 127 && cp <= 159)) return false;
    ++chars;
    i += len;
  }
  // The limit counts code points, not bytes.
  return chars <= max_chars;
}

bool is_hosted_path(std::string_view text) {
  if (!is_valid_workbench_path(text)) return false;
  const std::string_view path = text.substr(0, text.find('?'));
  // The slash in the second test keeps out neighbours such as "/workspaces".
  return path == "/workspace" || path.starts_with("/workspace/");
}

std::optional<DeepLink> parse_deep_link(std::string_view text) {
  const auto url = read_link_url(text);
  if (!url || url->scheme != kScheme || url->has_user_info || url->has_port) return std::nullopt;
  const std::string route = route_of(*url);
  // The query is decoded once; each field is looked up in its pairs.
  const FormPairs pairs = url->query ? read_form_pairs(*url->query) : FormPairs{};
  const auto path = value_of(pairs, "path");
  const auto organization = value_of(pairs, "organization");
  // Checked before the route is known, so a malformed organization refuses the link even on routes
  // that make no use of it.
  if (organization && !is_valid_org_slug(*organization)) return std::nullopt;

  if (route == "open") {
    if (!path || !is_valid_workbench_path(*path)) return std::nullopt;
    return OpenLink{*path};
  }
  if (route == "local") {
    if (path) return std::nullopt;
    return LocalLink{};
  }
  if (route == "team") {
    if (path && !is_hosted_path(*path)) return std::nullopt;
    return TeamLink{path, organization};
  }
  if (route == "auth/login") {
    std::optional<SignInIntent> screen;
    if (const auto s = value_of(pairs, "screen")) {
      if (*s == "join") screen = SignInIntent::Join;
      else if (*s == "signup") screen = SignInIntent::Signup;
      else return std::nullopt;
    }
    return AuthLoginLink{organization, screen};
  }
  if (route == "auth/logout") return AuthLogoutLink{};
  if (route == "auth/done") return AuthDoneLink{};
  if (route == "updates/check") {
    // The route alone would also match a trailing slash, a query or a fragment; comparing the full
    // text refuses those variants. The two connections routes below do the same.
    if (text != "tessmerel://updates/check") return std::nullopt;
    return CheckUpdatesLink{};
  }
  if (route == "connections") {
    if (text != "tessmerel://connections") return std::nullopt;
    return ConnectionsLink{};
  }
  if (route == "connections/manage") {
    if (text != "tessmerel://connections/manage") return std::nullopt;
    return ConnectionsManageLink{};
  }
  if (route == "connect") {
    if (!text.starts_with(kConnectPrefix)) return std::nullopt;
    // Everything after the prefix counts as the id, so an added "&x=1" makes the link invalid.
    const std::string_view to = text.substr(kConnectPrefix.size());
    if (!is_connection_id(to)) return std::nullopt;
    return ConnectLink{std::string(to)};
  }
  if (route == "connections/add") return parse_connection_add(pairs, text);
  if (route == "connections/check") return parse_keyed(text, kCheckPrefix, false);
  if (route == "connections/remove") return parse_keyed(text, kRemovePrefix, true);
  return std::nullopt;
}

std::string fmt_sign_in_intent(const std::optional<SignInIntent>& intent) {
  if (!intent) return "None";
  return *intent == SignInIntent::Join ? "Some(Join)" : "Some(Signup)";
}

std::string fmt_deep_link(const DeepLink& link) {
  // One overload per link type: std::visit does not compile if an alternative has no match, so a
  // new link type needs a line here. A TeamLink with only a path prints as Team { path:
  // Some("/workspace"), organization_id: None }.
  struct Printer {
    std::string operator()(const OpenLink& l) const { return "Open { path: " + debug_quoted(l.path) + " }"; }
    std::string operator()(const LocalLink&) const { return "Local"; }
    std::string operator()(const TeamLink& l) const {
      return "Team { path: " + optional_text(l.path) + ", organization_id: " + optional_text(l.organization_id) + " }";
    }
    std::string operator()(const AuthLoginLink& l) const {
      return "AuthLogin { organization_id: " + optional_text(l.organization_id) +
             ", screen: " + fmt_sign_in_intent(l.screen) + " }";
    }
    std::string operator()(const AuthLogoutLink&) const { return "AuthLogout"; }
    std::string operator()(const AuthDoneLink&) const { return "AuthDone"; }
    std::string operator()(const CheckUpdatesLink&) const { return "CheckUpdates"; }
    std::string operator()(const ConnectionsLink&) const { return "Connections"; }
    std::string operator()(const ConnectionsManageLink&) const { return "ConnectionsManage"; }
    std::string operator()(const ConnectLink& l) const { return "Connect { to: " + debug_quoted(l.to) + " }"; }
    std::string operator()(const ConnectionAddLink& l) const {
      return "ConnectionAdd { key: " + debug_quoted(l.key) + ", request: " + debug_quoted(l.request) +
             ", label: " + debug_quoted(l.label) + ", target: " + debug_quoted(l.target) + " }";
    }
    std::string operator()(const ConnectionRemoveLink& l) const {
      return "ConnectionRemove { key: " + debug_quoted(l.key) + ", id: " + debug_quoted(l.id) + " }";
    }
    std::string operator()(const ConnectionCheckLink& l) const {
      return "ConnectionCheck { key: " + debug_quoted(l.key) + ", id: " + debug_quoted(l.id) + " }";
    }
  };
  return std::visit(Printer{}, link);
}

}  // namespace tessmerel
