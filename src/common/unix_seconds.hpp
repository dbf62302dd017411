#pragma once

#include <cstdint>

namespace clocksync {

// Whole seconds since 1970-01-01 00:00:00 UTC. Signed and 64-bit: an NTP era-0 timestamp minus
// the epoch offset ranges from about -2.2e9 to +2.1e9, beyond a signed 32-bit integer.
using UnixSeconds = std::int64_t;

}  // namespace clocksync
