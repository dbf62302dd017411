#include "platform/rights.hpp"

namespace clocksync::platform {

void keepOnlyClockRight() {}

void giveUpClockRight() {}

}  // namespace clocksync::platform
