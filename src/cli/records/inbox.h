#pragma once
// The records of the "desktop notifications --json" stream: one event per line. Each record
// is an object (keys in any order, "type" anywhere) or, equally, an array of its values in
// declaration order: an event as [tag, values…], a row as 4 or 5 values (detail last and
// optional), a label and an actor as exactly 2 values.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "json/reader.h"
#include "json/result.h"

namespace tessmerel::cli {

struct InboxLabel {
  std::optional<std::string> ref;
  std::string title;
  bool operator==(const InboxLabel&) const = default;
};
inline void describe(json::Record& r, InboxLabel& v) {
  r.name("InboxLabel");
  r.array_form();
  r.optional("ref", v.ref);
  r.required("title", v.title);
}

struct InboxActor {
  std::optional<std::string> harness;  // the coding-agent program that acted
  std::optional<std::string> name;
  bool operator==(const InboxActor&) const = default;
};
inline void describe(json::Record& r, InboxActor& v) {
  r.name("InboxActor");
  r.array_form();
  r.optional("harness", v.harness);
  r.optional("name", v.name);
}

struct InboxRow {
  std::string id;
  std::string kind;  // "plan.ready", "session.assigned", …
  InboxLabel label;
  InboxActor actor;
  json::JsonObject detail;  // missing: an empty object; a repeated key keeps its last value
  bool operator==(const InboxRow&) const = default;
};
inline void describe(json::Record& r, InboxRow& v) {
  r.name("InboxRow");
  r.array_form();
  r.required("id", v.id);
  r.required("kind", v.kind);
  r.required("label", v.label);
  r.required("actor", v.actor);
  r.defaulted("detail", v.detail);
}

// "notification.created": an inbox row was created.
struct NotificationCreated {
  std::string project_id;
  InboxRow notification;
  std::uint64_t unread = 0;
  bool operator==(const NotificationCreated&) const = default;
};

struct NotificationEvent {
  using Created = NotificationCreated;
  struct Unknown {  // any other "type"; its other members are ignored
    bool operator==(const Unknown&) const = default;
  };
  std::variant<Created, Unknown> event;
  bool operator==(const NotificationEvent&) const = default;
};
inline void describe(json::Record& r, NotificationCreated& v) {
  r.name("NotificationEvent::Created");
  r.array_form();
  r.required("projectId", v.project_id);
  r.required("notification", v.notification);
  r.required("unread", v.unread);
}
void read_json(const json::Value& v, NotificationEvent& out);

Result<NotificationEvent, std::string> read_notification_event(std::string_view line);

}  // namespace tessmerel::cli
