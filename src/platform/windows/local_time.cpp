#include <windows.h>

#include "common/failure.hpp"
#include "platform/local_time.hpp"
#include "platform/windows/system_time_record.hpp"
#include "platform/windows/zone_rules.hpp"

namespace clocksync::platform {

namespace {

SYSTEMTIME convert(const SYSTEMTIME& utc, const TIME_ZONE_INFORMATION& rules) {
    SYSTEMTIME local;
    if (!::SystemTimeToTzSpecificLocalTime(&rules, &utc, &local)) {
        throw Failure("cannot convert to local time");
    }
    return local;
}

// No daylight saving time: the standard bias alone, as Windows' clock keeps it with automatic
// adjustment off.
TIME_ZONE_INFORMATION standardTimeOnly(const DYNAMIC_TIME_ZONE_INFORMATION& zone) {
    TIME_ZONE_INFORMATION rules{};
    rules.Bias = zone.Bias + zone.StandardBias;
    return rules;
}

}  // namespace

SYSTEMTIME localTimeOf(const SYSTEMTIME& utc, const RulesOfYear& rulesOf) {
    const int utcYear = utc.wYear;
    if (utc.wMonth == 12 && utc.wDay == 31) {
        const SYSTEMTIME byNextYears = convert(utc, rulesOf(utcYear + 1));
        if (byNextYears.wYear > utcYear) {
            return byNextYears;
        }
    }
    const SYSTEMTIME byItsYears = convert(utc, rulesOf(utcYear));
    if (byItsYears.wYear >= utcYear) {
        return byItsYears;
    }
    return convert(utc, rulesOf(utcYear - 1));
}

RulesOfYear rulesOf(const DYNAMIC_TIME_ZONE_INFORMATION& zone) {
    if (zone.DynamicDaylightTimeDisabled) {
        return [rules = standardTimeOnly(zone)](int) { return rules; };
    }
    return [zone](int year) {
        TIME_ZONE_INFORMATION rules{};
        auto dynamicZone = zone;  // the call takes it by a pointer to non-const
        if (year < 1 || year > 0xFFFF ||
            !::GetTimeZoneInformationForYear(static_cast<USHORT>(year), &dynamicZone, &rules)) {
            throw Failure("no zone rules for the year");
        }
        return rules;
    };
}

// The machine's configured zone through the Win32 zone API. The C runtime's localtime would obey a
// TZ variable inherited from elsewhere instead. (SystemTimeToTzSpecificLocalTimeEx picks the year
// of the rules itself, and Wine lacks it.)
CalendarTime breakDownLocal(UnixSeconds t) {
    const SYSTEMTIME utc = toWindowsRecord(toSystemTime(breakDownUtc(t)));
    DYNAMIC_TIME_ZONE_INFORMATION machineZone{};
    if (::GetDynamicTimeZoneInformation(&machineZone) == TIME_ZONE_ID_INVALID) {
        throw Failure("cannot read the machine's zone");
    }
    const SYSTEMTIME local = localTimeOf(utc, rulesOf(machineZone));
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
