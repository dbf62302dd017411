#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace clocksync::testing {

struct ProgramRun {
    std::string output;  // everything written to standard output
    int exitStatus;      // -1 if it did not exit normally
    std::chrono::milliseconds elapsed;
};

struct ProgramOptions {
    std::vector<std::string> arguments;
    std::vector<std::string> environment;  // NAME=value, the whole environment
    std::optional<std::string> input;      // written to standard input, which is then closed
};

// Runs the program to its end and returns what it showed.
ProgramRun runProgram(const std::string& path, const ProgramOptions& options);

}  // namespace clocksync::testing
