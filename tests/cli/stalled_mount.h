#pragma once
// A folder on a mount that stopped answering, as a network drive does when its server goes
// away: the file system of freezing_mount.h frozen from the start, which answers the kernel's
// greeting and then reads every request without ever answering it. A process that looks
// anything up below the mount point waits in the kernel, uninterruptibly once the request has
// been read, until release() (or the destructor) aborts the connection: its wait then fails.
//
// Mounting needs /dev/fuse and the right to mount (root with CAP_SYS_ADMIN); where either is
// missing, mounted() is false and why() says so, for a test to skip with.
#include <filesystem>
#include <utility>

#include "cli/freezing_mount.h"

namespace tessmerel::cli::testing {

class StalledMount : public FreezingMount {
 public:
  // Mounts on `folder` (which must exist and be empty).
  explicit StalledMount(std::filesystem::path folder) : FreezingMount(std::move(folder)) { freeze(); }
};

}  // namespace tessmerel::cli::testing
