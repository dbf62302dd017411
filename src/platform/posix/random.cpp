#include "platform/random.hpp"

#include <sys/random.h>

#include <cerrno>

#include "common/failure.hpp"

namespace clocksync::platform {

// getrandom waits only while the kernel's pool has not yet been seeded, early in a boot.
void fillWithRandomBytes(std::span<std::byte> bytes) {
    while (!bytes.empty()) {
        const ssize_t drawn = ::getrandom(bytes.data(), bytes.size(), 0);
        if (drawn < 0 && errno == EINTR) {
            continue;
        }
        if (drawn <= 0) {
            throw Failure("the system's random source gave nothing");
        }
        bytes = bytes.subspan(static_cast<std::size_t>(drawn));
    }
}

}  // namespace clocksync::platform
