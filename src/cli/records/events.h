/*
 * Gives each line of the sign-in and update streams a typed form. An event struct wraps a variant
 * with one alternative per known "type", and the read functions turn a line into that struct or an
 * error text. The describe overloads cover the alternatives that carry members, while read_json is
 * declared for the event as a whole, because which members to expect depends on the tag. The
 * sign-in event reuses the organisation and device records of the account answers.
 */
#pragma once
// The records of the "login" and "update" event streams: one JSON object per line, tagged by
// its "type" member, which may stand anywhere in the object. A "type" outside the known set
// reads as Unknown; a missing or non-text "type" does not read.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "cli/records/account.h"
#include "json/reader.h"
#include "json/result.h"

namespace tessmerel::cli {

// Unlike WhoamiAccount, the email is required here and only the name may be absent.
struct LoginAccount {
  std::string email;
  std::optional<std::string> name;
  bool operator==(const LoginAccount&) const = default;
};
inline void describe(json::Record& r, LoginAccount& v) {
  r.name("LoginAccount");
  r.required("email", v.email);
  r.optional("name", v.name);
}

struct LoginEvent {
  struct AuthorizeUrl {  // "authorize-url"
    std::string url;
    bool operator==(const AuthorizeUrl&) const = default;
  };
  // Carries nothing beyond its tag, hence no describe overload; the same holds for Unknown and
  // RestartingDaemon.
  struct Waiting {  // "waiting"
    bool operator==(const Waiting&) const = default;
  };
  struct SignedIn {  // "signed-in"
    LoginAccount account;
    std::optional<LoginOrganization> organization;
    std::optional<Named> device;
    bool operator==(const SignedIn&) const = default;
  };
  struct Error {  // "error"
    std::string code;
    std::string message;
    bool operator==(const Error&) const = default;
  };
  // Keeps neither the tag nor the other members, so a caller can skip such an event but cannot
  // tell which type it was. Two of them compare equal even if their tags differed.
  struct Unknown {  // any other "type"
    bool operator==(const Unknown&) const = default;
  };
  // A default-constructed LoginEvent holds the first alternative, an AuthorizeUrl with an empty
  // url, so look at the event only after the read has succeeded.
  std::variant<AuthorizeUrl, Waiting, SignedIn, Error, Unknown> event;
  bool operator==(const LoginEvent&) const = default;
};
inline void describe(json::Record& r, LoginEvent::AuthorizeUrl& v) {
  r.name("LoginEvent::AuthorizeUrl");
  r.required("url", v.url);
}
inline void describe(json::Record& r, LoginEvent::SignedIn& v) {
  r.name("LoginEvent::SignedIn");
  r.required("account", v.account);
  r.optional("organization", v.organization);
  r.optional("device", v.device);
}
inline void describe(json::Record& r, LoginEvent::Error& v) {
  r.name("LoginEvent::Error");
  r.required("code", v.code);
  r.required("message", v.message);
}
void read_json(const json::Value& v, LoginEvent& out);

struct UpdateEvent {
  struct Checking {  // "checking"
    std::string channel;
    bool operator==(const Checking&) const = default;
  };
  struct UpToDate {  // "up-to-date"
    std::string version;
    bool operator==(const UpToDate&) const = default;
  };
  struct Downloading {  // "downloading": received bytes out of total
    std::string version;
    // 64 bits wide because byte counts can pass 4294967295, the most that 32 bits hold. Nothing in
    // this struct or its describe keeps received within total or total above 0, so a percentage
    // needs its own check before dividing.
    std::uint64_t received = 0;
    std::uint64_t total = 0;
    bool operator==(const Downloading&) const = default;
  };
  struct Verifying {  // "verifying"
    std::string version;
    bool operator==(const Verifying&) const = default;
  };
  struct Installing {  // "installing"
    std::string version;
    bool operator==(const Installing&) const = default;
  };
  struct RestartingDaemon {  // "restarting-daemon"
    bool operator==(const RestartingDaemon&) const = default;
  };
  // Same members as RolledBack, but a separate type, so the variant itself tells the two outcomes
  // apart and a visitor need not compare versions.
  struct Updated {  // "updated"
    std::string from;
    std::string to;
    bool operator==(const Updated&) const = default;
  };
  struct RolledBack {  // "rolled-back"
    std::string from;
    std::string to;
    bool operator==(const RolledBack&) const = default;
  };
  struct Error {  // "error"
    std::string code;
    std::string message;
    bool operator==(const Error&) const = default;
  };
  struct Unknown {  // any other "type"
    bool operator==(const Unknown&) const = default;
  };
  // A new event type needs a struct, a place in this list, a describe overload if it has members,
  // and handling in read_json; until then its lines read as Unknown. Checking stands first and is
  // therefore what a default-constructed UpdateEvent holds.
  std::variant<Checking, UpToDate, Downloading, Verifying, Installing, RestartingDaemon, Updated,
               RolledBack, Error, Unknown>
      event;
  bool operator==(const UpdateEvent&) const = default;
};
inline void describe(json::Record& r, UpdateEvent::Checking& v) {
  r.name("UpdateEvent::Checking");
  r.required("channel", v.channel);
}
inline void describe(json::Record& r, UpdateEvent::UpToDate& v) {
  r.name("UpdateEvent::UpToDate");
  r.required("version", v.version);
}
// All three members are required: a progress line without a total is a read error, not a download
// with total 0.
inline void describe(json::Record& r, UpdateEvent::Downloading& v) {
  r.name("UpdateEvent::Downloading");
  r.required("version", v.version);
  r.required("received", v.received);
  r.required("total", v.total);
}
inline void describe(json::Record& r, UpdateEvent::Verifying& v) {
  r.name("UpdateEvent::Verifying");
  r.required("version", v.version);
}
inline void describe(json::Record& r, UpdateEvent::Installing& v) {
  r.name("UpdateEvent::Installing");
  r.required("version", v.version);
}
inline void describe(json::Record& r, UpdateEvent::Updated& v) {
  r.name("UpdateEvent::Updated");
  r.required("from", v.from);
  r.required("to", v.to);
}
inline void describe(json::Record& r, UpdateEvent::RolledBack& v) {
  r.name("UpdateEvent::RolledBack");
  r.required("from", v.from);
  r.required("to", v.to);
}
inline void describe(json::Record& r, UpdateEvent::Error& v) {
  r.name("UpdateEvent::Error");
  r.required("code", v.code);
  r.required("message", v.message);
}
void read_json(const json::Value& v, UpdateEvent& out);

// One line of the stream (already trimmed): the record, or the reader's message.
Result<LoginEvent, std::string> read_login_event(std::string_view line);
// An error result means the line could not be read as an event. A failure reported by the tool is
// a successful read holding the Error alternative, so callers have two separate cases to handle.
Result<UpdateEvent, std::string> read_update_event(std::string_view line);

}  // namespace tessmerel::cli
