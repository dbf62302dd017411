// The built program, as a user runs it, against a scripted server at the built-in host name and
// port, inside a network namespace of its own and without the right to set the clock.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "isolation.hpp"
#include "program_runner.hpp"
#include "sntp/packet.hpp"
#include "sntp/query.hpp"
#include "support/scripted_server.hpp"

namespace clocksync {
namespace {

using namespace std::chrono_literals;
using testing::ScriptedServer;

const std::string Success = "系统时间校准完成!\n";
const std::string Failed = "校准失败, 请自行解决\n";
const std::string Prompt = "按 Enter 关闭窗口";

// Central European time, given as a rule so the test needs no zone database. The two served
// seconds straddle the switch to summer time: 01:59:59 CET, then 03:00:00 CEST.
constexpr const char* Zone = "TZ=CET-1CEST,M3.5.0,M10.5.0/3";
constexpr std::uint32_t FirstServed = TIME_1970 + 1711846799u;  // 2024-03-31 00:59:59 UTC
constexpr std::uint32_t SecondServed = FirstServed + 1;

class Program : public ::testing::Test {
  protected:
    void SetUp() override {
        char path[] = "/tmp/clocksync-clock-XXXXXX";
        const int fd = ::mkstemp(path);
        ASSERT_GE(fd, 0);
        ::close(fd);
        clockLog_ = path;
    }
    void TearDown() override { std::remove(clockLog_.c_str()); }

    // The program with the clock interposer: a clock that accepts, or refuses like the system.
    testing::ProgramRun run(bool clockRefuses = false, std::vector<std::string> arguments = {},
                            std::optional<std::string> input = "\n") {
        std::vector<std::string> environment{Zone, "LD_PRELOAD=" FAKE_CLOCK_LIBRARY,
                                             "FAKE_CLOCK_LOG=" + clockLog_};
        if (clockRefuses) {
            environment.push_back("FAKE_CLOCK_REFUSE=1");
        }
        return testing::runProgram(CLOCKSYNC_BINARY, {std::move(arguments), environment, input});
    }

    // The program as shipped, with the system's own clock call (which refuses: no right).
    testing::ProgramRun runWithSystemClock() {
        return testing::runProgram(CLOCKSYNC_BINARY, {{}, {Zone}, "\n"});
    }

    // Every clock_settime call seen, as "clock seconds nanoseconds" lines.
    std::string clockCalls() const {
        std::ifstream log(clockLog_);
        std::stringstream text;
        text << log.rdbuf();
        return text.str();
    }

    static ScriptedServer::Handler servingInTurn(std::vector<std::vector<std::byte>> replies) {
        auto next = std::make_shared<std::size_t>(0);
        return [replies, next](ScriptedServer& server, const ScriptedServer::Request& request) {
            if (*next < replies.size()) {
                server.reply(request, replies[(*next)++]);
            }
        };
    }

    static std::string expectedClockCall(std::uint32_t served) {
        return "0 " + std::to_string(served - TIME_1970) + " 0\n";
    }

