#pragma once
// The log with its file opened on the blocking pool, off the caller's thread (the main thread
// at start-up, where opening it would hold up the first window): the lines logged until the
// file is open are kept in memory, with their own time, and written to it first, in their
// order; as the file itself, they are the newest of about its `max_bytes`, so an opening that
// hangs does not grow them without end. A file that cannot be opened is reported on stderr as by init(), and those lines are
// then on standard output only.
#include <chrono>

#include "platform/services/log.h"

namespace tessmerel::log {

// As init(config), but for the file's opening.
void init_opening_file_on_pool(const LogConfig& config);

// Waits (at most `limit`) until the file of the last init_opening_file_on_pool() is open with
// its early lines written, or its failure reported; true when that is done or there is nothing
// to wait for (init() was called since).
bool wait_for_file(std::chrono::milliseconds limit);

}  // namespace tessmerel::log
