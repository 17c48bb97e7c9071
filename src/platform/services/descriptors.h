#pragma once
// The room left in the process's descriptor table. The web engine ends the whole process when
// it cannot get a descriptor (a socket for a new web process, shared memory for a frame), so
// work the application starts on its own (a web process started ahead, windows made ahead)
// waits while the room is short, and outside clients may hold only a few.
#include <cstddef>
#include <optional>

namespace tessmerel::platform {

// Descriptors kept for the engine's work of the moment (the frames its pages send, a new view):
// no connection from outside is taken, and no window made, with fewer left.
inline constexpr std::size_t kEngineReserve = 8;
// What the start of a web process takes in this process, with a little to spare (measured:
// 6 to 8, most of them kept while it runs).
inline constexpr std::size_t kWebProcessStart = 8;

// How many more descriptors the process may open now: its soft RLIMIT_NOFILE less the ones
// open (counted in /proc/self/fd). 0 when not even the count can be opened; nothing when the
// count cannot be had otherwise (no /proc) or the limit is unlimited. Any thread.
std::optional<std::size_t> descriptors_left();

// Whether at least `wanted` descriptors are left; true when that cannot be told (as before the
// check existed).
bool descriptors_to_spare(std::size_t wanted);
// The descriptors left when they are fewer than `wanted` (for a message that tells how many);
// nothing when there are enough or that cannot be told, as descriptors_to_spare.
std::optional<std::size_t> descriptors_short_of(std::size_t wanted);

}  // namespace tessmerel::platform
