// The Linux platform edges that can be shown without changing anything on the machine.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "common/failure.hpp"
#include "e2e/isolation.hpp"
#include "platform/local_time.hpp"
#include "platform/system_clock.hpp"
#include "support/skip.hpp"

namespace clocksync {
namespace {

TEST(SystemClock, ARefusalIsAFailure) {
    // Only ever run without the right: then the call cannot change anything.
    if (testing::mayChangeTheClock()) {
        CANNOT_RUN_HERE("this process may change the clock; run it without CAP_SYS_TIME");
    }
    EXPECT_THROW(platform::setSystemClock(toSystemTime(breakDownUtc(1709795107)),
                                          std::chrono::steady_clock::now() + std::chrono::hours(1)),
                 Failure);
}

struct LocalCase {
    const char* name;
    const char* zone;
    UnixSeconds t;
    CalendarTime expected;
};

class LocalTime : public ::testing::TestWithParam<LocalCase> {};

TEST_P(LocalTime, FollowsTheZoneAndItsDaylightSavingRules) {
    // A POSIX rule string, so the test needs no zone database.
    ::setenv("TZ", GetParam().zone, 1);
    ::tzset();
    EXPECT_EQ(platform::breakDownLocal(GetParam().t), GetParam().expected);
    ::unsetenv("TZ");
    ::tzset();
}

constexpr const char* CentralEurope = "CET-1CEST,M3.5.0,M10.5.0/3";
INSTANTIATE_TEST_SUITE_P(
    Zones, LocalTime,
    ::testing::Values(
        LocalCase{"Utc", "UTC0", 1709795107, {2024, 3, 7, 7, 5, 7, 4}},
        LocalCase{"China", "CST-8", 1709795107, {2024, 3, 7, 15, 5, 7, 4}},
        LocalCase{"WinterTime", CentralEurope, 1709795107, {2024, 3, 7, 8, 5, 7, 4}},
        LocalCase{"SummerTime", CentralEurope, 1719000000, {2024, 6, 21, 22, 0, 0, 5}},
        LocalCase{"WestOfUtcCrossesTheDate", "EST5", 60, {1969, 12, 31, 19, 1, 0, 3}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LocalTime, RefusesTimesBefore1970) {
    EXPECT_THROW(platform::breakDownLocal(-1), Failure);
    EXPECT_THROW(platform::breakDownLocal(-2208988800LL), Failure);
}

}  // namespace
}  // namespace clocksync
