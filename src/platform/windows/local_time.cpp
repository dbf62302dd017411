#include <windows.h>

#include "common/failure.hpp"
#include "platform/local_time.hpp"

namespace clocksync::platform {

namespace {

constexpr std::int64_t SecondsFrom1601To1970 = 11644473600;
constexpr std::int64_t FileTimeTicksPerSecond = 10000000;

SYSTEMTIME utcRecordOf(UnixSeconds t) {
    const auto ticks =
        static_cast<std::uint64_t>((t + SecondsFrom1601To1970) * FileTimeTicksPerSecond);
    const FILETIME instant{static_cast<DWORD>(ticks & 0xFFFFFFFFu),
                           static_cast<DWORD>(ticks >> 32)};
    SYSTEMTIME utc;
    if (!::FileTimeToSystemTime(&instant, &utc)) {
        throw Failure("cannot break the time down");
    }
    return utc;
}

}  // namespace

// The machine's configured zone through the Win32 zone API, with the daylight-saving rules of
// that year. The C runtime's localtime would obey a TZ variable inherited from elsewhere instead.
// (SystemTimeToTzSpecificLocalTimeEx would do the same in one call, but Wine lacks it.)
CalendarTime breakDownLocal(UnixSeconds t) {
    if (t < 0 || t > LatestBreakableTime) {
        throw Failure("time outside the calendar range");
    }
    const SYSTEMTIME utc = utcRecordOf(t);
    DYNAMIC_TIME_ZONE_INFORMATION machineZone{};
    TIME_ZONE_INFORMATION rulesOfTheYear{};
    SYSTEMTIME local;
    if (::GetDynamicTimeZoneInformation(&machineZone) == TIME_ZONE_ID_INVALID ||
        !::GetTimeZoneInformationForYear(utc.wYear, &machineZone, &rulesOfTheYear) ||
        !::SystemTimeToTzSpecificLocalTime(&rulesOfTheYear, &utc, &local)) {
        throw Failure("cannot convert to local time");
    }
    return CalendarTime{
        .year = local.wYear,
        .month = local.wMonth,
        .day = local.wDay,
        .hour = local.wHour,
        .minute = local.wMinute,
        .second = local.wSecond,
        .weekday = local.wDayOfWeek,
    };
}

}  // namespace clocksync::platform
