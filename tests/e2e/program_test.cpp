// The built program, as a user runs it, against a scripted server at the built-in host name and
// port, inside a network namespace of its own and without the right to set the clock.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>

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
    std::vector<testing::Reply> replies;
    for (const auto& answer : c.answers) {
        replies.push_back(replyFor(answer));
    }
    resolver().behave(c.lookup);
    ScriptedServer server(testing::servingInTurn(replies, c.decoysPerRequest), Port);
    const auto result = run({}, c.clockRefuses);
    std::printf("[ measured ] %s: %lld ms\n", c.name,
                static_cast<long long>(result.elapsed.count()));

    // This process is the subreaper of everything it starts, so a process that the program leaves
    // behind comes here once the program has exited.
    const std::vector<pid_t> left = testing::childProcesses();
    EXPECT_TRUE(left.empty()) << "the program left " << left.size() << " process(es) behind";
    for (const pid_t pid : left) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }

    EXPECT_EQ(result.output, c.expectedOutput(Linux));
    EXPECT_TRUE(result.promptShown) << "the prompt must show before the wait";
    EXPECT_EQ(result.exitStatus, 0);
    const std::size_t lookups = resolver().takeLookups();
    EXPECT_GE(lookups, c.lookups()) << "one lookup per exchange";
    EXPECT_LE(lookups, c.lookupsAtMost()) << "one lookup per exchange";
    const auto requests = server.requests();
    EXPECT_EQ(requests.size(), c.requests);
    for (const auto& request : requests) {
        EXPECT_EQ(request.bytes, testing::clientRequest());
    }
    EXPECT_EQ(clockCalls(), c.clockCalled() ? expectedClockCall() : "")
        << "whole second, nanoseconds 0";
    if (c.waits() > 0ms) {
        EXPECT_GE(result.elapsed, c.waits());
        EXPECT_LT(result.elapsed, c.waits() + Margin);
    } else {
        EXPECT_LT(result.elapsed, ReplyTimeout);
    }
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

TEST_F(Program, WithoutTheRightToSetTheClockReportsFailure) {
    // The program as shipped, with the system's own clock call (which refuses: no right).
    ScriptedServer server(testing::answerWith(testing::replyWithSeconds(TimeToSet)), Port);
    const auto result = testing::runProgram(testing::programUnderTest(), {.environment = {Zone}});
    EXPECT_EQ(result.output, Linux.failure() + testing::PromptText);
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(Program, NothingListeningFailsAtOnce) {
    const auto result = run({});
    EXPECT_EQ(result.output, Linux.failure() + testing::PromptText);
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_LT(result.elapsed, 1s);
    EXPECT_EQ(resolver().takeLookups(), 1u);
    EXPECT_EQ(clockCalls(), "");
}

}  // namespace
}  // namespace clocksync
