// A parsed tessmerel:// link: one variant per route. The link grammar (shell/links) makes them,
// the dispatcher acts on them and hands the connection routes, as a ConnectionLink, to the
// connection services. A link owns its texts; it is moved whole into the task that follows it
// or into the boot's queue.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace tessmerel {

// The sign-in screen a link asks for ("signup", "join").
enum class SignInIntent : std::uint8_t { Signup = 0, Join = 1 };

struct OpenLink {
  std::string path;
  bool operator==(const OpenLink&) const = default;
};
struct LocalLink { bool operator==(const LocalLink&) const = default; };
struct TeamLink {
  std::optional<std::string> path;
  std::optional<std::string> organization_id;
  bool operator==(const TeamLink&) const = default;
};
struct AuthLoginLink {
  std::optional<std::string> organization_id;
  std::optional<SignInIntent> screen;
  bool operator==(const AuthLoginLink&) const = default;
};
struct AuthLogoutLink { bool operator==(const AuthLogoutLink&) const = default; };
struct AuthDoneLink { bool operator==(const AuthDoneLink&) const = default; };
struct CheckUpdatesLink { bool operator==(const CheckUpdatesLink&) const = default; };

// The connection routes: the list ("tessmerel://connections"), the manage page, a connect, and
// the keyed changes from This machine's page.
struct ConnectionsLink { bool operator==(const ConnectionsLink&) const = default; };
struct ConnectionsManageLink { bool operator==(const ConnectionsManageLink&) const = default; };
struct ConnectLink {
  std::string to;
  bool operator==(const ConnectLink&) const = default;
};
struct ConnectionAddLink {
  std::string key, request, label, target;
  bool operator==(const ConnectionAddLink&) const = default;
};
struct ConnectionRemoveLink {
  std::string key, id;
  bool operator==(const ConnectionRemoveLink&) const = default;
};
struct ConnectionCheckLink {
  std::string key, id;
  bool operator==(const ConnectionCheckLink&) const = default;
};
using ConnectionLink = std::variant<ConnectionsLink, ConnectionsManageLink, ConnectLink, ConnectionAddLink,
                                    ConnectionRemoveLink, ConnectionCheckLink>;

using DeepLink = std::variant<OpenLink, LocalLink, TeamLink, AuthLoginLink, AuthLogoutLink, AuthDoneLink,
                              CheckUpdatesLink, ConnectionsLink, ConnectionsManageLink, ConnectLink,
                              ConnectionAddLink, ConnectionRemoveLink, ConnectionCheckLink>;

// The connection route of a link, for the connection services; none for the other routes.
std::optional<ConnectionLink> as_connection_link(const DeepLink& link);

}  // namespace tessmerel
