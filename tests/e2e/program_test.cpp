// The built program, as a user runs it, against a scripted server at the built-in host name and
// port, inside a network namespace of its own and without the right to set the clock.
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "isolation.hpp"
#include "outcomes.hpp"
#include "program_runner.hpp"
#include "program_under_test.hpp"
#include "sntp/query.hpp"
#include "support/child_processes.hpp"
#include "support/scripted_resolver.hpp"

namespace clocksync {
namespace {

using namespace std::chrono_literals;
using testing::OutcomeCase;
using testing::ScriptedServer;

const testing::Dialogue Linux{"\n"};

// Central European time, given as a rule so the test needs no zone database.
constexpr const char* Zone = "TZ=CET-1CEST,M3.5.0,M10.5.0/3";
// The second the clock is set to: the last of winter time, just before the one shown. Its
// fraction is just below one, so a program that rounds asks for the next second.
constexpr std::uint32_t TimeToSet = testing::SummerTimeBegins - 1;

testing::Reply replyFor(const OutcomeCase::Answer& answer) {
    using Served = OutcomeCase::Served;
    testing::Reply reply = answer.served == Served::TimeToSet ? testing::secondsAt(TimeToSet, ~0u)
                           : answer.served == Served::TimeToShow
                               ? testing::secondsAt(testing::SummerTimeBegins)
                           : answer.served == Served::Before1970 ? testing::secondsAt(TIME_1970 - 1)
                                                                 : testing::ofSize(answer.size);
    return answer.nonsenseHeader ? testing::withNonsenseHeader(reply) : reply;
}

// How long past its expected waits a run may take: the program's own work is a few milliseconds.
constexpr auto Margin = 1s;

class Program : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0), 0);
        char path[] = "/tmp/clocksync-clock-XXXXXX";
        const int fd = ::mkstemp(path);
        ASSERT_GE(fd, 0);
        ::close(fd);
        clockLog_ = path;
        resolver().takeLookups();
    }
    void TearDown() override {
        std::remove(clockLog_.c_str());
        resolver().behave(testing::ScriptedResolver::Behaviour::Answers);
    }

    static testing::ScriptedResolver& resolver() { return testing::builtInNameResolver(); }

    // The program with the clock interposer: a clock that accepts, or refuses like the system.
    testing::ProgramRun run(testing::ProgramOptions options, bool clockRefuses = false) {
        options.environment = {Zone, "LD_PRELOAD=" + testing::fakeClockLibrary(),
                               "FAKE_CLOCK_LOG=" + clockLog_};
        if (clockRefuses) {
            options.environment.push_back("FAKE_CLOCK_REFUSE=1");
        }
        return testing::runProgram(testing::programUnderTest(), options);
    }

    // Every clock_settime call seen, as "clock seconds nanoseconds" lines.
    std::string clockCalls() const {
        std::ifstream log(clockLog_);
        std::stringstream text;
        text << log.rdbuf();
        return text.str();
    }

    static std::string expectedClockCall() {
        return "0 " + std::to_string(TimeToSet - TIME_1970) + " 0\n";
    }

    std::string clockLog_;
};

class ProgramOutcome : public Program, public ::testing::WithParamInterface<OutcomeCase> {};

TEST_P(ProgramOutcome, ShowsTheOutcomeAndWaitsForEnter) {
    const OutcomeCase& c = GetParam();
    const testing::OutcomeSystem linuxProgram{
        .dialogue = Linux,
        .replyFor = [](const OutcomeCase&,
                       const OutcomeCase::Answer& answer) { return replyFor(answer); },
        .run = [this](const OutcomeCase& row) { return run({}, row.clockRefuses); },
        .startUp = Margin};
    testing::runAndCheckOutcome(c, linuxProgram);

    // This process is the subreaper of everything it starts, so a process that the program leaves
    // behind comes here once the program has exited.
    const std::vector<pid_t> left = testing::childProcesses();
    EXPECT_TRUE(left.empty()) << "the program left " << left.size() << " process(es) behind";
    for (const pid_t pid : left) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    EXPECT_EQ(clockCalls(), c.clockCalled() ? expectedClockCall() : "")
        << "whole second, nanoseconds 0";
}

INSTANTIATE_TEST_SUITE_P(Outcomes, ProgramOutcome, ::testing::ValuesIn(testing::sharedOutcomes()),
                         [](const auto& info) { return std::string(info.param.name); });

class ProgramInput : public Program, public ::testing::WithParamInterface<testing::InputCase> {};

