#pragma once

#include <functional>

#include "common/calendar.hpp"
#include "common/server_time.hpp"
#include "common/texts.hpp"
#include "platform/console.hpp"

namespace clocksync {

using TimeSource = std::function<ServerTime()>;
// Sets the clock unless the deadline has passed when the clock call is made (see setSystemClock).
using ClockSetter = std::function<void(const SystemTime&, Deadline)>;

// Takes the time once from timeSource, sets the clock to it in UTC, to the whole second, while its
// exchange's deadline holds, and announces success on the console. Any failure passes to the
// caller with nothing printed; a time that cannot be broken down never reaches the clock.
void setSystemTime(const TimeSource& timeSource, const ClockSetter& setClock,
                   platform::Console& console);

}  // namespace clocksync
