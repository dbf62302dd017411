#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace clocksync::testing {

struct ProgramRun {
    std::string output;  // everything written to standard output
    int exitStatus;      // -1 if it did not exit normally
    std::chrono::milliseconds elapsed;
    bool promptShown;  // the prompt arrived on standard output before the input was given
};

struct ProgramOptions {
    std::vector<std::string> arguments;
    std::vector<std::string> environment;  // NAME=value, the whole environment
    // What the user types; standard input ends after it. It is typed once the prompt has shown,
    // as a person answers it, or is waiting in the pipe from the start, as a script gives it.
    std::string input = "\n";
    bool inputWaitingFromTheStart = false;
    // Called with the program's process id as it starts, and once the prompt shows (before the
    // input is given), so that a test can look at the running program.
    std::function<void(pid_t)> started = nullptr;
    std::function<void(pid_t)> atThePrompt = nullptr;
    // How long the program may take, once its input was given or ended, to close its output and
    // exit.
    std::chrono::milliseconds endDeadline = std::chrono::seconds(30);
    // Started with its standard streams alone, none of the descriptors the test was started with.
    bool standardStreamsOnly = false;
};

// A program to start, and the emulator that runs it when it is built for another processor: the
// emulator's command line, which the program's path and arguments follow.
struct Command {
    Command(std::string path) : path(std::move(path)) {}
    Command(const char* path) : path(path) {}
    Command(std::vector<std::string> emulator, std::string path)
        : emulator(std::move(emulator)), path(std::move(path)) {}

    std::vector<std::string> emulator;
    std::string path;
};

// The prompt that the program ends on, without a line break.
inline const std::string PromptText = "按 Enter 关闭窗口";

// Runs the program to its end and returns what it showed. A program that does not show the prompt
// within 30 seconds gets its input ended without the answer, so it fails rather than hangs. One
// that has not closed its output and exited by options.endDeadline after that is killed, and the
// run throws std::runtime_error with what it showed: the case that ran it fails, under its name.
ProgramRun runProgram(const Command& program, const ProgramOptions& options);

}  // namespace clocksync::testing
