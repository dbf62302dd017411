#include <windows.h>

#include "common/failure.hpp"
#include "platform/system_clock.hpp"

namespace clocksync::platform {

void setSystemClock(const SystemTime& utc) {
    SYSTEMTIME record{};
    record.wYear = utc.wYear;
    record.wMonth = utc.wMonth;
    record.wDayOfWeek = utc.wDayOfWeek;
    record.wDay = utc.wDay;
    record.wHour = utc.wHour;
    record.wMinute = utc.wMinute;
    record.wSecond = utc.wSecond;
    record.wMilliseconds = utc.wMilliseconds;
    if (!::SetSystemTime(&record)) {
        throw Failure("the system refused to set the clock");
    }
}

}  // namespace clocksync::platform
