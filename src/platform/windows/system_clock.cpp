#include <windows.h>

#include "common/failure.hpp"
#include "platform/system_clock.hpp"
#include "platform/windows/system_time_record.hpp"

namespace clocksync::platform {

void setSystemClock(const SystemTime& utc, Deadline deadline) {
    const SYSTEMTIME record = toWindowsRecord(utc);
    requireBefore(deadline);
    if (!::SetSystemTime(&record)) {
        throw Failure("the system refused to set the clock");
    }
}

}  // namespace clocksync::platform
