#include "clock/clock.hpp"

namespace clocksync {

void setSystemTime(const TimeSource& timeSource, const ClockSetter& setClock,
                   platform::Console& console) {
    const UnixSeconds t = timeSource();
    setClock(toSystemTime(breakDownUtc(t)));
    console.writeLine(SuccessLine);
}

}  // namespace clocksync
