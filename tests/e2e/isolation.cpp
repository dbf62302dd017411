#include "isolation.hpp"

#include <fcntl.h>
#include <linux/capability.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <utility>

namespace clocksync::testing {

namespace {

bool userNamespacesNeeded = false;

bool bringLoopbackUp() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    const bool up = fd >= 0 && ::ioctl(fd, SIOCGIFFLAGS, &request) == 0 &&
                    (request.ifr_flags |= IFF_UP, ::ioctl(fd, SIOCSIFFLAGS, &request) == 0);
    if (fd >= 0) {
        ::close(fd);
    }
    return up;
}

// Writes content to a private file and mounts it over target, for this mount namespace only.
bool overlayFile(const char* target, const std::string& content) {
    char path[] = "/tmp/clocksync-e2e-XXXXXX";
    const int fd = ::mkstemp(path);
    if (fd < 0) {
        return false;
    }
    const bool written =
        ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
    ::fchmod(fd, 0644);
    ::close(fd);
    const bool mounted = written && ::mount(path, target, nullptr, MS_BIND, nullptr) == 0;
    ::unlink(path);  // the mount keeps the file alive
    return mounted;
}

// This machine's accounts (or groups) but the program's own, which the installed package creates:
// in the namespace it exists only where a test puts it.
std::string accountsButTheProgramsOwn(const char* path) {
    std::ifstream passwd(path);
    std::string accounts;
    for (std::string line; std::getline(passwd, line);) {
        if (!line.starts_with("_clocksync:")) {
            accounts += line + "\n";
        }
    }
    return accounts;
}

bool dropClockRight() {
    if (::prctl(PR_CAPBSET_DROP, CAP_SYS_TIME, 0, 0, 0) != 0) {
        return false;
    }
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    if (::syscall(SYS_capget, &header, data) != 0) {
        return false;
    }
    const unsigned bit = 1u << CAP_SYS_TIME;
    data[0].effective &= ~bit;
    data[0].permitted &= ~bit;
    data[0].inheritable &= ~bit;
    return ::syscall(SYS_capset, &header, data) == 0 && !mayChangeTheClock();
}

}  // namespace

bool mayChangeTheClock() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    if (::syscall(SYS_capget, &header, data) != 0) {
        return true;
    }
    const unsigned bit = 1u << CAP_SYS_TIME;
    return (data[0].effective & bit) != 0 || (data[0].permitted & bit) != 0 ||
           ::prctl(PR_CAPBSET_READ, CAP_SYS_TIME, 0, 0, 0) == 1;
}

ReplacedFile::ReplacedFile(std::string target, const std::string& content)
    : target_(std::move(target)) {
    std::ifstream file(target_);
    isolations_.assign(std::istreambuf_iterator<char>(file), {});
    // The isolation's file was removed once mounted, and nothing can be mounted on a removed
    // file: it is taken away, and put back afterwards. Where target is no mount point, this fails.
    if (::umount2(target_.c_str(), MNT_DETACH) != 0) {
        throw std::runtime_error(target_ + " is not a file of the namespace's own");
    }
    if (!overlayFile(target_.c_str(), content)) {
        overlayFile(target_.c_str(), isolations_);
        throw std::runtime_error("cannot put a file of the test's own over " + target_);
    }
}

ReplacedFile::~ReplacedFile() {
    ::umount2(target_.c_str(), MNT_DETACH);
    overlayFile(target_.c_str(), isolations_);
}

std::string isolateThisProcess() {
    // What was refused, with the system's reason, read before anything else may change it.
    const auto refused = [](const char* step, const char* target = "") {
        const int error = errno;
        return std::string(step) + target + " refused: " + std::strerror(error);
    };
    if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) {
        return refused("unshare(CLONE_NEWNET | CLONE_NEWNS)");
    }
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        return refused("mount --make-rprivate /");
    }
    if (!bringLoopbackUp()) {
        return refused("bringing loopback up");
    }
    // The resolver settings a machine has by default (no options: two tries of 5 seconds each),
    // as the program meets them. A name that does not resolve is tried once more with the search
    // domain, a name of its own that no test counts.
    const std::pair<const char*, std::string> files[] = {
        {"/etc/hosts", "127.0.0.1 localhost\n"},
        {"/etc/nsswitch.conf", "hosts: files dns\n"},
        {"/etc/resolv.conf", "nameserver 127.0.0.1\nsearch clocksync.invalid\n"},
        {"/etc/passwd", accountsButTheProgramsOwn("/etc/passwd")},
        {"/etc/group", accountsButTheProgramsOwn("/etc/group")},
    };
    for (const auto& [target, content] : files) {
        if (!overlayFile(target, content)) {
            return refused("mounting a file over ", target);
        }
    }
    if (!dropClockRight()) {
        return refused("dropping CAP_SYS_TIME");
    }
    if (userNamespacesNeeded) {
        // Made in a child of its own: a process with threads may not make one.
        const pid_t child = ::fork();
        if (child == 0) {
            ::_exit(::unshare(CLONE_NEWUSER) == 0 ? 0 : errno);
        }
        int status = 0;
        if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) {
            return refused("starting a child");
        }
        if (WEXITSTATUS(status) != 0) {
            errno = WEXITSTATUS(status);
            return refused("unshare(CLONE_NEWUSER)");
        }
    }
    return {};
}

void needUserNamespaces() {
    userNamespacesNeeded = true;
}

}  // namespace clocksync::testing
