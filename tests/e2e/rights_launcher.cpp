// Starts a program with the account and capabilities of one kind of user, for the rights tests:
//   rights_launcher START [refuse=CALL,OPTION,ERRNO] [descriptor5=FILE] [sigchld=ignored]
//                   [terminal=PATH] PROGRAM [ARGUMENT...]
// START is one of
//   root                      uid 0 with every capability, in a user namespace of its own
//   root-without-clock-right  as this process is: root without CAP_SYS_TIME
//   root-with-only-clock-right  uid 0 holding CAP_SYS_TIME alone, bounding set included, in a
//                             user namespace of its own: a container started with that one right
// (these three in the supplementary group 0, as sudo starts a program)
//   root-mapped-alone         uid 0 with every capability in a user namespace that maps only uid
//                             and gid 0 and denies setgroups, as an unprivileged user makes one
//   user-with-clock-right     uid and gid 1000 holding only CAP_SYS_TIME (inheritable and
//                             ambient, as a service manager grants it), in its own user namespace
//   user                      uid and gid 1000 without any capability
// A user namespace is made before anything else, then the launcher stops itself (SIGSTOP) until
// the test has written its uid and gid maps and continues it. refuse= makes one system call fail
// with ERRNO (OPTION -1: whatever its first argument, else only with that one) in the program.
// PROGRAM may be an emulator that runs the program named in its arguments; the filter then sees
// the emulator's system calls, which carry out the program's. descriptor5= leaves FILE open for
// appending as descriptor 5 of the program, as a launcher's log; sigchld=ignored starts it with
// SIGCHLD ignored, which exec keeps; terminal= makes the program the leader of a session of its
// own whose controlling terminal is PATH, with the program in its foreground, as a login shell
// starts it (its standard streams stay as they were given).
//
// Whatever the start, the launcher proves that the system clock is out of reach before it starts
// the program, and exits with status 125 otherwise: the kernel refuses a change of the clock.
#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <signal.h>
#include <stddef.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern char** environ;

namespace {

constexpr int LauncherFailed = 125;
constexpr uid_t User = 1000;

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "rights_launcher: %s%s%s\n", what.c_str(), errno != 0 ? ": " : "",
                 errno != 0 ? std::strerror(errno) : "");
    std::exit(LauncherFailed);
}

ino_t userNamespace() {
    struct stat ns {};
    if (::stat("/proc/self/ns/user", &ns) != 0) {
        fail("reading the user namespace");
    }
    return ns.st_ino;
}

void enterOwnUserNamespace() {
    const ino_t before = userNamespace();
    if (::unshare(CLONE_NEWUSER) != 0) {
        fail("unshare(CLONE_NEWUSER)");
    }
    ::raise(SIGSTOP);  // the test writes the maps, then continues this process
    if (userNamespace() == before || ::getuid() != 0 || ::getgid() != 0) {
        errno = 0;
        fail("not root of a user namespace of its own");
    }
}

std::uint64_t effectiveCapabilities() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    if (::syscall(SYS_capget, &header, data) != 0) {
        fail("capget");
    }
    return std::uint64_t{data[1].effective} << 32 | data[0].effective;
}

// Every capability but CAP_SYS_TIME goes, from the bounding set too.
void keepOnlyClockRight() {
    for (int capability = 0;; ++capability) {  // up to the kernel's last, which ends in EINVAL
        if (capability != CAP_SYS_TIME && ::prctl(PR_CAPBSET_DROP, capability, 0, 0, 0) != 0) {
            if (errno == EINVAL && capability > CAP_SYS_TIME) {
                break;
            }
            fail("PR_CAPBSET_DROP");
        }
    }
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    const std::uint32_t clockRight = 1u << CAP_SYS_TIME;
    data[0] = {clockRight, clockRight, 0};
    if (::syscall(SYS_capset, &header, data) != 0) {
        fail("keeping only CAP_SYS_TIME");
    }
}

void becomeUser(bool keepClockRight) {
    if (keepClockRight && ::prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0) != 0) {
        fail("PR_SET_KEEPCAPS");
    }
    if (::setgroups(0, nullptr) != 0 || ::setresgid(User, User, User) != 0 ||
        ::setresuid(User, User, User) != 0) {
        fail("switching to the user");
    }
    if (!keepClockRight) {
        return;
    }
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    const std::uint32_t clockRight = 1u << CAP_SYS_TIME;
    data[0] = {clockRight, clockRight, clockRight};
    if (::syscall(SYS_capset, &header, data) != 0 ||
        ::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, CAP_SYS_TIME, 0, 0) != 0) {
        fail("keeping CAP_SYS_TIME for the user");
    }
}

