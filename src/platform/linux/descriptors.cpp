#include "descriptors.hpp"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

namespace clocksync::platform {

namespace {

void closeFromTo(unsigned first, unsigned last) {
    if (first > last || ::syscall(SYS_close_range, first, last, 0u) == 0) {
        return;
    }
    // Before Linux 5.9: one at a time, up to the most it may have open.
    rlimit open{};
    ::syscall(SYS_prlimit64, 0, RLIMIT_NOFILE, nullptr, &open);
    for (rlim_t fd = first; fd <= last && fd < open.rlim_cur; ++fd) {
        ::syscall(SYS_close, static_cast<int>(fd));
    }
}

}  // namespace

void keepOnlyDescriptors(std::initializer_list<int> kept) {
    std::vector<unsigned> sorted(kept.begin(), kept.end());
    std::sort(sorted.begin(), sorted.end());
    unsigned next = 3;
    for (const unsigned fd : sorted) {
        if (fd >= next) {
            closeFromTo(next, fd - 1);
            next = fd + 1;
        }
    }
    closeFromTo(next, ~0u);
}

}  // namespace clocksync::platform
