#include <windows.h>

#include "common/failure.hpp"
#include "platform/local_time.hpp"
#include "platform/windows/system_time_record.hpp"

namespace clocksync::platform {

// The machine's configured zone through the Win32 zone API, with the daylight-saving rules of
// that year. The C runtime's localtime would obey a TZ variable inherited from elsewhere instead.
// (SystemTimeToTzSpecificLocalTimeEx would do the same in one call, but Wine lacks it.)
CalendarTime breakDownLocal(UnixSeconds t) {
    const SYSTEMTIME utc = toWindowsRecord(toSystemTime(breakDownUtc(t)));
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
