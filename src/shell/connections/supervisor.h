// The connection supervisor (supervise_connection is declared with the connect).
#pragma once

#include <chrono>
#include <cstdint>

namespace tessmerel::connections {

// The pause before reconnect attempt n (from 0): 0, then 5, 10, 20, 40 and 60 s from then on.
std::chrono::seconds reconnect_pause(std::uint32_t attempt);

}  // namespace tessmerel::connections
