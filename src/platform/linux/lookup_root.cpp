// A root of the lookup's own, where the kernel has no Landlock to narrow what it reads: a user
// and mount namespace whose root holds only what the name service reads, copied or bound from the
// real one.
//
// The lookup is not dumpable, as the program is not (a process of the caller's account could
// otherwise trace either: read the program's memory, forge the lookup's answer), so its /proc
// files are root's and it cannot write the maps of a user namespace it makes itself. A helper
// process makes the namespace instead and turns dumpable; the lookup writes the helper's maps from
// outside, joins that namespace and lets the helper end. Whatever traces the helper meanwhile (the
// caller's own processes may) reaches a process that holds no right and no descriptor but its two
// pipes: the answer's pipe is closed first. The lookup itself never turns dumpable, and joining
// the namespace does not make it traceable: its memory stays tied to the namespace the program
// started in, where the caller holds no capability.
#include "lookup_root.hpp"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include "common/failure.hpp"
#include "descriptor.hpp"
#include "descriptors.hpp"
#include "name_service_paths.hpp"
#include "platform/rights.hpp"

namespace clocksync::platform {

namespace {

// 32-bit ids: where the kernel kept 16-bit ones under the plain names (32-bit ARM, i386), the
// 32-bit calls carry the suffix.
#ifdef SYS_geteuid32
constexpr long GetEuid = SYS_geteuid32;
constexpr long GetEgid = SYS_getegid32;
#else
constexpr long GetEuid = SYS_geteuid;
constexpr long GetEgid = SYS_getegid;
#endif

// Every call below goes straight to the kernel, as the rest of the lookup's set-up does.
int openAt(const char* path, int flags, mode_t mode = 0) {
    return static_cast<int>(::syscall(SYS_openat, AT_FDCWD, path, flags | O_CLOEXEC, mode));
}

bool writeWhole(int fd, const std::string& text) {
    return fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

struct Pipe {
    Descriptor reading;
    Descriptor writing;
};

Pipe makePipe() {
    int ends[2] = {-1, -1};
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        ends[0] = ends[1] = -1;
    }
    return {Descriptor(ends[0]), Descriptor(ends[1])};
}

// The helper that makes the user namespace: it is killed and reaped on every path.
class NamespaceMaker {
  public:
    NamespaceMaker() : ready_(makePipe()), go_(makePipe()) {
        if (ready_.reading.get() < 0 || go_.reading.get() < 0) {
            return;
        }
        const auto lookup = static_cast<pid_t>(::syscall(SYS_getpid));
        pid_ = ::fork();
        if (pid_ == 0) {
            makeNamespaceAndWait(lookup, ready_.writing.get(), go_.reading.get());
        }
        ready_.writing.close();
        go_.reading.close();
    }
    ~NamespaceMaker() {
        if (pid_ > 0) {
            ::syscall(SYS_kill, pid_, SIGKILL);
            siginfo_t ended{};
            while (::syscall(SYS_waitid, P_PID, pid_, &ended, WEXITED, nullptr) < 0 &&
                   errno == EINTR) {
            }
        }
    }
    NamespaceMaker(const NamespaceMaker&) = delete;
    NamespaceMaker& operator=(const NamespaceMaker&) = delete;

    // Whether it has made its user namespace and may have its maps written: it says so with one
    // byte, and closes its pipe without one where the kernel refused it the namespace.
    bool ready() {
        if (pid_ <= 0) {
            return false;
        }
        char said = 0;
        for (;;) {
            const ssize_t got = ::read(ready_.reading.get(), &said, 1);
            if (got < 0 && errno == EINTR) {
                continue;
            }
            return got == 1;
        }
    }

    std::string procFile(const char* name) const {
        return "/proc/" + std::to_string(pid_) + "/" + name;
    }

  private:
    // The helper: it holds no descriptor but its pipes, the answer's closed before anything else,
    // and ends with the lookup, or once the lookup closes go.
    [[noreturn]] static void makeNamespaceAndWait(pid_t lookup, int ready, int go) {
        keepOnlyDescriptors({ready, go});
        if (::syscall(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL, 0ul, 0ul, 0ul) == 0 &&
            ::syscall(SYS_getppid) == lookup && ::syscall(SYS_unshare, CLONE_NEWUSER) == 0 &&
            ::syscall(SYS_prctl, PR_SET_DUMPABLE, 1ul, 0ul, 0ul, 0ul) == 0 &&
            ::write(ready, "1", 1) == 1) {
            char nothing = 0;
            [[maybe_unused]] const auto got = ::read(go, &nothing, 1);
        }
        ::_exit(0);
    }

