#include "program_runner.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

namespace clocksync::testing {

namespace {

using namespace std::chrono_literals;

// Long enough for two whole exchanges and Wine's or valgrind's start.
constexpr auto PromptDeadline = 30s;

int millisecondsUntil(std::chrono::steady_clock::time_point deadline) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return static_cast<int>(std::max(left.count(), std::chrono::milliseconds::rep{0}));
}

// Waits for the program to exit until deadline; false if it did not.
bool exitedBy(pid_t pid, std::chrono::steady_clock::time_point deadline, int& status) {
    for (;;) {
        const pid_t got = ::waitpid(pid, &status, WNOHANG);
        if (got == pid || (got < 0 && errno != EINTR)) {
            return got == pid;
        }
        if (millisecondsUntil(deadline) == 0) {
            return false;
        }
        ::poll(nullptr, 0, 1);
    }
}

std::vector<char*> nullTerminated(std::vector<std::string>& strings) {
    std::vector<char*> pointers;
    for (std::string& s : strings) {
        pointers.push_back(s.data());
    }
    pointers.push_back(nullptr);
    return pointers;
}

void giveInput(int& input, const std::string& text) {
    [[maybe_unused]] auto ignored = ::write(input, text.data(), text.size());
    ::close(input);
    input = -1;
}

}  // namespace

ProgramRun runProgram(const Command& program, const ProgramOptions& options) {
    int input[2];
    int output[2];
    if (::pipe2(input, O_CLOEXEC) != 0 || ::pipe2(output, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
    if (options.standardStreamsOnly) {
        posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    }

    std::vector<std::string> argv = program.emulator;
    argv.push_back(program.path);
    argv.insert(argv.end(), options.arguments.begin(), options.arguments.end());
    std::vector<std::string> envp = options.environment;

    const auto start = std::chrono::steady_clock::now();
    pid_t pid;
    const std::string& path = argv.front();
    const int spawned = ::posix_spawn(&pid, path.c_str(), &actions, nullptr,
                                      nullTerminated(argv).data(), nullTerminated(envp).data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(input[0]);
    ::close(output[1]);
    if (spawned != 0) {
        ::close(input[1]);
        ::close(output[0]);
        throw std::runtime_error("cannot start " + path);
    }
    if (options.started) {
        options.started(pid);
    }

    ::signal(SIGPIPE, SIG_IGN);
    int toProgram = input[1];
    if (options.inputWaitingFromTheStart) {
        giveInput(toProgram, options.input);
    }
    ProgramRun run{};
    // Until the input was given, the wait is for the prompt; then for the program's end.
    auto deadline = start + PromptDeadline;
    const auto inputGiven = [&deadline, &options] {
        deadline = std::chrono::steady_clock::now() + options.endDeadline;
    };
    if (toProgram < 0) {
        inputGiven();
    }
    const auto hung = [&](const std::string& how) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        if (toProgram >= 0) {
            ::close(toProgram);
        }
        ::close(output[0]);
        throw std::runtime_error(path + " " + how + "; it showed: \"" + run.output + "\"");
    };
    for (;;) {
        pollfd readable{output[0], POLLIN, 0};
        const int ready = ::poll(&readable, 1, millisecondsUntil(deadline));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready == 0 && toProgram >= 0) {
            ::close(toProgram);  // no prompt in time: input ends unanswered
            toProgram = -1;
            inputGiven();
            continue;
        }
        if (ready == 0) {
            hung("did not close its output within " + std::to_string(options.endDeadline.count()) +
                 " ms of its input, and was killed");
        }
        char buffer[4096];
        const ssize_t got = ready > 0 ? ::read(output[0], buffer, sizeof buffer) : -1;
        if (got <= 0) {
            break;
        }
        run.output.append(buffer, static_cast<std::size_t>(got));
        if (toProgram >= 0 && run.output.ends_with(PromptText)) {
            run.promptShown = true;
            if (options.atThePrompt) {
                options.atThePrompt(pid);
            }
            giveInput(toProgram, options.input);
            inputGiven();
        }
    }
    int status = 0;
    if (!exitedBy(pid, deadline, status)) {
        hung("closed its output but did not exit within " +
             std::to_string(options.endDeadline.count()) + " ms of its input, and was killed");
    }
    if (toProgram >= 0) {
        ::close(toProgram);
    }
    ::close(output[0]);
    run.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    run.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

}  // namespace clocksync::testing
