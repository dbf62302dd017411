#pragma once

#include <windows.h>

#include "common/calendar.hpp"

namespace clocksync::platform {

// The portable record as the Windows API takes it: the same fields in the same order.
inline SYSTEMTIME toWindowsRecord(const SystemTime& time) {
    SYSTEMTIME record{};
    record.wYear = time.wYear;
    record.wMonth = time.wMonth;
    record.wDayOfWeek = time.wDayOfWeek;
    record.wDay = time.wDay;
    record.wHour = time.wHour;
    record.wMinute = time.wMinute;
    record.wSecond = time.wSecond;
    record.wMilliseconds = time.wMilliseconds;
    return record;
}

}  // namespace clocksync::platform
