// The Windows platform edges that Wine can show. Run with Europe/Berlin as the machine's zone
// (tests/windows/in_zone.sh), the suites named after another zone with that zone, and never with
// the right to set the clock.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/run.hpp"
#include "common/failure.hpp"
#include "platform/console.hpp"
#include "platform/local_time.hpp"
#include "platform/rights.hpp"
#include "platform/windows/stack_guard.hpp"
#include "platform/windows/zone_rules.hpp"

namespace clocksync {
namespace {

// There is no zone here, unlike in the POSIX test: the expected values hold only where the machine
// is set to Central European time.
struct LocalCase {
    const char* name;
    UnixSeconds t;
    CalendarTime expected;
};

void PrintTo(const LocalCase& c, std::ostream* out) {
    *out << c.name;
}

class LocalTime : public ::testing::TestWithParam<LocalCase> {};

TEST_P(LocalTime, FollowsTheMachinesZoneAndItsDaylightSavingRules) {
    EXPECT_EQ(platform::breakDownLocal(GetParam().t), GetParam().expected);
}

// The pairs sit on both sides of a change. 1711846799 is 00:59:59 UTC, 01:59:59 local; one second
// later the offset is two hours and the clock shows 03:00:00, so hour 2 is skipped. In October
// 02:59:59 is followed by 02:00:00, so hour 2 comes twice and only the offset tells the two apart.
// 2147483648 is 2^31, one more than a signed 32-bit time can hold.
INSTANTIATE_TEST_SUITE_P(
    CentralEurope, LocalTime,
    ::testing::Values(LocalCase{"WinterTime", 1709795107, {2024, 3, 7, 8, 5, 7, 4}},
                      LocalCase{
                          "LastSecondBeforeSummerTime", 1711846799, {2024, 3, 31, 1, 59, 59, 0}},
                      LocalCase{"FirstSecondOfSummerTime", 1711846800, {2024, 3, 31, 3, 0, 0, 0}},
                      LocalCase{"SummerTime", 1719000000, {2024, 6, 21, 22, 0, 0, 5}},
                      LocalCase{"LastSecondOfSummerTime", 1729990799, {2024, 10, 27, 2, 59, 59, 0}},
                      LocalCase{"BackToWinterTime", 1729990800, {2024, 10, 27, 2, 0, 0, 0}},
                      LocalCase{"UnixEpoch", 0, {1970, 1, 1, 1, 0, 0, 4}},
                      LocalCase{"PastSigned32Bit", 2147483648, {2038, 1, 19, 4, 14, 8, 2}}),
    [](const auto& info) { return std::string(info.param.name); });

// The machine's zone is one whose offset changed at New Year; Wine keeps Windows' rules of each
// year for it. The expected times are the zone's as the zoneinfo data has them, except where
// Windows' rules of a year cannot say it (Samoa skipped 30 December 2011 at 10:00 UTC; Windows'
// rules of 2011 hold to its end).
INSTANTIATE_TEST_SUITE_P(
    Samoa, LocalTime,
    ::testing::Values(LocalCase{"LastOfTheRulesOf2011", 1325323800, {2011, 12, 30, 23, 30, 0, 5}},
                      LocalCase{"NewYearByTheRulesOf2012", 1325327400, {2012, 1, 1, 0, 30, 0, 0}},
                      LocalCase{"NewYearByBothYearsRules", 1325376000, {2012, 1, 1, 14, 0, 0, 0}},
                      LocalCase{"Today", 1798761600, {2027, 1, 1, 13, 0, 0, 5}},
                      LocalCase{"MidYear", 1782864000, {2026, 7, 1, 13, 0, 0, 3}}),
    [](const auto& info) { return std::string(info.param.name); });

// Summer time to March 2009 (UTC-2), none from then on: the first hours of 2009 in UTC are the
// last of 2008 locally, by its rules.
INSTANTIATE_TEST_SUITE_P(
    Argentina, LocalTime,
    ::testing::Values(LocalCase{"LastHoursOf2008", 1230769800, {2008, 12, 31, 22, 30, 0, 3}},
                      LocalCase{"Before2009InUtc", 1230764400, {2008, 12, 31, 21, 0, 0, 3}},
                      LocalCase{"Today", 1798761600, {2026, 12, 31, 21, 0, 0, 4}}),
    [](const auto& info) { return std::string(info.param.name); });

// UTC+9 to August 2015, UTC+8:30 from then on; Windows' rules of 2015 start it at UTC+8:30 with a
// "summer" half hour to August, so 2015 begins by the rules of 2014.
INSTANTIATE_TEST_SUITE_P(
    NorthKorea, LocalTime,
    ::testing::Values(LocalCase{"NewYearByTheRulesOf2014", 1420038900, {2015, 1, 1, 0, 15, 0, 4}},
                      LocalCase{"LastHourOf2014", 1420036200, {2014, 12, 31, 23, 30, 0, 3}},
                      LocalCase{"HalfAnHourBack", 1439596800, {2015, 8, 15, 8, 30, 0, 6}},
                      LocalCase{"Today", 1798761600, {2027, 1, 1, 9, 0, 0, 5}}),
    [](const auto& info) { return std::string(info.param.name); });

// Rules of a year as Windows keeps them, with a fixed offset: UTC = local time + bias.
TIME_ZONE_INFORMATION fixedBias(LONG minutes) {
    TIME_ZONE_INFORMATION rules{};
    rules.Bias = minutes;
    return rules;
}

SYSTEMTIME utcRecord(WORD year, WORD month, WORD day, WORD hour, WORD minute) {
    SYSTEMTIME utc{};
    utc.wYear = year;
    utc.wMonth = month;
    utc.wDay = day;
    utc.wHour = hour;
    utc.wMinute = minute;
    return utc;
}

struct YearsRulesCase {
    const char* name;
    std::map<int, LONG> biasOfYear;
    SYSTEMTIME utc;
    SYSTEMTIME expectedLocal;  // year, month, day, hour, minute
};

void PrintTo(const YearsRulesCase& c, std::ostream* out) {
    *out << c.name;
}

class LocalTimeOfTheLocalYear : public ::testing::TestWithParam<YearsRulesCase> {};

TEST_P(LocalTimeOfTheLocalYear, TakesTheRulesOfTheLatestYearTheyHaveBegun) {
    const YearsRulesCase& c = GetParam();
    std::vector<int> asked;
    const auto local = platform::localTimeOf(c.utc, [&c, &asked](int year) {
        asked.push_back(year);
        const auto found = c.biasOfYear.find(year);
        if (found == c.biasOfYear.end()) {
            throw Failure("no rules");
        }
        return fixedBias(found->second);
    });
    const auto& expected = c.expectedLocal;
    EXPECT_EQ((std::vector<int>{local.wYear, local.wMonth, local.wDay, local.wHour, local.wMinute}),
              (std::vector<int>{expected.wYear, expected.wMonth, expected.wDay, expected.wHour,
                                expected.wMinute}));
    EXPECT_LE(asked.size(), 2u) << "at most two years' rules are read";
}

INSTANTIATE_TEST_SUITE_P(
    Rules, LocalTimeOfTheLocalYear,
    ::testing::Values(
        // UTC-10 to the end of 2011, UTC+14 from the start of 2012.
        YearsRulesCase{"AheadBeforeTheNewRulesReachNewYear",
                       {{2011, 600}, {2012, -840}},
                       utcRecord(2011, 12, 31, 9, 30),
                       utcRecord(2011, 12, 30, 23, 30)},
        YearsRulesCase{"AheadOnceTheNewRulesReachNewYear",
                       {{2011, 600}, {2012, -840}},
                       utcRecord(2011, 12, 31, 10, 30),
                       utcRecord(2012, 1, 1, 0, 30)},
        // UTC+4 to the end of 2013, UTC+3 from the start of 2014.
        YearsRulesCase{"BackOnceTheOldRulesReachNewYear",
                       {{2013, -240}, {2014, -180}},
                       utcRecord(2013, 12, 31, 20, 30),
                       utcRecord(2014, 1, 1, 0, 30)},
        YearsRulesCase{"BackBeforeNewYear",
                       {{2013, -240}, {2014, -180}},
                       utcRecord(2013, 12, 31, 19, 30),
                       utcRecord(2013, 12, 31, 23, 30)},
        // West of UTC, the first hours of a UTC year are the last of the local one before.
        YearsRulesCase{"StillTheYearBefore",
                       {{2011, 660}, {2012, 600}},
                       utcRecord(2012, 1, 1, 9, 30),
                       utcRecord(2011, 12, 31, 22, 30)},
        YearsRulesCase{"TheUtcYearBegun",
                       {{2011, 660}, {2012, 600}},
                       utcRecord(2012, 1, 1, 10, 30),
                       utcRecord(2012, 1, 1, 0, 30)},
        YearsRulesCase{"MidYearReadsOnlyItsYear",
                       {{2024, -60}},
                       utcRecord(2024, 6, 21, 20, 0),
                       utcRecord(2024, 6, 21, 21, 0)}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LocalTimeOfTheLocalYear, PassesOnAFailureToReadAYearsRules) {
    EXPECT_THROW(platform::localTimeOf(utcRecord(2024, 6, 21, 20, 0),
                                       [](int) -> TIME_ZONE_INFORMATION { throw Failure("none"); }),
                 Failure);
}

// Central European Time with its summer time, as Windows keeps it.
DYNAMIC_TIME_ZONE_INFORMATION centralEurope(bool automaticDaylightSaving) {
    DYNAMIC_TIME_ZONE_INFORMATION zone{};
    zone.Bias = -60;
    zone.StandardDate = SYSTEMTIME{0, 10, 0, 5, 3, 0, 0, 0};  // last Sunday of October, 3:00
    zone.DaylightDate = SYSTEMTIME{0, 3, 0, 5, 2, 0, 0, 0};   // last Sunday of March, 2:00
    zone.DaylightBias = -60;
    zone.DynamicDaylightTimeDisabled = automaticDaylightSaving ? FALSE : TRUE;
    return zone;
}

TEST(LocalTime, WithoutAutomaticDaylightSavingKeepsStandardTimeAllYear) {
    const auto rules = platform::rulesOf(centralEurope(false));
    for (const auto& [utc, hour] : {std::pair{utcRecord(2024, 6, 21, 20, 0), 21},
                                    std::pair{utcRecord(2024, 1, 7, 8, 0), 9}}) {
        EXPECT_EQ(platform::localTimeOf(utc, rules).wHour, hour);
    }
    auto withStandardBias = centralEurope(false);
    withStandardBias.StandardBias = 30;
    EXPECT_EQ(
        platform::localTimeOf(utcRecord(2024, 6, 21, 20, 0), platform::rulesOf(withStandardBias))
            .wMinute,
        30)
        << "the standard bias counts";
}

TEST(LocalTime, IgnoresTheCRuntimesTZVariable) {
    // A TZ inherited from a POSIX shell would steer the C runtime's localtime, not this.
    for (const char* setting : {"TZ=Asia/Shanghai", "TZ=JST-9"}) {
        // An ASSERT, since without the variable in place the check below would pass and prove
        // nothing.
        ASSERT_EQ(::_putenv(setting), 0);
        ::_tzset();
        // 08:05:07 is UTC plus one hour; had JST-9 been followed, the hour would be 16. The
        // parentheses keep the commas inside the braces from splitting the macro's arguments.
        EXPECT_EQ(platform::breakDownLocal(1709795107), (CalendarTime{2024, 3, 7, 8, 5, 7, 4}))
            << setting;
    }
    ::_putenv("TZ=");
    ::_tzset();
}

TEST(LocalTime, RefusesTimesOutsideTheCalendar) {
    EXPECT_THROW(platform::breakDownLocal(-1), Failure);
    EXPECT_THROW(platform::breakDownLocal(-2208988800LL), Failure);
    // The upper limit is inclusive: LatestBreakableTime is the last second accepted, and the one
    // after it must throw.
    EXPECT_THROW(platform::breakDownLocal(LatestBreakableTime + 1), Failure);
}

TEST(StackProtector, DrawsAFreshGuardEachTimeWithItsLowestByteZero) {
    std::set<std::uintptr_t> drawn;
    for (int i = 0; i < 8; ++i) {
        const std::uintptr_t guard = platform::drawStackGuard();
        EXPECT_NE(guard, 0u);
        EXPECT_EQ(guard & 0xFF, 0u) << "a string overrun would copy the guard";
        drawn.insert(guard);
    }
    EXPECT_EQ(drawn.size(), 8u) << "RtlGenRandom gives a new guard each time";
}

// Copies more than its buffer holds, past the frame's copy of the guard.
[[gnu::noinline]] void overrun(std::size_t length) {
    char buffer[16];
    const std::string text(length, 'x');
    std::memcpy(buffer, text.data(), length);
    asm volatile("" : : "r"(buffer) : "memory");
}

TEST(StackProtectorDeathTest, EndsTheProcessWhenAGuardedFrameWasOverwritten) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    volatile std::size_t tooLong = 64;
    EXPECT_EXIT(overrun(tooLong),
                ::testing::ExitedWithCode(static_cast<int>(STATUS_STACK_BUFFER_OVERRUN)),
                "stack smashing detected");
}

// An anonymous pipe put in place of one standard handle for the life of the object.
class RedirectedHandle {
  public:
    // The old handle is saved before anything is replaced. If the pipe cannot be made, the
    // constructor throws before SetStdHandle, so there is nothing to restore although the
    // destructor does not run.
    explicit RedirectedHandle(DWORD which) : which_(which), saved_(::GetStdHandle(which)) {
        // The FALSE keeps child processes from inheriting either end. A write end held by a child
        // would keep the reader from ever seeing the end of the data.
        SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, FALSE};
        if (!::CreatePipe(&read_, &write_, &inheritable, 0)) {
            throw std::runtime_error("CreatePipe");
        }
        ::SetStdHandle(which_, which_ == STD_INPUT_HANDLE ? read_ : write_);
    }
    // The saved handle goes back first, so that the standard handle no longer names the pipe when
    // its ends are closed.
    ~RedirectedHandle() {
        ::SetStdHandle(which_, saved_);
        closeWriteEnd();
        ::CloseHandle(read_);
    }

