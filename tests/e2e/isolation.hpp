#pragma once

namespace clocksync::testing {

// Moves this process into a network and mount namespace of its own: only loopback, up, and
// hostsLine (e.g. "127.0.0.1 pool.ntp.org") in an /etc/hosts that only it sees. Then drops the
// right to set the clock for this process and every child. Returns false when that is not
// possible (not root).
bool isolateThisProcess(const char* hostsLine);

// Whether this process may still set the clock.
bool mayChangeTheClock();

}  // namespace clocksync::testing
