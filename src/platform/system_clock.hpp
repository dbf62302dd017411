#pragma once

#include "common/calendar.hpp"
#include "common/server_time.hpp"

namespace clocksync::platform {

// Sets the operating system's clock to a UTC time, to the whole second. Throws Failure when the
// system refuses, for instance without the right to change the time, and, leaving the clock alone,
// when deadline has passed: checked last before the system's call, so that an answer held back
// (the program stopped and continued later) never sets the clock to a time that old.
void setSystemClock(const SystemTime& utc, Deadline deadline);

}  // namespace clocksync::platform
