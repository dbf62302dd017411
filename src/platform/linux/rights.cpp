#include "platform/rights.hpp"
#include "platform/linux/rights.hpp"

#include <fcntl.h>
#include <linux/capability.h>
#include <linux/landlock.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "account.hpp"
#include "common/failure.hpp"
#include "descriptor.hpp"

// Newer than the headers of the oldest supported system; offered by the kernel from ABI 3.
#ifndef LANDLOCK_ACCESS_FS_TRUNCATE
#define LANDLOCK_ACCESS_FS_TRUNCATE (1ULL << 14)
#endif

namespace clocksync::platform {

namespace {

// The account calls that take and give 32-bit ids. Where the kernel kept 16-bit ones under the
// plain names (32-bit ARM, i386), the 32-bit calls carry the suffix.
#ifdef SYS_getresuid32
constexpr long GetResUid = SYS_getresuid32;
constexpr long SetResUid = SYS_setresuid32;
constexpr long SetResGid = SYS_setresgid32;
constexpr long SetGroups = SYS_setgroups32;
#else
constexpr long GetResUid = SYS_getresuid;
constexpr long SetResUid = SYS_setresuid;
constexpr long SetResGid = SYS_setresgid;
constexpr long SetGroups = SYS_setgroups;
#endif

// The program's own account, which the Debian package creates: no other program runs as it, so
// no other process may signal the program once it has switched (stop it while a reply waits, say).
constexpr std::string_view OwnAccount = "_clocksync";
// Where that account does not exist: the conventional unprivileged account and group, by number.
constexpr Account Nobody{65534, 65534};
// Far beyond any /etc/passwd or /etc/group of local accounts.
constexpr std::size_t LongestPasswd = 16 << 20;

using CapabilitySet = std::uint64_t;

// Set once root has left for an account of the program's.
bool leftTheCallersAccount = false;

constexpr CapabilitySet just(int capability) {
    return CapabilitySet{1} << capability;
}

struct Capabilities {
    CapabilitySet effective;
    CapabilitySet permitted;
    CapabilitySet inheritable;
};

void check(bool done, const char* step) {
    if (!done) {
        std::string reason = step;  // appended, not concatenated: no memmove to import
        reason += ": errno ";
        reason += std::to_string(errno);
        throw Failure(reason);
    }
}

// Every call below goes straight to the kernel through syscall(), which the program imports
// already: each C library wrapper more is one more symbol for the loader to bind at start. The
// program has a single thread, so they change the whole process as the wrappers would.
long prctl(int option, unsigned long argument, unsigned long more = 0) {
    return ::syscall(SYS_prctl, option, argument, more, 0ul, 0ul);
}

Capabilities currentCapabilities() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    check(::syscall(SYS_capget, &header, data) == 0, "capget");
    const auto both = [](std::uint32_t low, std::uint32_t high) {
        return CapabilitySet{high} << 32 | low;
    };
    return {both(data[0].effective, data[1].effective), both(data[0].permitted, data[1].permitted),
            both(data[0].inheritable, data[1].inheritable)};
}

// An empty inheritable set empties the ambient set with it: the kernel keeps ambient within both.
void setCapabilities(const Capabilities& wanted) {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    for (int half = 0; half < 2; ++half) {
        const auto part = [half](CapabilitySet set) {
            return static_cast<std::uint32_t>(set >> (32 * half));
        };
        data[half] = {part(wanted.effective), part(wanted.permitted), part(wanted.inheritable)};
    }
    check(::syscall(SYS_capset, &header, data) == 0, "capset");
}

// No program started later could gain any capability back.
void emptyBoundingSet() {
    int capability = 0;
    while (prctl(PR_CAPBSET_DROP, static_cast<unsigned long>(capability)) == 0) {
        ++capability;
    }
    check(errno == EINVAL && capability > 0, "emptying the bounding set");  // past the last one
}

bool runningAsRoot() {
    uid_t real, effective, saved;
    return ::syscall(GetResUid, &real, &effective, &saved) == 0 &&
           (real == 0 || effective == 0 || saved == 0);
}

// The whole of a local file of accounts, or nothing where it cannot be read.
std::optional<std::string> accountsFile(const char* path) {
    const Descriptor file(
        static_cast<int>(::syscall(SYS_openat, AT_FDCWD, path, O_RDONLY | O_CLOEXEC)));
    if (file.get() < 0) {
        return std::nullopt;
    }
    std::string text;
    char chunk[4096];
    for (;;) {
        const ssize_t got = ::read(file.get(), chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0 || text.size() + static_cast<std::size_t>(got) > LongestPasswd) {
            return std::nullopt;
        }
        if (got == 0) {
            return text;
        }
        text.append(chunk, static_cast<std::size_t>(got));
    }
}

// The account to leave root for: the program's own only where it is a system account of its own
// with a group of its own (account.hpp), nobody otherwise. It is read from /etc/passwd and
// /etc/group themselves, never through the name service, whose modules would run in this process
// while it holds every right; a package's system account is always a local one.
Account unprivilegedAccount() {
    const auto passwd = accountsFile("/etc/passwd");
    const auto group = passwd ? accountsFile("/etc/group") : std::nullopt;
    if (!passwd || !group) {
        return Nobody;
    }
    return ownSystemAccountIn(*passwd, *group, OwnAccount).value_or(Nobody);
}

// Permitted capabilities survive the switch; the kernel clears the effective set.
void becomeUnprivileged() {
    const Account account = unprivilegedAccount();
    check(prctl(PR_SET_KEEPCAPS, 1) == 0, "keeping capabilities");
    check(::syscall(SetGroups, 0, nullptr) == 0, "dropping supplementary groups");
    check(::syscall(SetResGid, account.gid, account.gid, account.gid) == 0, "switching group");
    check(::syscall(SetResUid, account.uid, account.uid, account.uid) == 0, "switching user");
    leftTheCallersAccount = true;
}

// Creating, writing, removing and renaming files; reading stays allowed, and files already open
// (the standard streams) stay writable.
std::uint64_t fileChanges(long abi) {
    std::uint64_t changes = LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_REMOVE_DIR |
                            LANDLOCK_ACCESS_FS_REMOVE_FILE | LANDLOCK_ACCESS_FS_MAKE_CHAR |
                            LANDLOCK_ACCESS_FS_MAKE_DIR | LANDLOCK_ACCESS_FS_MAKE_REG |
                            LANDLOCK_ACCESS_FS_MAKE_SOCK | LANDLOCK_ACCESS_FS_MAKE_FIFO |
                            LANDLOCK_ACCESS_FS_MAKE_BLOCK | LANDLOCK_ACCESS_FS_MAKE_SYM;
    if (abi >= 2) {
        changes |= LANDLOCK_ACCESS_FS_REFER;
    }
    if (abi >= 3) {
        changes |= LANDLOCK_ACCESS_FS_TRUNCATE;
    }
    return changes;
}

void forbidFileChanges() {
    const long abi =
        ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
    if (abi < 1) {
        return;  // no Landlock in this kernel, or switched off
    }
    // Every handled access that no rule grants is denied, and this ruleset has no rules.
    const landlock_ruleset_attr handled{.handled_access_fs = fileChanges(abi)};
    const Descriptor ruleset(
        static_cast<int>(::syscall(SYS_landlock_create_ruleset, &handled, sizeof handled, 0)));
    check(ruleset.get() >= 0, "creating the Landlock ruleset");
    check(::syscall(SYS_landlock_restrict_self, ruleset.get(), 0) == 0, "Landlock");
}

// Not dumpable, the program's /proc files (its memory above all) are root's, and no process of its
// account may trace it. Leaving root does so already; a program that keeps the caller's account
// must ask. The lookup processes inherit it.
void forbidTracing() {
    check(prctl(PR_SET_DUMPABLE, 0) == 0, "no longer dumpable");
}

}  // namespace

