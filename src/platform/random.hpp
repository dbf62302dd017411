#pragma once

#include <cstddef>
#include <span>

namespace clocksync::platform {

// Fills bytes from the operating system's random source, which is fit for secrets. Throws
// Failure when the system cannot give them.
void fillWithRandomBytes(std::span<std::byte> bytes);

}  // namespace clocksync::platform
