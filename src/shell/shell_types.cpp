/*
 * Turns the shell's own update status into the form the pages draw, carrying over the version,
 * percent or message that goes with it.
 */
#include "shell/shell_types.h"

namespace tessmerel {

UpdateStatusView to_status_view(const AppUpdateStatus& status) {
  using S = AppUpdateStatus;
  using V = UpdateStatusView;
  return std::visit(
      [](const auto& v) -> UpdateStatusView {
        using T = std::decay_t<decltype(v)>;
        // The last branch takes DownloadFailed and keeps only its message, so a failed download of
        // 2.1 is drawn like a failed check. A new alternative without a `message` stops the build
        // there until it gets its own branch.
        if constexpr (std::is_same_v<T, S::NotConfigured>) return {V::NotConfigured{}};
        else if constexpr (std::is_same_v<T, S::UpToDate>) return {V::UpToDate{}};
        else if constexpr (std::is_same_v<T, S::Available>) return {V::Available{v.version}};
        else if constexpr (std::is_same_v<T, S::Downloading>)
          return {V::Downloading{v.version, v.percent}};
        else if constexpr (std::is_same_v<T, S::Ready>) return {V::Ready{v.version}};
        else if constexpr (std::is_same_v<T, S::Failed>) return {V::Failed{v.message}};
        else return {V::Failed{v.message}};
      },
      status.value);
}

}  // namespace tessmerel
