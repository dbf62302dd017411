/*
 * Checks the conversion of Unix seconds into UTC calendar fields, and the step from those fields
 * to a SystemTime record and back. A table of instants with fixed expected fields pins down
 * breakDownUtc first, and a separate case covers times it must refuse. The record tests then take
 * its result as their input, so a fault in breakDownUtc can make them fail too.
 */
#include "common/calendar.hpp"

#include <gtest/gtest.h>

#include "common/failure.hpp"

namespace clocksync {
namespace {

// The expected fields run year, month, day, hour, minute, second, weekday, with Sunday as 0: day 0
// of the Unix epoch gives 4, a Thursday.
struct UtcCase {
    const char* name;
    UnixSeconds t;
    CalendarTime expected;
};

class BreakDownUtc : public ::testing::TestWithParam<UtcCase> {};

TEST_P(BreakDownUtc, GivesCalendarFieldsAndWeekday) {
    EXPECT_EQ(breakDownUtc(GetParam().t), GetParam().expected);
}

// Most instants sit on an edge where a carry or a leap rule can slip. LeapDay2024 is 19782 whole
// days plus 45296 seconds, which is 12:34:56, and (19782 + 4) % 7 gives weekday 4. Each name
// becomes part of a test name, so it must be unique and hold no spaces.
INSTANTIATE_TEST_SUITE_P(
    Instants, BreakDownUtc,
    ::testing::Values(UtcCase{"EpochIsAThursday", 0, {1970, 1, 1, 0, 0, 0, 4}},
                      UtcCase{"LastSecondOfFirstMinute", 59, {1970, 1, 1, 0, 0, 59, 4}},
                      UtcCase{"FirstSecondOfSecondMinute", 60, {1970, 1, 1, 0, 1, 0, 4}},
                      UtcCase{"LastSecondOfFirstDay", 86399, {1970, 1, 1, 23, 59, 59, 4}},
                      UtcCase{"SecondDayIsFriday", 86400, {1970, 1, 2, 0, 0, 0, 5}},
                      UtcCase{"LeapDay2024", 1709210096, {2024, 2, 29, 12, 34, 56, 4}},
                      UtcCase{"DayAfterLeapDay", 1709251200, {2024, 3, 1, 0, 0, 0, 5}},
                      UtcCase{"Year2000IsLeap", 951782400, {2000, 2, 29, 0, 0, 0, 2}},
                      UtcCase{"NewYearsEve", 1798761599, {2026, 12, 31, 23, 59, 59, 4}},
                      UtcCase{"PastSigned32Bit", 2147483648, {2038, 1, 19, 3, 14, 8, 2}},
                      UtcCase{"LastEra0Second", 2085978495, {2036, 2, 7, 6, 28, 15, 4}},
                      UtcCase{
                          "LatestBreakable", LatestBreakableTime, {9999, 12, 31, 23, 59, 59, 5}}),
    [](const auto& info) { return std::string(info.param.name); });

// The range is closed at both ends: 0 and LatestBreakableTime convert in the table above, while
// their outer neighbours throw here.
TEST(BreakDownUtc, RefusesTimesOutsideItsRange) {
    for (const UnixSeconds t :
         {UnixSeconds{-1}, UnixSeconds{-2208988800LL}, LatestBreakableTime + 1,
          UnixSeconds{INT64_MIN}, UnixSeconds{INT64_MAX}}) {
        EXPECT_THROW(breakDownUtc(t), Failure) << t;
    }
}

// The record holds the weekday between month and day, whereas CalendarTime holds it last, so a
// copy by position would swap fields; 4 and 29 differ here to show that.
TEST(SystemTimeRecord, IsFilledFieldByFieldWithZeroMilliseconds) {
    const SystemTime record = toSystemTime(breakDownUtc(1709210096));
    EXPECT_EQ(record, (SystemTime{.wYear = 2024,
                                  .wMonth = 2,
                                  .wDayOfWeek = 4,
                                  .wDay = 29,
                                  .wHour = 12,
                                  .wMinute = 34,
                                  .wSecond = 56,
                                  .wMilliseconds = 0}));
}

TEST(SystemTimeRecord, NamesTheSecondItWasMadeFrom) {
    for (const UnixSeconds t :
         {UnixSeconds{0}, UnixSeconds{59}, UnixSeconds{951782400}, UnixSeconds{1765680905},
          UnixSeconds{2085978495}, LatestBreakableTime}) {
        EXPECT_EQ(unixSecondsOf(toSystemTime(breakDownUtc(t))), t);
    }
}

}  // namespace
}  // namespace clocksync
