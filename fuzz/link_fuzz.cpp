// libFuzzer target for the tessmerel:// link grammar. Whatever the input:
// - a link is never refused once written back in its plain form (the written form parses to the
//   same link), nor, outside the routes whose whole text is fixed, with its scheme in capitals;
// - an Open link's path passes the workbench path check, a Team path is a hosted path, and the
//   other routes' fields pass their own checks;
// - the debug text of a link is one line.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>

#include "assertions_on.h"
#include "shell/boot/local_service.h"
#include "shell/core/sign_ins.h"
#include "shell/links/grammar.h"

namespace {

using namespace tessmerel;

void check(bool ok) {
  if (!ok) std::abort();
}

// Form encoding that the grammar's decoder reads back exactly: unreserved bytes as they are,
// every other byte escaped.
std::string encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    const bool plain = (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || b == '-' ||
                       b == '.' || b == '_' || b == '~' || b == '/';
    if (plain) {
      out += c;
    } else {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 15];
    }
  }
  return out;
}

std::string query_of(std::initializer_list<std::pair<std::string_view, const std::optional<std::string>*>> pairs) {
  std::string out;
  for (const auto& [key, value] : pairs) {
    if (!*value) continue;
    out += out.empty() ? "?" : "&";
    out += std::string(key) + "=" + encode(**value);
  }
  return out;
}

std::string screen_text(const std::optional<SignInIntent>& s) {
  if (!s) return "";
  return *s == SignInIntent::Join ? "join" : "signup";
}

// The plain text of a link.
struct Writer {
  std::string operator()(const OpenLink& l) const { return "tessmerel://open?path=" + encode(l.path); }
  std::string operator()(const LocalLink&) const { return "tessmerel://local"; }
  std::string operator()(const TeamLink& l) const {
    return "tessmerel://team" + query_of({{"path", &l.path}, {"organization", &l.organization_id}});
  }
  std::string operator()(const AuthLoginLink& l) const {
    const std::optional<std::string> screen = l.screen ? std::optional(screen_text(l.screen)) : std::nullopt;
    return "tessmerel://auth/login" + query_of({{"organization", &l.organization_id}, {"screen", &screen}});
  }
  std::string operator()(const AuthLogoutLink&) const { return "tessmerel://auth/logout"; }
  std::string operator()(const AuthDoneLink&) const { return "tessmerel://auth/done"; }
  std::string operator()(const CheckUpdatesLink&) const { return "tessmerel://updates/check"; }
  std::string operator()(const ConnectionsLink&) const { return "tessmerel://connections"; }
  std::string operator()(const ConnectionsManageLink&) const { return "tessmerel://connections/manage"; }
  std::string operator()(const ConnectLink& l) const { return "tessmerel://connect?to=" + l.to; }
  std::string operator()(const ConnectionAddLink& l) const {
    return "tessmerel://connections/add?key=" + l.key + "&request=" + l.request + "&label=" + encode(l.label) +
           "&target=" + encode(l.target);
  }
  std::string operator()(const ConnectionRemoveLink& l) const {
    return "tessmerel://connections/remove?key=" + l.key + "&id=" + l.id;
  }
  std::string operator()(const ConnectionCheckLink& l) const {
    return "tessmerel://connections/check?key=" + l.key + "&id=" + l.id;
  }
};

bool is_key(std::string_view key) {
  if (key.size() != 32) return false;
  for (char c : key)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// Every field a route carries passes that route's checks.
struct FieldsHold {
  bool operator()(const OpenLink& l) const { return is_valid_workbench_path(l.path); }
  bool operator()(const TeamLink& l) const {
    return (!l.path || is_hosted_path(*l.path)) && (!l.organization_id || is_valid_org_slug(*l.organization_id));
  }
  bool operator()(const AuthLoginLink& l) const { return !l.organization_id || is_valid_org_slug(*l.organization_id); }
  bool operator()(const ConnectLink& l) const { return is_connection_id(l.to); }
  bool operator()(const ConnectionAddLink& l) const {
    return is_key(l.key) && is_request_id(l.request) && is_clean_text(l.label, 60) && is_clean_text(l.target, 255);
  }
  bool operator()(const ConnectionRemoveLink& l) const { return is_key(l.key) && is_connection_id(l.id); }
  bool operator()(const ConnectionCheckLink& l) const { return is_key(l.key) && is_connection_id(l.id); }
  bool operator()(const auto&) const { return true; }
};

bool is_one_line(std::string_view text) {
  for (char c : text)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto link = parse_deep_link(text);
  if (!link) return 0;

  check(std::visit(FieldsHold{}, *link));
  check(is_one_line(fmt_deep_link(*link)));

  const std::string plain = std::visit(Writer{}, *link);
  const auto again = parse_deep_link(plain);
  check(again.has_value());
  check(*again == *link);

  // The scheme compares without case, except for the routes whose whole text is fixed.
  const bool fixed_text = !std::holds_alternative<OpenLink>(*link) && !std::holds_alternative<LocalLink>(*link) &&
                          !std::holds_alternative<TeamLink>(*link) && !std::holds_alternative<AuthLoginLink>(*link) &&
                          !std::holds_alternative<AuthLogoutLink>(*link) && !std::holds_alternative<AuthDoneLink>(*link);
  if (!fixed_text) {
    const auto upper = parse_deep_link("TESSMEREL" + plain.substr(9));
    check(upper.has_value() && *upper == *link);
  }
  return 0;
}
