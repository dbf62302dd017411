#pragma once

// What rights.cpp tells the rest of the Linux room beyond platform/rights.hpp.
namespace clocksync::platform {

// Whether the process runs as the account it was started with: true until keepOnlyClockRight has
// left root for the program's own account (or nobody), which it can only with CAP_SETUID and
// CAP_SETGID. Code that runs as the caller's account reaches whatever the caller may, a daemon's
// unix socket that trusts its peer's uid among it.
bool runsAsTheCallersAccount();

}  // namespace clocksync::platform
