#pragma once

#include <linux/filter.h>
#include <sys/types.h>

#include <vector>

namespace clocksync::platform {

// The system call conventions the program is built for. Their numbers differ, and arm64 has no
// fork or vfork at all.
enum class Architecture { X86_64, Aarch64, Arm };

// The one this program was built for.
Architecture thisArchitecture();

// The seccomp program of a lookup process whose process id is self: whatever code runs in it may
// start no process (fork, vfork, clone without CLONE_THREAD; clone3 answers "no such call", so
// that the C library makes its threads with clone, whose flags the filter can read), run no
// program, trace nothing, write into no other process, signal no process but itself (nor name
// another as a descriptor's owner, whom the kernel would signal), and not undo its request to be
// killed with the program (PR_SET_PDEATHSIG, made before). Each
// refusal is an error (EPERM), never a kill: the lookup goes on or fails. A call of another
// convention (x32 or i386 on amd64) is refused whatever it is.
std::vector<sock_filter> lookupFilter(Architecture architecture, pid_t self);

// Installs that filter on this process (setting no-new-privileges first, which it needs). Returns
// false where the kernel offers no seccomp filter; throws Failure if installing it fails otherwise.
bool confineLookupProcess();

}  // namespace clocksync::platform
