#include "lookup_confinement.hpp"

#include <fcntl.h>
#include <linux/landlock.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/failure.hpp"
#include "descriptor.hpp"
#include "lookup_filter.hpp"
#include "lookup_root.hpp"
#include "name_service_paths.hpp"

namespace clocksync::platform {

namespace {

// Newer than the headers of the oldest supported system: a ruleset's attributes as the kernel
// reads them from ABI 6 (one that knows fewer takes the leading fields, the others left zero).
struct LandlockRuleset {
    std::uint64_t handledAccessFs;
    std::uint64_t handledAccessNet;
    std::uint64_t scoped;
};
constexpr std::uint64_t LandlockDeviceIoctls = 1ULL << 15;        // ABI 5
constexpr std::uint64_t LandlockAbstractUnixSockets = 1ULL << 0;  // ABI 6
constexpr std::uint64_t LandlockReads = LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_READ_DIR;

// A rule that lets the lookup read path (a file, or everything beneath a folder). A path this
// system lacks has nothing to grant.
void allowReading(int ruleset, const char* path) {
    const Descriptor beneath(
        static_cast<int>(::syscall(SYS_openat, AT_FDCWD, path, O_PATH | O_CLOEXEC)));
    struct stat found {};
    if (beneath.get() < 0 || ::fstat(beneath.get(), &found) != 0) {
        return;
    }
    // A file takes only the rights of a file.
    const landlock_path_beneath_attr rule{
        S_ISDIR(found.st_mode) ? LandlockReads : LANDLOCK_ACCESS_FS_READ_FILE, beneath.get()};
    if (::syscall(SYS_landlock_add_rule, ruleset, LANDLOCK_RULE_PATH_BENEATH, &rule, 0) != 0) {
        throw Failure("cannot let the lookup read what the name service reads");
    }
}

// A Landlock layer of the lookup's own, on top of whatever the program's holds. The filter reads
// an ioctl's request alone, whatever the descriptor; this refuses every ioctl on a device (a
// terminal) opened from now on, beyond the few the kernel always allows. An abstract unix socket
// has no file permissions: any process may connect to another program's, which may trust its
// peer's account; scoped, the lookup connects to none made outside it. Sockets with a path (those
// of resolved, nscd, sssd, avahi) stay as their permissions say. Where the lookup keeps the
// caller's account, it reads only what the name service reads: no terminal, no /proc file of
// the program's, no file of the caller's. The program's own account reads only what every account
// may, and the modules that work only there (resolve, mdns, sss) read files of their own.
// Returns whether the layer narrows what the lookup reads.
bool restrictLookupWithLandlock(LookupAccount account) {
    const long abi =
        ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
    const bool narrowReads = account == LookupAccount::Callers;
    if (abi < 1 || (abi < 5 && !narrowReads)) {
        return false;  // nothing of this to handle, or no Landlock at all
    }
    const LandlockRuleset handled{
        (narrowReads ? LandlockReads : 0) | (abi >= 5 ? LandlockDeviceIoctls : 0), 0,
        abi >= 6 ? LandlockAbstractUnixSockets : 0};
    const Descriptor ruleset(
        static_cast<int>(::syscall(SYS_landlock_create_ruleset, &handled, sizeof handled, 0)));
    if (ruleset.get() < 0) {
        throw Failure("cannot restrict the lookup with Landlock");
    }
    if (narrowReads) {
        for (const char* path : NameServiceFiles) {
            allowReading(ruleset.get(), path);
        }
        for (const char* folder : LibraryFolders) {
            allowReading(ruleset.get(), folder);
        }
        for (const std::string& folder : loaderPathFolders()) {
            allowReading(ruleset.get(), folder.c_str());
        }
    }
    if (::syscall(SYS_landlock_restrict_self, ruleset.get(), 0) != 0) {
        throw Failure("cannot restrict the lookup with Landlock");
    }
    return narrowReads;
}

}  // namespace

bool confineLookupProcess(LookupAccount account) {
    // Straight to the kernel, as in rights.cpp: no C library wrapper more to bind at start.
    if (::syscall(SYS_prctl, PR_SET_NO_NEW_PRIVS, 1ul, 0ul, 0ul, 0ul) != 0) {
        throw Failure("no new privileges for the lookup");
    }
    // Without Landlock, a root of the lookup's own narrows what it reads instead, where the kernel
    // lets it make one.
    if (!restrictLookupWithLandlock(account) && account == LookupAccount::Callers) {
        enterNameServiceRoot();
    }
    return installLookupFilter(account == LookupAccount::ProgramsOwn);
}

}  // namespace clocksync::platform