    std::string clockLog_;
};

TEST_F(Program, SetsTheClockToTheFirstReplyAndShowsTheSecondInLocalTime) {
    ScriptedServer server(servingInTurn({testing::replyWithSeconds(FirstServed, 0xFFFFFFFF),
                                         testing::replyWithSeconds(SecondServed, 0x80000000)}),
                          Port);
    const auto result = run();
    EXPECT_EQ(result.output, Success + "2024-3-31 3:0:0\n" + Prompt);
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(clockCalls(), expectedClockCall(FirstServed)) << "whole second, nanoseconds 0";
    EXPECT_EQ(server.requests().size(), 2u);
}

TEST_F(Program, IgnoresCommandLineArguments) {
    ScriptedServer server(servingInTurn({testing::replyWithSeconds(FirstServed),
                                         testing::replyWithSeconds(SecondServed)}),
                          Port);
    const auto result = run(false, {"--help", "-s", "time.example"});
    EXPECT_EQ(result.output, Success + "2024-3-31 3:0:0\n" + Prompt);
    EXPECT_EQ(result.exitStatus, 0);
}

TEST_F(Program, EndOfInputAtThePromptGivesNonZeroStatus) {
    ScriptedServer server(servingInTurn({testing::replyWithSeconds(FirstServed),
                                         testing::replyWithSeconds(SecondServed)}),
                          Port);
    const auto result = run(false, {}, std::nullopt);
    EXPECT_EQ(result.output, Success + "2024-3-31 3:0:0\n" + Prompt);
    EXPECT_NE(result.exitStatus, 0);
}

TEST_F(Program, WithoutTheRightToSetTheClockReportsFailure) {
    ScriptedServer server(testing::answerWith(testing::replyWithSeconds(FirstServed)), Port);
    const auto result = runWithSystemClock();
    EXPECT_EQ(result.output, Failed + Prompt);
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(server.requests().size(), 1u);
}

struct FailureCase {
    const char* name;
    std::vector<std::vector<std::byte>> replies;  // one per request, in turn; then silence
    bool clockRefuses;
    std::string expectedOutput;
    std::size_t expectedRequests;
    bool clockCalled;
};

void PrintTo(const FailureCase& c, std::ostream* out) {
    *out << c.name;
}

class ProgramFailure : public Program, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(ProgramFailure, ShowsTheFailureLineAndWaitsForEnter) {
    const FailureCase& c = GetParam();
    ScriptedServer server(servingInTurn(c.replies), Port);
    const auto result = run(c.clockRefuses);
    EXPECT_EQ(result.output, c.expectedOutput + Prompt);
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(server.requests().size(), c.expectedRequests);
    EXPECT_EQ(clockCalls(), c.clockCalled ? expectedClockCall(FirstServed) : "");
}

std::vector<std::byte> replyOfSize(std::size_t size) {
    auto reply = testing::replyWithSeconds(FirstServed);
    reply.resize(size);
    return reply;
}

INSTANTIATE_TEST_SUITE_P(
    Outcomes, ProgramFailure,
    ::testing::Values(
        FailureCase{
            "ClockRefused", {testing::replyWithSeconds(FirstServed)}, true, Failed, 1, true},
        FailureCase{"ShortReply", {replyOfSize(47)}, false, Failed, 1, false},
        FailureCase{"LongReply", {replyOfSize(49)}, false, Failed, 1, false},
        FailureCase{
            "TimeBefore1970", {testing::replyWithSeconds(TIME_1970 - 1)}, false, Failed, 1, false},
        FailureCase{"SecondExchangeFails",
                    {testing::replyWithSeconds(FirstServed), replyOfSize(49)},
                    false,
                    Success + Failed,
                    2,
                    true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Program, SilentServerFailsAfterTheWait) {
    ScriptedServer server(testing::stayingSilent(), Port);
    const auto result = run();
    EXPECT_EQ(result.output, Failed + Prompt);
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_GE(result.elapsed, ReplyTimeout);
    EXPECT_LT(result.elapsed, ReplyTimeout + 1s);
    EXPECT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(clockCalls(), "");
}

TEST_F(Program, NothingListeningFailsAtOnce) {
    const auto result = run();
    EXPECT_EQ(result.output, Failed + Prompt);
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_LT(result.elapsed, 1s);
    EXPECT_EQ(clockCalls(), "");
}

}  // namespace
}  // namespace clocksync

int main(int argc, char** argv) {
    // Before any thread starts: namespaces and capabilities are per process and per thread.
    if (!clocksync::testing::isolateThisProcess("127.0.0.1 " CLOCKSYNC_TIME_SERVER)) {
        std::fprintf(stderr, "end-to-end tests need root to make a private network namespace\n");
        return std::getenv("CI") != nullptr ? 1 : 77;
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
