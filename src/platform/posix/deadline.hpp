#pragma once

#include <chrono>

namespace clocksync::platform {

// What is left of a wait until deadline, in poll's milliseconds: rounded up, so that a wait never
// ends before its deadline, and 0 once it has passed.
inline int remainingMilliseconds(std::chrono::steady_clock::time_point deadline) {
    using namespace std::chrono;
    const auto left = ceil<milliseconds>(deadline - steady_clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(left);
}

}  // namespace clocksync::platform
