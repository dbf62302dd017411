#include <ctime>

#include "common/failure.hpp"
#include "platform/system_clock.hpp"

namespace clocksync::platform {

void setSystemClock(const SystemTime& utc, Deadline deadline) {
    const timespec wholeSecond{static_cast<std::time_t>(unixSecondsOf(utc)), 0};
    requireBefore(deadline);
    if (::clock_settime(CLOCK_REALTIME, &wholeSecond) != 0) {
        throw Failure("the system refused to set the clock");
    }
}

}  // namespace clocksync::platform
