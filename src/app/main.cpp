#include "app/run.hpp"
#include "platform/local_time.hpp"
#include "platform/rights.hpp"
#include "platform/system_clock.hpp"
#include "sntp/query.hpp"

// Command-line arguments are deliberately not read: everything the program needs is built in.
int main() {
    using namespace clocksync;
    return runSequence(RunEnvironment{
        .getTime = getTime,
        .setClock = platform::setSystemClock,
        .breakDownLocal = platform::breakDownLocal,
        .console = platform::standardConsole(),
        .keepOnlyClockRight = platform::keepOnlyClockRight,
        .giveUpClockRight = platform::giveUpClockRight,
        .giveUpEveryRight = platform::giveUpEveryRight,
    });
}
