#include "app/run.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <optional>
#include <set>
#include <vector>

#include "common/failure.hpp"
#include "support/fake_console.hpp"

namespace clocksync {
namespace {

using testing::FakeConsole;

constexpr const char* Success = "系统时间校准完成!\n";
constexpr const char* Failed = "校准失败, 请自行解决\n";
constexpr const char* Waiting = "按 Enter 关闭窗口<wait>";

// A time source that answers each query from a script (nullopt = that query fails), a clock
// that records what it was given, rights that may be refused, and a local zone two hours east of
// UTC. Each answer's exchange has a deadline of its own, an hour or more away, unless it is
// stale: past it already. Every call to the outside is logged in order: "keep" (only the clock
// right kept), "query", "clock", "give up" (the clock right given up), "give up all" (every right,
// after a failure; the log notes it if the failure line was shown already).
using namespace std::chrono_literals;

// Far from now, and different for each answer, so that a test sees which one reached the clock.
Deadline deadlineOfAnswer(std::size_t index) {
    return std::chrono::steady_clock::now() + std::chrono::hours(1 + index);
}

struct Scenario {
    std::deque<std::optional<UnixSeconds>> answers;
    std::set<std::size_t> staleAnswers;  // by their index
    bool clockRefuses = false;
    bool inputAvailable = true;
    bool keepingOnlyTheClockRightRefused = false;
    bool givingUpTheClockRightRefused = false;

    std::string calls;
    std::vector<SystemTime> clockCalls;
    std::vector<Deadline> deadlines;       // of each answer given
    std::vector<Deadline> clockDeadlines;  // of each clock call
    FakeConsole console{inputAvailable};

    void log(const char* call) {
        calls += calls.empty() ? "" : ", ";
        calls += call;
    }

