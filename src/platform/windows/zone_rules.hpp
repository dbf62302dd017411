#pragma once

#include <windows.h>

#include <functional>

namespace clocksync::platform {

// A zone's rules for one year: its offsets and daylight-saving dates as Windows keeps them, one
// set per local year (dynamic daylight saving time). Throws Failure where there are none.
using RulesOfYear = std::function<TIME_ZONE_INFORMATION(int year)>;

// The local time of a UTC time, by the rules of the year it falls in locally. The rules of a year
// hold from the moment they themselves put the local time in that year: a zone whose offset
// changes at New Year may reach it early by the new rules (Samoa's skipped day in 2011) or late
// (Moscow's hour back in 2014), and the latest year whose rules have begun wins. Local time lies
// within a day of UTC, so that is the UTC year, or the next one on 31 December, or the one before.
// Throws Failure where the system cannot convert.
SYSTEMTIME localTimeOf(const SYSTEMTIME& utc, const RulesOfYear& rulesOf);

// The machine's zone as Windows' own clock keeps it: the rules of each year, or, where "adjust
// for daylight saving time automatically" is off (DynamicDaylightTimeDisabled), its standard time
// all year, the same in every year.
RulesOfYear rulesOf(const DYNAMIC_TIME_ZONE_INFORMATION& zone);

}  // namespace clocksync::platform
