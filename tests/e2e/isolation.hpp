#pragma once

namespace clocksync::testing {

class ScriptedResolver;

// Moves this process into a network and mount namespace of its own: only loopback, up, and name
// resolution that only it sees: /etc/hosts knows localhost alone, and every other name goes to a
// DNS server at 127.0.0.1 (a ScriptedResolver that the tests start). Then drops the right to set
// the clock for this process and every child. Returns false when that is not possible (not root).
// Call it before any thread starts: namespaces and capabilities belong to each thread.
bool isolateThisProcess();

// The DNS server of this namespace, which knows the built-in host name; the tests' entry point
// starts it once the namespace is made.
ScriptedResolver& builtInNameResolver();

// Whether this process may still set the clock.
bool mayChangeTheClock();

}  // namespace clocksync::testing