    int run() {
        console = FakeConsole{inputAvailable};
        return runSequence(RunEnvironment{
            .getTime =
                [this] {
                    log("query");
                    std::optional<UnixSeconds> answer =
                        answers.empty() ? std::nullopt : answers.front();
                    if (!answers.empty()) {
                        answers.pop_front();
                    }
                    if (!answer) {
                        throw Failure("no reply");
                    }
                    const std::size_t index = deadlines.size();
                    deadlines.push_back(staleAnswers.contains(index)
                                            ? std::chrono::steady_clock::now() - 1s
                                            : deadlineOfAnswer(index));
                    return ServerTime{*answer, deadlines.back()};
                },
            .setClock =
                [this](const SystemTime& utc, Deadline deadline) {
                    log("clock");
                    clockCalls.push_back(utc);
                    clockDeadlines.push_back(deadline);
                    if (clockRefuses) {
                        throw Failure("refused");
                    }
                },
            .breakDownLocal =
                [](UnixSeconds t) {
                    if (t < 0) {
                        throw Failure("before 1970");
                    }
                    return breakDownUtc(t + 7200);
                },
            .console = console,
            .keepOnlyClockRight =
                [this] {
                    log("keep");
                    if (keepingOnlyTheClockRightRefused) {
                        throw Failure("refused");
                    }
                },
            .giveUpClockRight =
                [this] {
                    log("give up");
                    if (givingUpTheClockRightRefused) {
                        throw Failure("refused");
                    }
                },
            .giveUpEveryRight =
                [this] {
                    log(console.transcript.ends_with(Failed) ? "give up all, after the failure line"
                                                             : "give up all");
                },
        });
    }
};

TEST(RunSequence, SuccessSetsTheClockFromTheFirstAnswerAndShowsTheSecondInLocalTime) {
    // 2024-03-07 07:05:07 UTC, then 3 seconds later; shown at UTC+2 without leading zeros.
    Scenario s{.answers = {1709795107, 1709795110}};
    EXPECT_EQ(s.run(), 0);
    EXPECT_EQ(s.console.transcript, std::string(Success) + "2024-3-7 9:5:10\n" + Waiting);
    EXPECT_EQ(s.calls, "keep, query, clock, give up, query") << "no right but the clock's on the "
                                                                "network, none after the clock";
    ASSERT_EQ(s.clockCalls.size(), 1u);
    EXPECT_EQ(s.clockCalls[0], (SystemTime{2024, 3, 4, 7, 7, 5, 7, 0}));
    // The clock call is given the deadline of the exchange that brought the time, which the
    // platform holds it to.
    ASSERT_EQ(s.deadlines.size(), 2u);
    EXPECT_EQ(s.clockDeadlines, std::vector<Deadline>{s.deadlines[0]});
}

struct FailureCase {
    const char* name;
    Scenario scenario;
    const char* expectedOutput;
    const char* expectedCalls;
};

void PrintTo(const FailureCase& c, std::ostream* out) {
    *out << c.name;
}

class RunSequenceFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(RunSequenceFailure, ShowsTheFailureLineAndStillWaitsForEnter) {
    FailureCase c = GetParam();
    EXPECT_EQ(c.scenario.run(), 0);
    EXPECT_EQ(c.scenario.console.transcript, std::string(c.expectedOutput) + Waiting);
    EXPECT_EQ(c.scenario.calls, c.expectedCalls);
}

INSTANTIATE_TEST_SUITE_P(
    Outcomes, RunSequenceFailure,
    ::testing::Values(
        FailureCase{"FirstExchangeFails", Scenario{.answers = {std::nullopt}}, Failed,
                    "keep, query, give up, give up all"},
        FailureCase{"TimeBefore1970NeverReachesTheClock", Scenario{.answers = {-1}}, Failed,
                    "keep, query, give up, give up all"},
        FailureCase{"ClockRefused", Scenario{.answers = {1709795107}, .clockRefuses = true}, Failed,
                    "keep, query, clock, give up, give up all"},
        FailureCase{"SecondExchangeFails", Scenario{.answers = {1709795107, std::nullopt}},
                    "系统时间校准完成!\n校准失败, 请自行解决\n",
                    "keep, query, clock, give up, query, give up all"},
        FailureCase{"SecondTimeCannotBeShown", Scenario{.answers = {1709795107, -5}},
                    "系统时间校准完成!\n校准失败, 请自行解决\n",
                    "keep, query, clock, give up, query, give up all"},
        // Held past its exchange's deadline (the program stopped meanwhile), the second answer
        // shows no time: it is older than the exchange allows.
        FailureCase{"SecondAnswerPastItsDeadline",
                    Scenario{.answers = {1709795107, 1709795110}, .staleAnswers = {1}},
                    "系统时间校准完成!\n校准失败, 请自行解决\n",
                    "keep, query, clock, give up, query, give up all"},
        // A right that will not go ends the run before the network is read with it.
        FailureCase{
            "RightsCannotBeNarrowed",
            Scenario{.answers = {1709795107, 1709795110}, .keepingOnlyTheClockRightRefused = true},
            Failed, "keep, give up all"},
        FailureCase{
            "ClockRightCannotBeGivenUpAfterTheClockWasSet",
            Scenario{.answers = {1709795107, 1709795110}, .givingUpTheClockRightRefused = true},
            "系统时间校准完成!\n校准失败, 请自行解决\n",
            "keep, query, clock, give up, give up all"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RunSequence, EndOfInputAtThePromptEndsWithNonZeroStatus) {
    Scenario success{.answers = {0, 0}, .inputAvailable = false};
    EXPECT_NE(success.run(), 0);
    EXPECT_EQ(success.console.transcript, std::string(Success) + "1970-1-1 2:0:0\n" + Waiting);

    Scenario failure{.answers = {std::nullopt}, .inputAvailable = false};
    EXPECT_NE(failure.run(), 0);
    EXPECT_EQ(failure.console.transcript, std::string(Failed) + Waiting);
}

TEST(TimeLine, WritesPlainDecimalsWithoutPadding) {
    EXPECT_EQ(formatTimeLine({2026, 3, 7, 9, 5, 7, 6}), "2026-3-7 9:5:7");
    EXPECT_EQ(formatTimeLine({2036, 12, 31, 23, 59, 59, 3}), "2036-12-31 23:59:59");
    EXPECT_EQ(formatTimeLine({1970, 1, 1, 0, 0, 0, 4}), "1970-1-1 0:0:0");
}

}  // namespace
}  // namespace clocksync
