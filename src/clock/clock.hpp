#pragma once

#include <functional>
#include <string_view>

#include "common/calendar.hpp"
#include "platform/console.hpp"

namespace clocksync {

inline constexpr std::string_view SuccessLine = "系统时间校准完成!";

using TimeSource = std::function<UnixSeconds()>;
using ClockSetter = std::function<void(const SystemTime&)>;

// Takes the time once from timeSource, sets the clock to it in UTC, to the whole second, and
// announces success on the console. Any failure passes to the caller with nothing printed; a
// time that cannot be broken down never reaches the clock.
void setSystemTime(const TimeSource& timeSource, const ClockSetter& setClock,
                   platform::Console& console);

}  // namespace clocksync