// settimeofday without a time or zone checks the right to set the clock and changes nothing.
void proveTheClockOutOfReach() {
    if (::syscall(SYS_settimeofday, nullptr, nullptr) == 0 || errno != EPERM) {
        fail("the kernel does not refuse a change of the clock; not starting the program");
    }
}

// A seccomp filter: the call fails with the errno given; everything else runs.
void refuse(const std::string& rule) {
    long call = 0;
    long option = -1;
    int error = 0;
    if (std::sscanf(rule.c_str(), "refuse=%ld,%ld,%d", &call, &option, &error) != 3) {
        errno = EINVAL;
        fail("reading " + rule);
    }
    const auto word = [](int code, std::uint32_t k, std::uint8_t jt = 0, std::uint8_t jf = 0) {
        return sock_filter{static_cast<std::uint16_t>(code), jt, jf, k};
    };
    const std::uint32_t refusal = SECCOMP_RET_ERRNO | static_cast<std::uint32_t>(error);
    std::vector<sock_filter> program{
        word(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        word(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(call), 0, 3),
        word(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args)),
        word(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(option), 0, 1),
        word(BPF_RET | BPF_K, refusal),
        word(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    if (option < 0) {
        program.erase(program.begin() + 2, program.begin() + 4);
        program[1].jf = 1;
    }
    const sock_fprog filter{static_cast<unsigned short>(program.size()), program.data()};
    const auto install = [&filter] {
        return ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter, 0, 0) == 0;
    };
    // Without CAP_SYS_ADMIN (a person's start) only with no new privileges, which the program
    // sets itself in any case.
    if (!install() &&
        (errno != EACCES || ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || !install())) {
        fail("installing the seccomp filter");
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr,
                     "usage: rights_launcher START [refuse=CALL,OPTION,ERRNO] [descriptor5=FILE] "
                     "[sigchld=ignored] [terminal=PATH] PROGRAM [ARGUMENT...]\n");
        return LauncherFailed;
    }
    const std::string start = argv[1];
    if (start != "root" && start != "root-without-clock-right" &&
        start != "root-with-only-clock-right" && start != "root-mapped-alone" &&
        start != "user-with-clock-right" && start != "user") {
        errno = EINVAL;
        fail("no such start: " + start);
    }
    const std::uint64_t clockRight = std::uint64_t{1} << CAP_SYS_TIME;
    const bool rootHoldingClockRight =
        start == "root" || start == "root-with-only-clock-right" || start == "root-mapped-alone";
    if (rootHoldingClockRight || start == "user-with-clock-right") {
        enterOwnUserNamespace();
    }
    if (start == "root" || start == "root-without-clock-right" ||
        start == "root-with-only-clock-right") {
        const gid_t rootGroup[] = {0};  // as sudo leaves root: a member of its own group
        if (::setgroups(1, rootGroup) != 0) {
            fail("joining the group root");
        }
    }
    if (start == "user" || start == "user-with-clock-right") {
        becomeUser(start == "user-with-clock-right");
    }
    if (start == "root-with-only-clock-right") {
        keepOnlyClockRight();
    }
    const bool clockRightExpected = rootHoldingClockRight || start == "user-with-clock-right";
    if (((effectiveCapabilities() & clockRight) != 0) != clockRightExpected) {
        errno = 0;
        fail("CAP_SYS_TIME is not as the start " + start + " needs");
    }
    proveTheClockOutOfReach();
    int program = 2;
    for (; program < argc; ++program) {
        const std::string option = argv[program];
        if (option.starts_with("refuse=")) {
            refuse(option);
        } else if (option.starts_with("descriptor5=")) {
            const int log = ::open(option.substr(12).c_str(), O_WRONLY | O_APPEND);
            if (log < 0 || ::dup2(log, 5) != 5) {
                fail("opening " + option);
            }
            if (log != 5) {
                ::close(log);
            }
        } else if (option == "sigchld=ignored") {
            ::signal(SIGCHLD, SIG_IGN);
        } else if (option.starts_with("terminal=")) {
            const int terminal = ::setsid() < 0 ? -1 : ::open(option.substr(9).c_str(), O_RDWR);
            if (terminal < 0 || ::ioctl(terminal, TIOCSCTTY, 0) != 0 ||
                ::tcsetpgrp(terminal, ::getpgrp()) != 0) {
                fail("taking " + option);
            }
            ::close(terminal);  // the session keeps its terminal
        } else {
            break;
        }
    }
    if (program >= argc) {
        errno = EINVAL;
        fail("no program to start");
    }
    ::execve(argv[program], &argv[program], environ);
    fail(std::string("starting ") + argv[program]);
}
