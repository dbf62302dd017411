#pragma once

#include <string>

#include "clock/clock.hpp"
#include "common/texts.hpp"

namespace clocksync {

using LocalBreakdown = std::function<CalendarTime(UnixSeconds)>;

// Everything the run reaches outside itself, so that tests can stand in for each part.
struct RunEnvironment {
    TimeSource getTime;
    ClockSetter setClock;
    LocalBreakdown breakDownLocal;
    platform::Console& console;
    // Before the first exchange: every right but the one to set the clock goes.
    std::function<void()> keepOnlyClockRight;
    // Once the clock was set, or setting it failed: that right goes too.
    std::function<void()> giveUpClockRight;
    // On any failure, before the failure line: whatever can still go, best effort, never throws.
    std::function<void()> giveUpEveryRight;
};

// "year-month-day hour:minute:second", plain decimals without leading zeros.
std::string formatTimeLine(const CalendarTime& local);

// The whole run: give up every right the run does not need, synchronise, show the server's time in
// local time, report any failure with the one fixed line, then wait for Enter. Returns the exit
// status: 0 once a line was read, 1 when input ended first.
int runSequence(const RunEnvironment& environment);

}  // namespace clocksync
