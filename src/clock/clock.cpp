#include "clock/clock.hpp"

namespace clocksync {

void setSystemTime(const TimeSource& timeSource, const ClockSetter& setClock,
                   platform::Console& console) {
    const ServerTime t = timeSource();
    setClock(toSystemTime(breakDownUtc(t.seconds)), t.deadline);
    console.writeLine(SuccessLine);
}

}  // namespace clocksync