    // Nothing reads while this writes, so the bytes must fit into the pipe's buffer. Closing the
    // write end afterwards lets the reader meet the end of input instead of waiting for more; an
    // object can therefore be fed only once.
    void feed(const std::string& bytes) {
        DWORD written = 0;
        ::WriteFile(write_, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
        closeWriteEnd();
    }

    // The write end is also the redirected output handle, so call this once, after all output is
    // written. Left open, it would make the last ReadFile wait forever; closed, that call fails
    // and ends the loop.
    std::string drain() {
        closeWriteEnd();
        std::string bytes;
        char chunk[256];
        DWORD got = 0;
        while (::ReadFile(read_, chunk, sizeof chunk, &got, nullptr) && got > 0) {
            bytes.append(chunk, got);
        }
        return bytes;
    }

  private:
    void closeWriteEnd() {
        // Both feed or drain and the destructor come through here; the null keeps the handle from
        // being closed twice.
        if (write_ != nullptr) {
            ::CloseHandle(write_);
            write_ = nullptr;
        }
    }

    DWORD which_;
    HANDLE saved_;
    HANDLE read_ = nullptr;
    HANDLE write_ = nullptr;
};

TEST(Console, IntoAPipeWritesUtf8LinesEndingInCrLfAndThePromptBare) {
    RedirectedHandle output(STD_OUTPUT_HANDLE);
    platform::Console& console = platform::standardConsole();
    console.writeLine(SuccessLine);
    console.writeLine("2024-3-31 3:0:0");
    console.writePrompt(Prompt);
    EXPECT_EQ(output.drain(),
              "\xE7\xB3\xBB\xE7\xBB\x9F\xE6\x97\xB6\xE9\x97\xB4\xE6\xA0\xA1\xE5\x87\x86\xE5\xAE"
              "\x8C\xE6\x88\x90!\r\n2024-3-31 3:0:0\r\n"
              "\xE6\x8C\x89 Enter \xE5\x85\xB3\xE9\x97\xAD\xE7\xAA\x97\xE5\x8F\xA3");
}

struct InputCase {
    const char* name;
    std::string input;
    bool lineRead;
};

void PrintTo(const InputCase& c, std::ostream* out) {
    *out << c.name;
}

class ConsoleInput : public ::testing::TestWithParam<InputCase> {};

TEST_P(ConsoleInput, ReadsOneLineOrReportsTheEndOfInput) {
    RedirectedHandle input(STD_INPUT_HANDLE);
    input.feed(GetParam().input);
    EXPECT_EQ(platform::standardConsole().readLine(), GetParam().lineRead);
}

// Text cut off by the end of input still counts as a line; only an end with nothing before it
// gives false. In the second case "more" stays unread and is dropped with the pipe.
INSTANTIATE_TEST_SUITE_P(Inputs, ConsoleInput,
                         ::testing::Values(InputCase{"EnterAlone", "\r\n", true},
                                           InputCase{"TextThenEnter", "\xE5\xA5\xBD ok\r\nmore",
                                                     true},
                                           InputCase{"LastLineWithoutLineBreak", "ok", true},
                                           InputCase{"NothingBeforeTheEnd", "", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// The names of the privileges in this process's token.
std::set<std::string> privilegesHeld() {
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) {
        // A made-up name rather than an empty set: it fails both checks of the test below, so an
        // unreadable token cannot pass for one without privileges.
        return {"(token unreadable)"};
    }
    // The first call has no buffer and only reports the size needed; the second fills a buffer of
    // that size.
    DWORD size = 0;
    ::GetTokenInformation(token, TokenPrivileges, nullptr, 0, &size);
    std::vector<char> buffer(size);
    std::set<std::string> names;
    if (size != 0 && ::GetTokenInformation(token, TokenPrivileges, buffer.data(), size, &size)) {
        const auto& held = *reinterpret_cast<const TOKEN_PRIVILEGES*>(buffer.data());
        // The attributes are not looked at, so a privilege that is merely disabled is still
        // listed. Only one removed from the token disappears.
        for (DWORD i = 0; i < held.PrivilegeCount; ++i) {
            char name[64];
            // Set anew for each privilege, because the call overwrites it with the length of the
            // name it found.
            DWORD length = sizeof name;
            LUID id = held.Privileges[i].Luid;
            if (::LookupPrivilegeNameA(nullptr, &id, name, &length)) {
                names.insert(name);
            }
        }
    }
    ::CloseHandle(token);
    return names;
}

// Last in this program: it takes this process's privileges for good. After a refused step the run
// keeps none but the one every process holds; a privilege the system keeps does not keep others.
TEST(Rights, GivingUpEveryRightLeavesOnlyChangeNotify) {
    // Stops the test before anything is given up if the token holds too little to show a
    // difference.
    ASSERT_GT(privilegesHeld().size(), 2u) << "an elevated token holds many privileges";
    platform::giveUpEveryRight();
    EXPECT_EQ(privilegesHeld(), std::set<std::string>{"SeChangeNotifyPrivilege"});
}

}  // namespace
}  // namespace clocksync
