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

// The clock interposer to preload, built for the program's processor: $CLOCKSYNC_FAKE_CLOCK when
// the program runs under an emulator, else this build's.
inline std::string fakeClockLibrary() {
    return chosenOr("CLOCKSYNC_FAKE_CLOCK", FAKE_CLOCK_LIBRARY);
}

// The hosts module that reports where the name service runs (e2e/nss_probe.cpp), built for the
// program's processor: $CLOCKSYNC_NSS_PROBE when the program runs under an emulator, else this
// build's.
inline std::string nssProbeLibrary() {
    return chosenOr("CLOCKSYNC_NSS_PROBE", NSS_PROBE_LIBRARY);
}

// Adds folder to where the program's loader finds libraries: in the program's environment, or in
// the emulator's own setting of the guest's path (-E LD_LIBRARY_PATH=...), which would override it.
inline void findLibrariesIn(const std::string& folder, Command& program,
                            std::vector<std::string>& environment) {
    const std::string setting = "LD_LIBRARY_PATH=";
    for (std::string& word : program.emulator) {
        if (word.starts_with(setting)) {
            word += ":" + folder;
            return;
        }
    }
    environment.push_back(setting + folder);
}

// Under an emulator: $CLOCKSYNC_LANDLOCK_ABI, a program built for the same processor that prints
// the Landlock version the emulator passes on (0: none).
inline Command landlockAbiProgram() {
    return {programUnderTest().emulator, chosenOr("CLOCKSYNC_LANDLOCK_ABI", "")};
}

}  // namespace clocksync::testing
