#pragma once

#include "common/calendar.hpp"

namespace clocksync::platform {

// Sets the operating system's clock to a UTC time, to the whole second. Throws Failure when the
// system refuses, for instance without the right to change the time.
void setSystemClock(const SystemTime& utc);

}  // namespace clocksync::platform
