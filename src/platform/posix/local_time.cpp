#include <ctime>

#include "common/failure.hpp"
#include "platform/local_time.hpp"

namespace clocksync::platform {

CalendarTime breakDownLocal(UnixSeconds t) {
    requireBreakable(t);
    const std::time_t instant = static_cast<std::time_t>(t);
    std::tm local{};
    if (::localtime_r(&instant, &local) == nullptr) {
        throw Failure("cannot convert to local time");
    }
    return CalendarTime{
        .year = local.tm_year + 1900,
        .month = local.tm_mon + 1,
        .day = local.tm_mday,
        .hour = local.tm_hour,
        .minute = local.tm_min,
        .second = local.tm_sec,
        .weekday = local.tm_wday,
    };
}

}  // namespace clocksync::platform
