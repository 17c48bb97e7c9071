/*
 * Holds the records that the sign-in answers are read into. Each has a describe overload beside it
 * that ties JSON member names to fields and says which must be present; it takes the record by
 * non-const reference so that a reader can fill it in. Larger records nest smaller ones, so a
 * change to a small record's describe also changes what the answers holding it accept.
 */
#pragma once
// Answers about the user's sign-ins: "whoami --json", "desktop web-link … --json" and
// "logout … --json". LoginOrganization and Named are shared with the sign-in event stream.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/reader.h"
#include "json/result.h"

namespace tessmerel::cli {

struct Named {
  std::string name;
  bool operator==(const Named&) const = default;
};
inline void describe(json::Record& r, Named& v) {
  r.name("Named");
  r.required("name", v.name);
}

// The current organisation (in Whoami and in a finished sign-in event).
struct LoginOrganization {
  // Optional here but required in WhoamiOrganization, so code that takes this type must cope with
  // an organisation known by name alone.
  std::optional<std::string> id;
  std::string name;
  bool operator==(const LoginOrganization&) const = default;
};
inline void describe(json::Record& r, LoginOrganization& v) {
  r.name("LoginOrganization");
  r.optional("id", v.id);
  r.required("name", v.name);
}

struct WhoamiAccount {
  std::optional<std::string> name;
  std::optional<std::string> email;
  bool operator==(const WhoamiAccount&) const = default;
};
inline void describe(json::Record& r, WhoamiAccount& v) {
  r.name("WhoamiAccount");
  r.optional("name", v.name);
  r.optional("email", v.email);
}

struct WhoamiOrganization {
  std::string id;
  std::string name;
  bool operator==(const WhoamiOrganization&) const = default;
};
inline void describe(json::Record& r, WhoamiOrganization& v) {
  r.name("WhoamiOrganization");
  r.required("id", v.id);
  r.required("name", v.name);
}

// Both parts must be present in an entry, yet the account may be an empty object, since its name
// and email are each optional.
struct WhoamiSignIn {
  WhoamiAccount account;
  WhoamiOrganization organization;
  bool operator==(const WhoamiSignIn&) const = default;
};
inline void describe(json::Record& r, WhoamiSignIn& v) {
  r.name("WhoamiSignIn");
  r.required("account", v.account);
  r.required("organization", v.organization);
}

struct Whoami {
  // The only required member: {"signedIn": false} reads as a full answer, with the optionals unset
  // and sign_ins empty.
  bool signed_in = false;
  std::optional<WhoamiAccount> account;
  std::optional<LoginOrganization> organization;
  std::optional<Named> device;
  std::optional<std::string> app_url;
  std::vector<WhoamiSignIn> sign_ins;  // missing: empty; null is refused
  bool operator==(const Whoami&) const = default;
};
inline void describe(json::Record& r, Whoami& v) {
  r.name("Whoami");
  r.required("signedIn", v.signed_in);
  r.optional("account", v.account);
  r.optional("organization", v.organization);
  r.optional("device", v.device);
  r.optional("appUrl", v.app_url);
  r.defaulted("signIns", v.sign_ins);
}

struct WebLink {
  std::string url;
  // Kept as the text received; neither the field nor its describe checks that it is a time.
  std::string expires_at;
  bool operator==(const WebLink&) const = default;
};
inline void describe(json::Record& r, WebLink& v) {
  r.name("WebLink");
  r.required("url", v.url);
  r.required("expiresAt", v.expires_at);
}

struct LogoutResult {
  bool signed_out = false;
  // {"signedOut": true} reads with false here, so false covers both a stated "no" and an answer
  // that does not mention it.
  bool remote_revoked = false;  // missing: false; null is refused
  bool operator==(const LogoutResult&) const = default;
};
inline void describe(json::Record& r, LogoutResult& v) {
  r.name("LogoutResult");
  r.required("signedOut", v.signed_out);
  r.defaulted("remoteRevoked", v.remote_revoked);
}

Result<Whoami, std::string> read_whoami(std::string_view text);
Result<WebLink, std::string> read_web_link(std::string_view text);
Result<LogoutResult, std::string> read_logout_result(std::string_view text);

}  // namespace tessmerel::cli
