#pragma once

#include <sys/types.h>

#include <vector>

namespace clocksync::testing {

// The processes, running or ended but not yet reaped, whose parent is parent (by default this
// process).
std::vector<pid_t> childProcesses(pid_t parent = 0);

}  // namespace clocksync::testing
