#pragma once

#include <sys/types.h>

#include <vector>

namespace clocksync::testing {

// The processes, running or ended but not yet reaped, whose parent is this process.
std::vector<pid_t> childProcesses();

}  // namespace clocksync::testing
