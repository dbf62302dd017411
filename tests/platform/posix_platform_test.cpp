// The Linux platform edges that can be shown without changing anything on the machine.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "common/failure.hpp"
#include "e2e/isolation.hpp"
#include "platform/local_time.hpp"
#include "platform/posix/account.hpp"
#include "platform/system_clock.hpp"
#include "support/skip.hpp"

namespace clocksync {
namespace {

TEST(SystemClock, ARefusalIsAFailure) {
    // Only ever run without the right: then the call cannot change anything.
    if (testing::mayChangeTheClock()) {
        CANNOT_RUN_HERE(
            "this process has or may gain the right to set the clock (CAP_SYS_TIME), "
            "which only root can take away");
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

struct AccountCase {
    const char* name;
    std::string passwd;
    std::optional<platform::Account> expected;
};

void PrintTo(const AccountCase& c, std::ostream* out) {
    *out << c.name;
}

class OwnAccount : public ::testing::TestWithParam<AccountCase> {};

TEST_P(OwnAccount, IsReadFromItsLineInPasswd) {
    EXPECT_EQ(platform::accountIn(GetParam().passwd, "_clocksync"), GetParam().expected);
}

const std::string Root = "root:x:0:0:root:/root:/bin/bash\n";
const std::string Nobody = "nobody:x:65534:65534:nobody:/nonexistent:/usr/sbin/nologin\n";
constexpr platform::Account Found{123, 456};

std::string ownLine(const std::string& uid, const std::string& gid) {
    return "_clocksync:x:" + uid + ":" + gid + "::/nonexistent:/usr/sbin/nologin\n";
}

INSTANTIATE_TEST_SUITE_P(
    Passwd, OwnAccount,
    ::testing::Values(
        AccountCase{"AmongOthers", Root + ownLine("123", "456") + Nobody, Found},
        AccountCase{"Absent", Root + Nobody, std::nullopt}, AccountCase{"Empty", "", std::nullopt},
        AccountCase{"LastLineWithoutItsLineBreak", Root + "_clocksync:x:123:456", Found},
        AccountCase{"OnlyTheWholeName",
                    "_clocksyncd:x:7:7::/:/bin/sh\nx_clocksync:x:8:8::/:/bin/sh\n", std::nullopt},
        AccountCase{"FirstLineOfTheName", ownLine("123", "456") + ownLine("789", "789"), Found},
        AccountCase{"LargestId", ownLine("4294967294", "4294967294"),
                    platform::Account{4294967294u, 4294967294u}},
        // Never root, and never an id the kernel reads as "none".
        AccountCase{"RootUid", ownLine("0", "456"), std::nullopt},
        AccountCase{"RootGroup", ownLine("123", "0"), std::nullopt},
        AccountCase{"NoId", ownLine("4294967295", "456"), std::nullopt},
        AccountCase{"PastThirtyTwoBits", ownLine("4294967296", "456"), std::nullopt},
        AccountCase{"ElevenDigits", ownLine("00000000123", "456"), std::nullopt},
        // Anything but plain digits is no id.
        AccountCase{"Negative", ownLine("-1", "456"), std::nullopt},
        AccountCase{"Signed", ownLine("+123", "456"), std::nullopt},
        AccountCase{"Blank", ownLine(" 123", "456"), std::nullopt},
        AccountCase{"NotANumber", ownLine("12a", "456"), std::nullopt},
        AccountCase{"EmptyUid", ownLine("", "456"), std::nullopt},
        AccountCase{"NoGroupField", "_clocksync:x:123\n", std::nullopt},
        AccountCase{"NameAlone", "_clocksync\n" + ownLine("123", "456"), Found}),
    [](const auto& info) { return std::string(info.param.name); });

struct SystemAccountCase {
    const char* name;
    std::string passwd;
    std::string group;
    std::optional<platform::Account> expected;
};

void PrintTo(const SystemAccountCase& c, std::ostream* out) {
    *out << c.name;
}

class OwnSystemAccount : public ::testing::TestWithParam<SystemAccountCase> {};

// Root leaves for the program's own account only where no one else shares it: otherwise the
// processes of that uid (a person's, another daemon's) could stop the program, and a group of
// another's (shadow, say) would let the lookup read what that group may.
TEST_P(OwnSystemAccount, IsTakenOnlyWhereItIsTheProgramsOwn) {
    EXPECT_EQ(platform::ownSystemAccountIn(GetParam().passwd, GetParam().group, "_clocksync"),
              GetParam().expected);
}

const std::string Groups = "root:x:0:\nshadow:x:42:\nnogroup:x:65534:\n";
const std::string OwnGroup = "_clocksync:x:456:\n";

INSTANTIATE_TEST_SUITE_P(
    PasswdAndGroup, OwnSystemAccount,
    ::testing::Values(
        SystemAccountCase{"AsThePackageMakesIt", Root + ownLine("123", "456") + Nobody,
                          Groups + OwnGroup, Found},
        SystemAccountCase{"Absent", Root + Nobody, Groups + OwnGroup, std::nullopt},
        SystemAccountCase{"FirstSystemUid", ownLine("100", "456"), OwnGroup,
                          platform::Account{100, 456}},
        SystemAccountCase{"LastSystemUid", ownLine("999", "456"), OwnGroup,
                          platform::Account{999, 456}},
        SystemAccountCase{"BelowTheSystemRange", ownLine("99", "456"), OwnGroup, std::nullopt},
        SystemAccountCase{"APersonsUid", ownLine("4242", "456"), OwnGroup, std::nullopt},
        SystemAccountCase{"UidSharedWithAnother",
                          ownLine("123", "456") + "other:x:123:65534::/:/bin/sh\n", OwnGroup,
                          std::nullopt},
        SystemAccountCase{"UidOnASecondLineOfTheName",
                          ownLine("123", "456") + ownLine("123", "789"), OwnGroup, std::nullopt},
        SystemAccountCase{"WithoutAGroupOfItsName", ownLine("123", "456"), Groups, std::nullopt},
        SystemAccountCase{"InTheShadowGroup", ownLine("123", "42"), Groups + OwnGroup,
                          std::nullopt},
        SystemAccountCase{"ItsGroupNamedSoButAnothersGid", ownLine("123", "42"),
                          Groups + "_clocksync:x:42:\n", std::nullopt},
        SystemAccountCase{"ItsGroupOfAnotherGid", ownLine("123", "456"), "_clocksync:x:457:\n",
                          std::nullopt},
        SystemAccountCase{"ItsGroupAnotherAccountsPrimary",
                          ownLine("123", "456") + "other:x:124:456::/:/bin/sh\n", OwnGroup,
                          std::nullopt},
        SystemAccountCase{"ItsGroupWithoutAnId", ownLine("123", "456"), "_clocksync:x::\n",
                          std::nullopt},
        SystemAccountCase{"EmptyGroupFile", ownLine("123", "456"), "", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LocalTime, RefusesTimesBefore1970) {
    EXPECT_THROW(platform::breakDownLocal(-1), Failure);
    EXPECT_THROW(platform::breakDownLocal(-2208988800LL), Failure);
}

}  // namespace
}  // namespace clocksync
