#pragma once

namespace clocksync::platform {

// The account a lookup runs as: the caller's (a person's, or root's without CAP_SETUID), or the
// program's own (or nobody), which root left for.
enum class LookupAccount { Callers, ProgramsOwn };

// Confines this process for a lookup: where the kernel's Landlock offers them, a layer of its own
// that refuses ioctl on devices opened from then on (ABI 5) and connecting to any abstract unix
// socket made outside it (ABI 6) and, as the caller's account, reading any file but those the
// name service reads (ABI 1); with no new privileges first, and the filter (lookup_filter.hpp)
// last, which lets only the program's own account make unix sockets. Returns false where the kernel
// offers no seccomp filter; throws Failure if a step fails otherwise.
bool confineLookupProcess(LookupAccount account);

}  // namespace clocksync::platform