    Pipe ready_;  // the helper's word that its namespace is made
    Pipe go_;     // closed by the lookup, which ends the helper
    pid_t pid_ = -1;
};

// Joins a user namespace made by a helper, with this account's uid and gid mapped to themselves
// (the name service sees the ids it would), setgroups denied as for any unprivileged map. Returns
// false, nothing changed, where the kernel refuses any step.
bool joinUserNamespaceOfOurOwn() {
    NamespaceMaker maker;
    if (!maker.ready()) {
        return false;
    }
    const std::string uid = std::to_string(::syscall(GetEuid));
    const std::string gid = std::to_string(::syscall(GetEgid));
    const Descriptor setgroups(openAt(maker.procFile("setgroups").c_str(), O_WRONLY));
    const Descriptor uidMap(openAt(maker.procFile("uid_map").c_str(), O_WRONLY));
    const Descriptor gidMap(openAt(maker.procFile("gid_map").c_str(), O_WRONLY));
    const Descriptor userNamespace(openAt(maker.procFile("ns/user").c_str(), O_RDONLY));
    return writeWhole(setgroups.get(), "deny") &&
           writeWhole(uidMap.get(), uid + " " + uid + " 1") &&
           writeWhole(gidMap.get(), gid + " " + gid + " 1") && userNamespace.get() >= 0 &&
           ::syscall(SYS_setns, userNamespace.get(), CLONE_NEWUSER) == 0;
}

void check(bool done, const char* step) {
    if (!done) {
        throw Failure(std::string("cannot make the lookup's root: ") + step);
    }
}

// A path whose every part is a name: nothing that could lead out of the new root.
bool plainAbsolutePath(const std::string& path) {
    if (path.size() < 2 || path.front() != '/' || path.back() == '/') {
        return false;
    }
    for (std::size_t start = 1; start <= path.size();) {
        const std::size_t end = std::min(path.find('/', start), path.size());
        const std::string part = path.substr(start, end - start);
        if (part.empty() || part == "." || part == "..") {
            return false;
        }
        start = end + 1;
    }
    return true;
}

// What the new root holds of the real one: each path opened there, where its links lead
// (resolv.conf's to /run, say), before anything covers it.
struct Kept {
    Descriptor opened;
    std::string path;  // relative to the new root
    mode_t type;
};

void addKept(std::vector<Kept>& kept, const std::string& path) {
    if (!plainAbsolutePath(path)) {
        return;
    }
    Descriptor opened(openAt(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY));
    struct stat found {};
    if (opened.get() < 0 || ::fstat(opened.get(), &found) != 0) {
        return;  // a path this system lacks has nothing to keep
    }
    kept.push_back({std::move(opened), path.substr(1), found.st_mode & S_IFMT});
}

void makeFolder(const std::string& path) {
    check(::syscall(SYS_mkdirat, AT_FDCWD, path.c_str(), 0755) == 0 || errno == EEXIST, "mkdir");
}

long mount(const char* source, const char* target, const char* type, unsigned long flags,
           const char* data = nullptr) {
    return ::syscall(SYS_mount, source, target, type, flags, data);
}

// A file of the name service's is copied whole: one that cannot be bound (removed once it was
// mounted over the real one, as a container's may be) reads the same.
void copyFile(const Kept& file) {
    const Descriptor copy(openAt(file.path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644));
    check(copy.get() >= 0, "a file's copy");
    char chunk[16384];
    for (;;) {
        const ssize_t got = ::read(file.opened.get(), chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        check(got >= 0, "reading a file");
        if (got == 0) {
            return;
        }
        check(writeWhole(copy.get(), std::string(chunk, static_cast<std::size_t>(got))),
              "writing a file's copy");
    }
}

// One kept path in the new root's tmpfs, with the folders above it: a folder (with whatever is
// mounted beneath it) or a device bound, a file copied.
void place(const Kept& kept) {
    for (auto slash = kept.path.find('/'); slash != std::string::npos;
         slash = kept.path.find('/', slash + 1)) {
        makeFolder(kept.path.substr(0, slash));
    }
    if (kept.type == S_IFREG) {
        copyFile(kept);
        return;
    }
    if (kept.type == S_IFDIR) {
        makeFolder(kept.path);
    } else {
        const Descriptor mountPoint(openAt(kept.path.c_str(), O_WRONLY | O_CREAT, 0644));
        check(mountPoint.get() >= 0, "a mount point");
    }
    const std::string source = "/proc/self/fd/" + std::to_string(kept.opened.get());
    check(mount(source.c_str(), kept.path.c_str(), nullptr, MS_BIND | MS_REC) == 0, "bind");
}

// No capability is left of the namespace's full set, nor any to gain back.
void dropEveryCapability() {
    for (unsigned long capability = 0; capability < 64; ++capability) {
        ::syscall(SYS_prctl, PR_CAPBSET_DROP, capability, 0ul, 0ul, 0ul);
    }
    giveUpClockRight();  // every set emptied, as at the lookup's start
}

}  // namespace

bool enterNameServiceRoot() {
    // uid 0 may be mapped only with CAP_SETFCAP, which the lookup never holds.
    if (::syscall(GetEuid) == 0 || !joinUserNamespaceOfOurOwn()) {
        return false;
    }
    // A kernel, or a security module, that refuses the mount namespace or its first mount leaves
    // the lookup as it was, but for the capabilities it held in the user namespace.
    const auto refused = [] {
        dropEveryCapability();
        return false;
    };
    if (::syscall(SYS_unshare, CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE) != 0) {
        return refused();
    }
    // Opened in the new mount namespace, which binds only mounts of its own.
    std::vector<Kept> kept;
    for (const char* file : NameServiceFiles) {
        addKept(kept, file);
    }
    for (const char* folder : LibraryFolders) {
        addKept(kept, folder);
    }
    for (const std::string& folder : loaderPathFolders()) {
        addKept(kept, folder);
    }
    // The new root: a tmpfs on /tmp (any folder of the real root would do, and every system has
    // this one), what is kept placed in it, then made the root with the old one gone.
    if (mount("tmpfs", "/tmp", "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, "mode=0755") != 0) {
        return refused();
    }
    check(::syscall(SYS_chdir, "/tmp") == 0, "chdir");
    for (const Kept& each : kept) {
        place(each);
    }
    check(::syscall(SYS_pivot_root, ".", ".") == 0, "pivot_root");
    check(::syscall(SYS_umount2, ".", MNT_DETACH) == 0, "the old root");
    check(::syscall(SYS_chdir, "/") == 0, "chdir");
    check(mount(nullptr, "/", nullptr,
                MS_REMOUNT | MS_BIND | MS_RDONLY | MS_NOSUID | MS_NODEV | MS_NOEXEC) == 0,
          "read-only");
    dropEveryCapability();
    return true;  // and with kept, every descriptor into the old root goes
}

}  // namespace clocksync::platform
