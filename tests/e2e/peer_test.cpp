// The built program against NTP servers from the system's packages, each started on
// 127.0.0.1:123 inside this test's namespace. Their time is this machine's own, so the checks
// hold the served seconds against the machine's clock read before and after each run.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>

#include "isolation.hpp"
#include "outcomes.hpp"
#include "peer_server.hpp"
#include "program_runner.hpp"
#include "program_under_test.hpp"
#include "request_capture.hpp"
#include "sntp/query.hpp"
#include "support/scripted_resolver.hpp"
#include "support/skip.hpp"

namespace clocksync {
namespace {

using testing::PeerServer;
using testing::TemporaryFolder;

const testing::Dialogue Linux{"\n"};
const std::string Success = Linux.success();
const std::string Failed = Linux.failure();
const std::string& Prompt = testing::PromptText;

void expectClientRequests(const std::vector<std::vector<std::byte>>& requests,
                          std::size_t expected) {
    EXPECT_EQ(requests.size(), expected);
    for (const auto& request : requests) {
        testing::expectFreshClientRequest(request);
    }
}

// Whatever the date, one of the two keeps summer time: Central Europe from the last Sunday of
// March to the last of October, eastern Australia from the first Sunday of October to the first
// of April. Rules, not names, so no zone database is needed.
constexpr const char* Zones[] = {"CET-1CEST,M3.5.0,M10.5.0/3", "AEST-10AEDT,M10.1.0,M4.1.0/3"};

struct Peer {
    const char* name;
    const char* program;  // full path, empty when the package was not found at configure time
    std::function<std::vector<std::string>(const TemporaryFolder&)> commandLine;
};

void PrintTo(const Peer& peer, std::ostream* out) {
    *out << peer.name;
}

std::vector<std::string> chronydCommandLine(const TemporaryFolder& folder) {
    // chronyd drops to its own user after start and must then still reach its files.
    folder.handTo("_chrony");
    const std::string& dir = folder.path();
    const std::string config = folder.write("chrony.conf",
                                            "local stratum 10\n"
                                            "allow 127.0.0.1\n"
                                            "bindaddress 127.0.0.1\n"
                                            "port 123\n"
                                            "cmdport 0\n" +
                                                ("bindcmdaddress " + dir + "/chronyd.sock\n") +
                                                ("pidfile " + dir + "/chronyd.pid\n") +
                                                ("driftfile " + dir + "/chrony.drift\n"));
    // -x: never steer the clock, whatever rights it has.
    return {CHRONYD, "-x", "-d", "-f", config};
}

std::vector<std::string> toyboxCommandLine(const TemporaryFolder&) {
    return {TOYBOX, "sntp", "-S", "127.0.0.1"};
}

const Peer Peers[] = {{"chronyd", CHRONYD, chronydCommandLine},
                      {"toybox", TOYBOX, toyboxCommandLine}};

struct Window {
    std::time_t earliest;  // the whole second the machine's clock showed before the run
    std::time_t latest;    // the whole second it showed after
};

// The time line for t in zone, formatted as the program should show it.
std::string timeLineIn(const char* zone, std::time_t t, bool& summerTime) {
    ::setenv("TZ", zone, 1);
    ::tzset();
    std::tm local{};
    ::localtime_r(&t, &local);
    ::unsetenv("TZ");
    ::tzset();
    summerTime = local.tm_isdst > 0;
    char line[80];
    std::snprintf(line, sizeof line, "%d-%d-%d %d:%d:%d\n", local.tm_year + 1900, local.tm_mon + 1,
                  local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    return line;
}

class RealPeer : public ::testing::TestWithParam<Peer> {
  protected:
    void SetUp() override {
        if (::access(GetParam().program, X_OK) != 0) {
            CANNOT_RUN_HERE(GetParam().name << " is not installed");
        }
        peer_ = std::make_unique<PeerServer>(GetParam().commandLine(folder_),
                                             folder_.path() + "/peer.log");
        clockLog_ = folder_.path() + "/clock.log";
        testing::builtInNameResolver().takeLookups();
    }

    // The precise clock: time() may read a coarse one that lags behind the served seconds.
    static std::time_t now() {
        return std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    }

    // Every clock_settime call seen by the interposer, as "clock seconds nanoseconds" lines.
    std::string takeClockCalls() {
        std::ifstream log(clockLog_);
        std::stringstream text;
        text << log.rdbuf();
        std::remove(clockLog_.c_str());
        return text.str();
    }

    TemporaryFolder folder_;
    std::unique_ptr<PeerServer> peer_;
    std::string clockLog_;
};

TEST_P(RealPeer, SetsTheClockToTheServedSecondAndShowsTheSecondReplyInLocalTime) {
    bool someZoneInSummerTime = false;
    for (const char* zone : Zones) {
        SCOPED_TRACE(zone);
        testing::LoopbackRequestCapture requests(Port);
        const std::time_t before = now();
        const auto result = testing::runProgram(
            testing::programUnderTest(),
            {{},
             {std::string("TZ=") + zone, "LD_PRELOAD=" + testing::fakeClockLibrary(),
              "FAKE_CLOCK_LOG=" + clockLog_},
             "\n"});
        const Window window{before, now()};
        EXPECT_EQ(result.exitStatus, 0);
        expectClientRequests(requests.takeRequests(), 2);
        EXPECT_EQ(testing::builtInNameResolver().takeLookups(), 2u);

        // One call, CLOCK_REALTIME (0), to a whole second that the clock showed during the run.
        long long second = -1;
        long nanoseconds = -1;
        int clock = -1;
        const std::string calls = takeClockCalls();
        ASSERT_EQ(std::sscanf(calls.c_str(), "%d %lld %ld\n", &clock, &second, &nanoseconds), 3)
            << calls;
        EXPECT_EQ(calls, "0 " + std::to_string(second) + " 0\n");
        EXPECT_GE(second, window.earliest);
        EXPECT_LE(second, window.latest);

        // The time line shows the second reply, no earlier than the first, in the zone given.
        ASSERT_TRUE(result.output.starts_with(Success)) << result.output;
        ASSERT_TRUE(result.output.ends_with(Prompt)) << result.output;
        const std::string timeLine = result.output.substr(
            Success.size(), result.output.size() - Success.size() - Prompt.size());
        bool shown = false;
        for (std::time_t t = static_cast<std::time_t>(second); t <= window.latest; ++t) {
            bool summerTime = false;
            if (timeLineIn(zone, t, summerTime) == timeLine) {
                shown = true;
                someZoneInSummerTime |= summerTime;
            }
        }
        EXPECT_TRUE(shown) << timeLine << "is not a time between the first reply and the end";
    }
    EXPECT_TRUE(someZoneInSummerTime) << "no run showed a time in summer time";
}

TEST_P(RealPeer, WithoutTheRightToSetTheClockReportsFailure) {
    // The program as shipped, with the system's own clock call; this process has no CAP_SYS_TIME.
    testing::LoopbackRequestCapture requests(Port);
    const auto result = testing::runProgram(testing::programUnderTest(),
                                            {{}, {std::string("TZ=") + Zones[0]}, "\n"});
    EXPECT_EQ(result.output, Failed + Prompt);
    EXPECT_EQ(result.exitStatus, 0);
    expectClientRequests(requests.takeRequests(), 1);
    EXPECT_EQ(testing::builtInNameResolver().takeLookups(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Packages, RealPeer, ::testing::ValuesIn(Peers),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace clocksync
