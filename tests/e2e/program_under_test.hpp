#pragma once

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "program_runner.hpp"

namespace clocksync::testing {

// Reads a setting of the end-to-end tests from the environment, or gives the default.
inline std::string chosenOr(const char* variable, const std::string& otherwise) {
    const char* chosen = std::getenv(variable);
    return chosen != nullptr && *chosen != '\0' ? chosen : otherwise;
}

// The clocksync that end-to-end tests run: $CLOCKSYNC_PROGRAM when set (a packaged or installed
// copy), else the one this build made. A program built for another processor runs under
// $CLOCKSYNC_EMULATOR, the emulator's command line in words separated by spaces (qemu-arm-static
// -L /usr/arm-linux-gnueabihf).
inline Command programUnderTest() {
    std::istringstream words(chosenOr("CLOCKSYNC_EMULATOR", ""));
    std::vector<std::string> emulator;
    for (std::string word; words >> word;) {
        emulator.push_back(word);
    }
    return {emulator, chosenOr("CLOCKSYNC_PROGRAM", CLOCKSYNC_BINARY)};
}

// What the tests load into the program or run as it is run, built for its processor:
// $CLOCKSYNC_FAKE_CLOCK and $CLOCKSYNC_LANDLOCK_ABI when it runs under an emulator.
inline std::string fakeClockLibrary() {
    return chosenOr("CLOCKSYNC_FAKE_CLOCK", FAKE_CLOCK_LIBRARY);
}

inline Command landlockAbiProgram() {
    return {programUnderTest().emulator, chosenOr("CLOCKSYNC_LANDLOCK_ABI", LANDLOCK_ABI_PROGRAM)};
}

}  // namespace clocksync::testing
