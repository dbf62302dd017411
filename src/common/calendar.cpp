#include "common/calendar.hpp"

#include <chrono>

#include "common/failure.hpp"

namespace clocksync {

namespace chrono = std::chrono;

void requireBreakable(UnixSeconds t) {
    if (t < 0 || t > LatestBreakableTime) {
        throw Failure("time outside the calendar range");
    }
}

CalendarTime breakDownUtc(UnixSeconds t) {
    requireBreakable(t);
    const chrono::sys_seconds instant{chrono::seconds{t}};
    const auto midnight = chrono::floor<chrono::days>(instant);
    const chrono::year_month_day date{midnight};
    const chrono::hh_mm_ss timeOfDay{instant - midnight};
    return CalendarTime{
        .year = static_cast<int>(date.year()),
        .month = static_cast<int>(static_cast<unsigned>(date.month())),
        .day = static_cast<int>(static_cast<unsigned>(date.day())),
        .hour = static_cast<int>(timeOfDay.hours().count()),
        .minute = static_cast<int>(timeOfDay.minutes().count()),
        .second = static_cast<int>(timeOfDay.seconds().count()),
        .weekday = static_cast<int>(chrono::weekday{midnight}.c_encoding()),
    };
}

SystemTime toSystemTime(const CalendarTime& utc) {
    return SystemTime{
        .wYear = static_cast<std::uint16_t>(utc.year),
        .wMonth = static_cast<std::uint16_t>(utc.month),
        .wDayOfWeek = static_cast<std::uint16_t>(utc.weekday),
        .wDay = static_cast<std::uint16_t>(utc.day),
        .wHour = static_cast<std::uint16_t>(utc.hour),
        .wMinute = static_cast<std::uint16_t>(utc.minute),
        .wSecond = static_cast<std::uint16_t>(utc.second),
        .wMilliseconds = 0,
    };
}

UnixSeconds unixSecondsOf(const SystemTime& utc) {
    const chrono::sys_days date{chrono::year{utc.wYear} / chrono::month{utc.wMonth} /
                                chrono::day{utc.wDay}};
    const auto timeOfDay =
        chrono::hours{utc.wHour} + chrono::minutes{utc.wMinute} + chrono::seconds{utc.wSecond};
    return (date.time_since_epoch() + timeOfDay).count();
}

}  // namespace clocksync
