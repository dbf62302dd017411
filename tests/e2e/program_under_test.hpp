#pragma once

#include <cstdlib>
#include <string>

namespace clocksync::testing {

// The clocksync that end-to-end tests run: $CLOCKSYNC_PROGRAM when set (a packaged or installed
// copy), else the one this build made.
inline std::string programUnderTest() {
    const char* chosen = std::getenv("CLOCKSYNC_PROGRAM");
    return chosen != nullptr && *chosen != '\0' ? chosen : CLOCKSYNC_BINARY;
}

}  // namespace clocksync::testing
