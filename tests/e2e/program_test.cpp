// The built program, as a user runs it, against a scripted server at the built-in host name and
// port, inside a network namespace of its own and without the right to set the clock.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "program_runner.hpp"
#include "program_under_test.hpp"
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
// What a decoy says: taken by mistake, it would show as 1970 on the clock and in the output.
constexpr std::uint32_t DecoyServed = TIME_1970 + 666;
// 10,000 decoys in bursts of 200 every 90 ms reach until about 4.4 s into the 5 s wait.
constexpr std::size_t DecoyFlood = 10'000;
constexpr std::size_t DecoyBurst = 200;
constexpr auto DecoyPause = 90ms;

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
                            std::string input = "\n") {
        std::vector<std::string> environment{Zone, "LD_PRELOAD=" FAKE_CLOCK_LIBRARY,
                                             "FAKE_CLOCK_LOG=" + clockLog_};
        if (clockRefuses) {
            environment.push_back("FAKE_CLOCK_REFUSE=1");
        }
        return testing::runProgram(testing::programUnderTest(),
                                   {std::move(arguments), environment, input});
    }

    // The program as shipped, with the system's own clock call (which refuses: no right).
    testing::ProgramRun runWithSystemClock() {
        return testing::runProgram(testing::programUnderTest(), {{}, {Zone}, "\n"});
    }

    // Every clock_settime call seen, as "clock seconds nanoseconds" lines.
    std::string clockCalls() const {
        std::ifstream log(clockLog_);
        std::stringstream text;
        text << log.rdbuf();
        return text.str();
    }

    // Answers each request with the next reply, if any is left. Before that, decoys (a valid
    // reply with another time) come from another port, in bursts spread over the wait.
    static ScriptedServer::Handler servingInTurn(std::vector<std::vector<std::byte>> replies,
                                                 std::size_t decoysPerRequest = 0) {
        auto next = std::make_shared<std::size_t>(0);
        return [replies, next, decoysPerRequest](ScriptedServer& server,
                                                 const ScriptedServer::Request& request) {
            const auto decoy = testing::replyWithSeconds(DecoyServed);
            for (std::size_t sent = 0; sent < decoysPerRequest; ++sent) {
                if (sent > 0 && sent % DecoyBurst == 0) {
                    std::this_thread::sleep_for(DecoyPause);
                }
                server.replyFromOtherPort(request, decoy);
            }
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
    const auto result = run(false, {}, "");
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
    std::size_t decoysPerRequest = 0;  // sent from another port before each reply
    bool endsAtTheDeadline = false;    // the run waits out one whole reply timeout
};

void PrintTo(const FailureCase& c, std::ostream* out) {
    *out << c.name;
}

class ProgramFailure : public Program, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(ProgramFailure, ShowsTheOutcomeAndWaitsForEnter) {
    const FailureCase& c = GetParam();
    ScriptedServer server(servingInTurn(c.replies, c.decoysPerRequest), Port);
    const auto result = run(c.clockRefuses);
    EXPECT_EQ(result.output, c.expectedOutput + Prompt);
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(server.requests().size(), c.expectedRequests);
    EXPECT_EQ(clockCalls(), c.clockCalled ? expectedClockCall(FirstServed) : "");
    if (c.endsAtTheDeadline) {
        EXPECT_GE(result.elapsed, ReplyTimeout);
        EXPECT_LT(result.elapsed, ReplyTimeout + 1s);
    } else {
        EXPECT_LT(result.elapsed, ReplyTimeout);
    }
}

std::vector<std::byte> replyOfSize(std::size_t size) {
    auto reply = testing::replyWithSeconds(FirstServed);
    reply.resize(size);
    return reply;
}

// Every header field a client could check says "do not use": LI 3 (unsynchronised), mode 3 (a
// client, not a server), stratum 0, garbage in the other words. Only word 10 makes sense.
std::vector<std::byte> replyWithNonsenseHeader(std::uint32_t transmitSeconds) {
    auto reply = testing::replyWithSeconds(transmitSeconds, 0xFFFFFFFF);
    std::fill(reply.begin(), reply.begin() + 40, std::byte{0xA5});
    reply[0] = std::byte{0xDB};
    reply[1] = std::byte{0};
    return reply;
}

const std::string TimeLine = "2024-3-31 3:0:0\n";

INSTANTIATE_TEST_SUITE_P(
    Outcomes, ProgramFailure,
    ::testing::Values(
        FailureCase{
            "ClockRefused", {testing::replyWithSeconds(FirstServed)}, true, Failed, 1, true},
        FailureCase{"EmptyReply", {replyOfSize(0)}, false, Failed, 1, false},
        FailureCase{"ShortReply", {replyOfSize(47)}, false, Failed, 1, false},
        FailureCase{"LongReply", {replyOfSize(49)}, false, Failed, 1, false},
        FailureCase{"ReplyOf1024Bytes", {replyOfSize(1024)}, false, Failed, 1, false},
        FailureCase{"ReplyOf1500Bytes", {replyOfSize(1500)}, false, Failed, 1, false},
        FailureCase{
            "TimeBefore1970", {testing::replyWithSeconds(TIME_1970 - 1)}, false, Failed, 1, false},
        FailureCase{"SecondExchangeFails",
                    {testing::replyWithSeconds(FirstServed), replyOfSize(49)},
                    false,
                    Success + Failed,
                    2,
                    true},
        FailureCase{"NonsenseHeaderIsAccepted",
                    {replyWithNonsenseHeader(FirstServed), replyWithNonsenseHeader(SecondServed)},
                    false,
                    Success + TimeLine,
                    2,
                    true},
        FailureCase{
            "DecoyFromAnotherPortIsIgnored",
            {testing::replyWithSeconds(FirstServed), testing::replyWithSeconds(SecondServed)},
            false,
            Success + TimeLine,
            2,
            true,
            1},
        FailureCase{"SilentServer", {}, false, Failed, 1, false, 0, true},
        FailureCase{"FloodOfDecoysOnly", {}, false, Failed, 1, false, DecoyFlood, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Program, ANameThatDoesNotResolveFailsWithoutSendingAnything) {
    ScriptedServer server(testing::answerWith(testing::replyWithSeconds(FirstServed)), Port);
    // The program runs in a mount namespace of its own whose hosts file lacks the built-in name;
    // resolution goes to that file alone, and this network has nothing but loopback.
    char hosts[] = "/tmp/clocksync-hosts-XXXXXX";
    const int fd = ::mkstemp(hosts);
    ASSERT_GE(fd, 0);
    const std::string localhostOnly = "127.0.0.1 localhost\n";
    ASSERT_EQ(::write(fd, localhostOnly.data(), localhostOnly.size()),
              static_cast<ssize_t>(localhostOnly.size()));
    ::fchmod(fd, 0644);
    ::close(fd);
    const auto result = testing::runProgram(
        "/usr/bin/unshare",
        {{"--mount", "--propagation", "private", "/bin/sh", "-c",
          // This namespace's hosts file is a mount already, of a file since removed.
          "/bin/umount /etc/hosts && /bin/mount --bind \"$0\" /etc/hosts && exec \"$1\"", hosts,
          testing::programUnderTest()},
         {Zone, "LD_PRELOAD=" FAKE_CLOCK_LIBRARY, "FAKE_CLOCK_LOG=" + clockLog_},
         "\n"});
    ::unlink(hosts);
    EXPECT_EQ(result.output, Failed + Prompt);
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_LT(result.elapsed, 1s);
    EXPECT_EQ(server.requests().size(), 0u);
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