TEST_P(ProgramInput, EndsOnceALineIsReadOrWithNonZeroStatusAtEndOfInput) {
    const testing::InputCase& c = GetParam();
    ScriptedServer server(testing::servingInTurn({testing::secondsAt(TIME_1970 - 1)}), Port);
    const auto result =
        run({.input = c.typed("\n"), .inputWaitingFromTheStart = c.waitingFromTheStart});
    EXPECT_EQ(result.output, Linux.failure() + testing::PromptText);
    EXPECT_EQ(result.promptShown, !c.waitingFromTheStart);
    if (c.exitsZero) {
        EXPECT_EQ(result.exitStatus, 0);
    } else {
        EXPECT_NE(result.exitStatus, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Inputs, ProgramInput, ::testing::ValuesIn(testing::inputCases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Program, IgnoresCommandLineArguments) {
    ScriptedServer server(testing::servingInTurn({testing::secondsAt(TimeToSet),
                                                  testing::secondsAt(testing::SummerTimeBegins)}),
                          Port);
    const auto result = run({.arguments = {"--help", "-s", "time.example"}});
    EXPECT_EQ(result.output,
              Linux.success() + Linux.line(testing::SummerTimeBeginsLine) + testing::PromptText);
    EXPECT_EQ(result.exitStatus, 0);
}

// Each case of the outcome table is a process of its own, so the values of two runs meet here.
TEST_F(Program, EachRunSendsValuesOfItsOwn) {
    for (int runs = 0; runs < 2; ++runs) {
        ScriptedServer server(
            testing::servingInTurn(
                {testing::secondsAt(TimeToSet), testing::secondsAt(testing::SummerTimeBegins)}),
            Port);
        const auto result = run({});
        EXPECT_EQ(result.output, Linux.success() + Linux.line(testing::SummerTimeBeginsLine) +
                                     testing::PromptText);
        const auto requests = server.requests();
        ASSERT_EQ(requests.size(), 2u);
        for (const auto& request : requests) {
            testing::expectFreshClientRequest(request.bytes);
        }
    }
}

TEST_F(Program, WithoutTheRightToSetTheClockReportsFailure) {
    // The program as shipped, with the system's own clock call (which refuses: no right).
    ScriptedServer server(testing::answerWith(testing::replyWithSeconds(TimeToSet)), Port);
    const auto result = testing::runProgram(testing::programUnderTest(), {.environment = {Zone}});
    EXPECT_EQ(result.output, Linux.failure() + testing::PromptText);
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(server.requests().size(), 1u);
}

// The state letter of a process, as /proc/PID/stat shows it: S sleeping, T stopped, ...
char stateOf(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const auto end = line.rfind(')');  // after the command's name, which may hold anything
    return end != std::string::npos && end + 2 < line.size() ? line[end + 2] : '?';
}

// The account a process runs as, its real uid and gid.
std::pair<uid_t, gid_t> accountOf(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::pair<uid_t, gid_t> account{0, 0};
    for (std::string line; std::getline(status, line);) {
        std::istringstream words(line);
        std::string field;
        words >> field;
        if (field == "Uid:") {
            words >> account.first;
        } else if (field == "Gid:") {
            words >> account.second;
        }
    }
    return account;
}

// Sends signal to pid from a process of the given account, as any process of that account may:
// true if the kernel let it.
bool signalAs(std::pair<uid_t, gid_t> account, pid_t pid, int signal) {
    const pid_t sender = ::fork();
    if (sender == 0) {
        const bool sent = ::setgroups(0, nullptr) == 0 &&
                          ::setresgid(account.second, account.second, account.second) == 0 &&
                          ::setresuid(account.first, account.first, account.first) == 0 &&
                          ::kill(pid, signal) == 0;
        ::_exit(sent ? 0 : 1);
    }
    int status = 0;
    return sender > 0 && ::waitpid(sender, &status, 0) == sender && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
}

bool waitForState(pid_t pid, char state) {
    for (int tries = 0; tries < 500; ++tries) {
        if (stateOf(pid) == state) {
            return true;
        }
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

struct HeldAnswer {
    const char* name;
    std::size_t exchange;  // the exchange whose answer waits while the program is stopped
    std::string expectedOutput;
    bool clockCalled;
};

void PrintTo(const HeldAnswer& c, std::ostream* out) {
    *out << c.name;
}

class ProgramStopped : public Program, public ::testing::WithParamInterface<HeldAnswer> {};

// A process of the program's own account stops it while it waits for the reply, and continues it
// once the exchange's deadline has passed, the reply waiting meanwhile: an answer that old sets no
// clock and shows no time.
TEST_P(ProgramStopped, AnAnswerHeldPastItsDeadlineSetsAndShowsNothing) {
    const HeldAnswer& c = GetParam();
    std::atomic<pid_t> program{0};
    std::atomic<bool> stoppedAndContinued{false};
    std::size_t requests = 0;
    const std::vector<std::uint32_t> served{TimeToSet, testing::SummerTimeBegins};
    testing::ProgramRun result;
    {
        ScriptedServer server(
            [&](ScriptedServer& self, const ScriptedServer::Request& request) {
                const auto arrived = std::chrono::steady_clock::now();
                const std::size_t exchange = requests++;
                const auto reply = testing::replyWithSeconds(served.at(exchange));
                if (exchange != c.exchange) {
                    self.reply(request, reply);
                    return;
                }
                // The runner names the program once posix_spawn has returned, which on a loaded
                // machine may come after the program's request.
                for (int tries = 0; program == 0 && tries < 500; ++tries) {
                    std::this_thread::sleep_for(10ms);
                }
                // Stopped while it sleeps in its wait for the reply, by its own account's right.
                const auto account = accountOf(program);
                const bool stopped = waitForState(program, 'S') &&
                                     signalAs(account, program, SIGSTOP) &&
                                     waitForState(program, 'T');
                self.reply(request, reply);
                std::this_thread::sleep_until(arrived + ExchangeTimeout + 500ms);
                stoppedAndContinued = stopped && signalAs(account, program, SIGCONT);
            },
            Port);
        result = run({.started = [&program](pid_t pid) { program = pid; }});
    }  // the server's thread has ended: the program may exit once continued, before it is noted
    ASSERT_TRUE(stoppedAndContinued) << "the test could not stop and continue the program";
    EXPECT_EQ(result.output, c.expectedOutput + testing::PromptText);
    EXPECT_EQ(clockCalls(), c.clockCalled ? expectedClockCall() : "");
}

INSTANTIATE_TEST_SUITE_P(HeldAnswers, ProgramStopped,
                         ::testing::Values(HeldAnswer{"FirstExchange", 0, Linux.failure(), false},
                                           HeldAnswer{"SecondExchange", 1,
                                                      Linux.success() + Linux.failure(), true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Program, NothingListeningFailsAtOnce) {
    const auto result = run({});
    EXPECT_EQ(result.output, Linux.failure() + testing::PromptText);
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_LT(result.elapsed, 1s);
    EXPECT_EQ(resolver().takeLookups(), 1u);
    EXPECT_EQ(clockCalls(), "");
}

struct Hang {
    const char* name;
    const char* script;  // run by sh, with the prompt as $0
    const char* seen;    // what the failure says of it
};

void PrintTo(const Hang& hang, std::ostream* out) {
    *out << hang.name;
}

class RunnerBound : public ::testing::TestWithParam<Hang> {};

// The runner's own bound: a program that hangs once its input was given is killed at the bound,
// and the case that ran it fails with what it showed, rather than the suite at CTest's timeout.
TEST_P(RunnerBound, EndsAProgramThatHangsAfterItsInputAndSaysWhatItSaw) {
    const Hang& hang = GetParam();
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0), 0);
    testing::ProgramOptions options{{"-c", hang.script, testing::PromptText},
                                    {"PATH=/usr/bin:/bin"}};
    options.endDeadline = 1s;
    const auto start = std::chrono::steady_clock::now();
    std::string failure = "(none)";
    try {
        testing::runProgram("/bin/sh", options);
    } catch (const std::runtime_error& e) {
        failure = e.what();
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s + Margin);
    EXPECT_NE(failure.find(hang.seen), std::string::npos) << failure;
    EXPECT_NE(failure.find("it showed: \"" + testing::PromptText + "\""), std::string::npos)
        << failure;
    EXPECT_EQ(testing::childProcesses(), std::vector<pid_t>{}) << "the runner left the program";
}

INSTANTIATE_TEST_SUITE_P(
    Hangs, RunnerBound,
    ::testing::Values(Hang{"OutputOpen", "printf %s \"$0\"; read -r line; exec sleep 60",
                           "did not close its output within 1000 ms"},
                      Hang{"OutputClosed",
                           "printf %s \"$0\"; read -r line; exec >&-; exec sleep 60",
                           "closed its output but did not exit within 1000 ms"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace clocksync
