#pragma once

#include <chrono>

#include "common/failure.hpp"
#include "common/unix_seconds.hpp"

namespace clocksync {

using Deadline = std::chrono::steady_clock::time_point;

// What one exchange brings: the server's transmit seconds, and the deadline of that exchange.
// Past it the answer is older than the exchange allows (the program was stopped meanwhile, say):
// it then sets nothing and shows nothing.
struct ServerTime {
    UnixSeconds seconds;
    Deadline deadline;
};

// Throws Failure once deadline has passed.
inline void requireBefore(Deadline deadline) {
    if (std::chrono::steady_clock::now() >= deadline) {
        throw Failure("the answer is older than its exchange's deadline");
    }
}

}  // namespace clocksync
