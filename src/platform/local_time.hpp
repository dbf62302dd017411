#pragma once

#include "common/calendar.hpp"

namespace clocksync::platform {

// Breaks t down in the machine's local time zone, with its daylight-saving rules. Throws Failure
// for a time before 1970 or one the system cannot convert.
CalendarTime breakDownLocal(UnixSeconds t);

}  // namespace clocksync::platform
