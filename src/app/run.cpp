#include "app/run.hpp"

#include <cstdio>

namespace clocksync {

std::string formatTimeLine(const CalendarTime& local) {
    char line[80];
    const int length =
        std::snprintf(line, sizeof line, "%d-%d-%d %d:%d:%d", local.year, local.month, local.day,
                      local.hour, local.minute, local.second);
    return std::string(line, static_cast<std::size_t>(length));
}

int runSequence(const RunEnvironment& environment) {
    // The right to set the clock serves the first step alone: once the clock was set, or the
    // step failed, it goes, so that the second exchange and the prompt run without it.
    const auto setTheClockOnce = [&environment] {
        try {
            setSystemTime(environment.getTime, environment.setClock, environment.console);
        } catch (...) {
            environment.giveUpClockRight();
            throw;
        }
        environment.giveUpClockRight();
    };
    try {
        environment.keepOnlyClockRight();
        setTheClockOnce();
        // A second exchange: what the server says now, not a reading of the clock just set; shown
        // only while that exchange's deadline holds, as the clock is set.
        const ServerTime shown = environment.getTime();
        const std::string timeLine = formatTimeLine(environment.breakDownLocal(shown.seconds));
        requireBefore(shown.deadline);
        environment.console.writeLine(timeLine);
    } catch (...) {
        // A refused step may have left rights behind; the line and the prompt run without them.
        environment.giveUpEveryRight();
        environment.console.writeLine(FailureLine);
    }
    environment.console.writePrompt(Prompt);
    return environment.console.readLine() ? 0 : 1;
}

}  // namespace clocksync
