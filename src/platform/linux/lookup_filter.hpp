#pragma once

#include <linux/filter.h>
#include <sys/types.h>

#include <cstdint>
#include <span>
#include <vector>

namespace clocksync::platform {

// Whether this build reports each call the filter refuses, by number and name, on the lookup's
// standard error (the lookup-debug preset): a tool to find the call a new C library or
// name-service module makes. The shipped program refuses in silence.
#ifdef CLOCKSYNC_REPORT_REFUSED_CALLS
inline constexpr bool ReportsRefusedCalls = true;
#else
inline constexpr bool ReportsRefusedCalls = false;
#endif

// The system call conventions the program is built for. Their numbers differ, and arm64 has no
// fork or vfork at all.
enum class Architecture { X86_64, Aarch64, Arm };

// The one this program was built for.
Architecture thisArchitecture();

// What the filter checks of a call's arguments before it lets the call through.
enum class Check : std::uint8_t {
    None,
    OnlyThreads,       // clone: CLONE_THREAD set
    NoSuchCall,        // clone3: answered ENOSYS, so that the C library falls back to clone
    Itself,            // the first argument is the lookup's own pid
    ItselfOrZero,      // the first argument is 0 (the caller) or its own pid
    OwnAffinity,       // as ItselfOrZero, but any other pid is answered ENOSYS
    OwnPriority,       // setpriority(PRIO_PROCESS, 0 or its own pid, …)
    NoOwnerNorSignal,  // fcntl: no F_SETOWN, F_SETOWN_EX, F_SETSIG, nor O_ASYNC by F_SETFL
    IoctlRequests,     // ioctl: only the requests the name service makes; TCGETS: ENOTTY
    ReadOnlyOpen,      // open: flags (second argument) that neither write nor create
    ReadOnlyOpenAt,    // openat: the same, in its third argument
    SocketFamilies,    // socket: IPv4, IPv6, unix (where kept), netlink's NETLINK_ROUTE alone
    ThreadName,        // prctl: PR_SET_NAME, PR_GET_NAME
};

// One call the lookup process may make: its name (as libseccomp names it), its number in each
// convention (-1 where that convention has no such call), and what is checked of it.
struct AllowedCall {
    const char* name;
    long x86_64;
    long aarch64;
    long arm;
    Check check = Check::None;
};

// Every call the filter lets through, grouped by what the name service needs it for.
std::span<const AllowedCall> allowedCalls();

// The seccomp program of a lookup process whose process id is self: an allow-list of the calls
// the C library's name service makes (allowedCalls()); every other call is refused with EPERM,
// never a kill, so that a module that tries one fails its lookup and the program goes on to its
// failure line. Among those refused: starting a process or a program, tracing, keyrings, System V
// and POSIX IPC, and any call that names another process (a signal, a limit, a priority, a
// scheduling policy, a descriptor's owner or the signal it sends), asynchronous input, terminal
// requests, and opening a file to write, create, truncate or append to it. unixSockets says
// whether it may make unix sockets. A call of another convention (x32 or i386 on amd64) is
// refused whatever it is.
std::vector<sock_filter> lookupFilter(Architecture architecture, pid_t self, bool unixSockets);

// Installs this architecture's filter, for unix sockets or not, on the calling process, which
// must already have no new privileges. Returns false where the kernel offers no seccomp filter;
// throws Failure if installing it fails otherwise.
bool installLookupFilter(bool unixSockets);

}  // namespace clocksync::platform