bool runsAsTheCallersAccount() {
    return !leftTheCallersAccount;
}

void keepOnlyClockRight() {
    const Capabilities start = currentCapabilities();
    // Whatever is permitted is made effective for the steps below, which need it.
    setCapabilities({start.permitted, start.permitted, 0});
    if ((start.permitted & just(CAP_SETPCAP)) != 0) {
        emptyBoundingSet();
    }
    const CapabilitySet idRights = just(CAP_SETUID) | just(CAP_SETGID);
    if (runningAsRoot() && (start.permitted & idRights) == idRights) {
        becomeUnprivileged();
    }
    const CapabilitySet kept = start.permitted & just(CAP_SYS_TIME);
    setCapabilities({kept, kept, 0});
    check(prctl(PR_SET_NO_NEW_PRIVS, 1) == 0, "no new privileges");
    forbidFileChanges();
    forbidTracing();  // last: a change of account makes the process dumpable as the system says
}

void giveUpClockRight() {
    setCapabilities({0, 0, 0});
}

void giveUpEveryRight() noexcept {
    // Whatever is permitted is made effective for the steps that need it, if the system lets it.
    try {
        const Capabilities held = currentCapabilities();
        setCapabilities({held.permitted, held.permitted, 0});
    } catch (...) {
    }
    for (int capability = 0; capability < 64; ++capability) {
        prctl(PR_CAPBSET_DROP, static_cast<unsigned long>(capability));
    }
    prctl(PR_SET_NO_NEW_PRIVS, 1);
    try {
        forbidFileChanges();
    } catch (...) {
    }
    prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL);
    if (runningAsRoot()) {
        // Without keeping capabilities, leaving uid 0 takes every capability with it: the way to
        // lose them where capset is refused.
        prctl(PR_SET_KEEPCAPS, 0);
        Account account = Nobody;
        try {
            account = unprivilegedAccount();
        } catch (...) {
        }
        ::syscall(SetGroups, 0, nullptr);
        ::syscall(SetResGid, account.gid, account.gid, account.gid);
        ::syscall(SetResUid, account.uid, account.uid, account.uid);
    }
    try {
        setCapabilities({0, 0, 0});
    } catch (...) {
    }
    prctl(PR_SET_DUMPABLE, 0);
}

}  // namespace clocksync::platform
