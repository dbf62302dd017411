#pragma once

#include <initializer_list>

namespace clocksync::platform {

// Closes every descriptor of this process above its standard streams but those kept.
void keepOnlyDescriptors(std::initializer_list<int> kept);

}  // namespace clocksync::platform
