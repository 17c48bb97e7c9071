/*
 * Converts the shell's variant records into other forms: an update status into what a page draws
 * or into log text, and a general link into a connection link. Each function visits the variant
 * and picks its branch by the held type at compile time, keeping no state.
 */
#include "shell/core/shell_types.h"

#include "json/text.h"

namespace tessmerel {

// The install flag decides whether a failed download keeps its version. DownloadFailed{"1.3.0",
// "disk full", true} becomes Failed with "disk full" and "1.3.0"; with false the version is left
// empty, as it is for a plain Failed.
UpdateStatusView to_status_view(const AppUpdateStatus& status) {
  using S = AppUpdateStatus;
  using V = UpdateStatusView;
  return std::visit(
      [](const auto& v) -> UpdateStatusView {
        using T = std::decay_t<decltype(v)>;
        // The final else stands for DownloadFailed. A new alternative without its own branch would
        // land there too, and compile only if it had the same fields.
        if constexpr (std::is_same_v<T, S::NotConfigured>) return {V::NotConfigured{}};
        else if constexpr (std::is_same_v<T, S::UpToDate>) return {V::UpToDate{}};
        else if constexpr (std::is_same_v<T, S::Available>) return {V::Available{v.version}};
        else if constexpr (std::is_same_v<T, S::Downloading>)
          return {V::Downloading{v.version, v.percent}};
        else if constexpr (std::is_same_v<T, S::Ready>) return {V::Ready{v.version}};
        else if constexpr (std::is_same_v<T, S::Failed>) return {V::Failed{v.message, std::nullopt}};
        else return {V::Failed{v.message, v.install ? std::optional<std::string>(v.version) : std::nullopt}};
      },
      status.value);
}

// Texts go through json::quoted, while percent is printed as a number: std::to_string promotes the
// 8-bit value to int, so 40 gives "40". The install flag of a failed download is not shown.
std::string debug_text(const AppUpdateStatus& status) {
  using S = AppUpdateStatus;
  return std::visit(
      [&](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, S::NotConfigured>) return "NotConfigured";
        else if constexpr (std::is_same_v<T, S::UpToDate>) return "UpToDate";
        else if constexpr (std::is_same_v<T, S::Available>) return "Available(" + json::quoted(v.version) + ")";
        else if constexpr (std::is_same_v<T, S::Downloading>)
          return "Downloading { version: " + json::quoted(v.version) + ", percent: " + std::to_string(v.percent) + " }";
        else if constexpr (std::is_same_v<T, S::Ready>) return "Ready(" + json::quoted(v.version) + ")";
        else if constexpr (std::is_same_v<T, S::Failed>) return "Failed(" + json::quoted(v.message) + ")";
        else return "DownloadFailed { version: " + json::quoted(v.version) + ", message: " + json::quoted(v.message) + " }";
      },
      status.value);
}

}  // namespace tessmerel

namespace tessmerel {

std::optional<ConnectionLink> as_connection_link(const DeepLink& link) {
  return std::visit(
      [](const auto& l) -> std::optional<ConnectionLink> {
        using T = std::decay_t<decltype(l)>;
        // The link's type alone decides, not its contents. A kind from which a ConnectionLink can
        // be constructed is copied into one; the others give an empty optional.
        if constexpr (std::is_constructible_v<ConnectionLink, T>)
          return ConnectionLink{l};
        else
          return std::nullopt;
      },
      link);
}

}  // namespace tessmerel
