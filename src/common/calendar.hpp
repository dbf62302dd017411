#pragma once

#include <cstdint>

#include "common/unix_seconds.hpp"

namespace clocksync {

struct CalendarTime {
    int year;     // full year
    int month;    // 1 to 12
    int day;      // 1 to 31
    int hour;     // 0 to 23
    int minute;   // 0 to 59
    int second;   // 0 to 59
    int weekday;  // 0 = Sunday to 6 = Saturday
    bool operator==(const CalendarTime&) const = default;
};

// The fields of the platform's SYSTEMTIME record, in its order.
struct SystemTime {
    std::uint16_t wYear;
    std::uint16_t wMonth;
    std::uint16_t wDayOfWeek;
    std::uint16_t wDay;
    std::uint16_t wHour;
    std::uint16_t wMinute;
    std::uint16_t wSecond;
    std::uint16_t wMilliseconds;
    bool operator==(const SystemTime&) const = default;
};

// Calendar breakdowns cover 1970-01-01 00:00:00 to 9999-12-31 23:59:59 UTC; anything outside
// throws Failure. A time before 1970 is what a broken or era-rolled server reply gives.
inline constexpr UnixSeconds LatestBreakableTime = 253402300799;

// Throws Failure unless t lies in the range that calendar breakdowns cover.
void requireBreakable(UnixSeconds t);

// Breaks t down in UTC.
CalendarTime breakDownUtc(UnixSeconds t);

// The record that sets the clock to t, to the whole second.
SystemTime toSystemTime(const CalendarTime& utc);

// The Unix seconds a UTC SystemTime names (its weekday and milliseconds are not read).
UnixSeconds unixSecondsOf(const SystemTime& utc);

}  // namespace clocksync
