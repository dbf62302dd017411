// The lookup process's seccomp filter, for each processor the program is built for. A program
// under qemu-user gets no seccomp at all, so the ARM filters cannot be watched at work here: each
// filter is run instead by a small classic-BPF interpreter over system calls named as
// libseccomp's scmp_sys_resolver (Debian's seccomp package) numbers them for that processor, an
// account of the numbers independent of the program's own table.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/keyctl.h>
#include <linux/landlock.h>
#include <linux/netlink.h>
#include <linux/seccomp.h>
#include <linux/sockios.h>
#include <netdb.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <stddef.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/lookup_confinement.hpp"
#include "platform/linux/lookup_filter.hpp"
#include "support/skip.hpp"

namespace clocksync {
namespace {

using platform::Architecture;

constexpr char Resolver[] = "/usr/bin/scmp_sys_resolver";

// The number libseccomp gives the call on that processor (as scmp_sys_resolver -a names it), or
// nothing where the processor has no such call (libseccomp answers with a negative number).
std::optional<std::uint32_t> numberOf(const std::string& processor, const std::string& call) {
    int output[2];
    if (::pipe2(output, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
    std::string arguments[] = {Resolver, "-a", processor, call};
    char* argv[] = {arguments[0].data(), arguments[1].data(), arguments[2].data(),
                    arguments[3].data(), nullptr};
    char* envp[] = {nullptr};
    pid_t pid = 0;
    const int spawned = ::posix_spawn(&pid, Resolver, &actions, nullptr, argv, envp);
    posix_spawn_file_actions_destroy(&actions);
    ::close(output[1]);
    std::string text;
    char buffer[64];
    for (ssize_t got; spawned == 0 && (got = ::read(output[0], buffer, sizeof buffer)) > 0;) {
        text.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(output[0]);
    int status = 0;
    if (spawned != 0 || ::waitpid(pid, &status, 0) != pid || status != 0 || text.empty()) {
        throw std::runtime_error("scmp_sys_resolver -a " + processor + " " + call + " failed");
    }
    const long number = std::stol(text);
    if (number < 0) {
        return std::nullopt;
    }
    return static_cast<std::uint32_t>(number);
}

// Runs a seccomp program over one call as the kernel does, for the instructions a filter of this
// kind holds; anything else (another instruction, a load outside seccomp_data, a jump out of the
// program, running off its end) throws.
std::uint32_t verdict(const std::vector<sock_filter>& program, const seccomp_data& call) {
    if (program.empty() || program.size() > BPF_MAXINSNS) {
        throw std::runtime_error("a program the kernel refuses");
    }
    std::uint32_t accumulator = 0;
    for (std::size_t at = 0; at < program.size(); ++at) {
        const sock_filter& op = program[at];
        std::size_t skip = 0;
        switch (op.code) {
            case BPF_LD | BPF_W | BPF_ABS:
                if (op.k % 4 != 0 || op.k + 4 > sizeof call) {
                    throw std::runtime_error("a load outside seccomp_data");
                }
                std::memcpy(&accumulator, reinterpret_cast<const char*>(&call) + op.k, 4);
                break;
            case BPF_JMP | BPF_JEQ | BPF_K:
                skip = accumulator == op.k ? op.jt : op.jf;
                break;
            case BPF_JMP | BPF_JGE | BPF_K:
                skip = accumulator >= op.k ? op.jt : op.jf;
                break;
            case BPF_JMP | BPF_JSET | BPF_K:
                skip = (accumulator & op.k) != 0 ? op.jt : op.jf;
                break;
            case BPF_RET | BPF_K:
                return op.k;
            default:
                throw std::runtime_error("instruction " + std::to_string(op.code));
        }
        if (at + skip + 1 >= program.size()) {
            throw std::runtime_error("a jump out of the program");
        }
        at += skip;
    }
    throw std::runtime_error("no return at the program's end");
}

constexpr pid_t Self = 4242;
constexpr std::uint32_t Allowed = SECCOMP_RET_ALLOW;
constexpr std::uint32_t Refused = SECCOMP_RET_ERRNO | EPERM;
constexpr std::uint32_t NoSuchCall = SECCOMP_RET_ERRNO | ENOSYS;
constexpr std::uint32_t NotATerminal = SECCOMP_RET_ERRNO | ENOTTY;
// How the C library makes a thread, and how it forks.
constexpr std::uint64_t ThreadFlags = CLONE_VM | CLONE_FS | CLONE_FILES | CLONE_SIGHAND |
                                      CLONE_THREAD | CLONE_SYSVSEM | CLONE_SETTLS |
                                      CLONE_PARENT_SETTID | CLONE_CHILD_CLEARTID;
constexpr std::uint64_t ForkFlags = CLONE_CHILD_SETTID | CLONE_CHILD_CLEARTID | SIGCHLD;

struct Processor {
    const char* name;  // as scmp_sys_resolver -a names it
    Architecture architecture;
    std::uint32_t audit;       // AUDIT_ARCH_* of its own calls
    std::uint32_t otherAudit;  // another convention the same process could call with
    const char* otherNumbers;  // a convention that shares its AUDIT_ARCH (x32), or nullptr
    bool hasOldCalls;  // fork, vfork, open and creat, which arm64 has only in their newer forms
};

void PrintTo(const Processor& processor, std::ostream* out) {
    *out << processor.name;
}

// Which lookups a case is about: those that run as the program's own account, which may make
// unix sockets, those that keep the caller's, which may not, or both alike.
enum class Lookups { Both, OwnAccount, CallersAccount };

struct Case {
    const char* call;
    std::uint64_t firstArgument;
    std::uint32_t expected;
    std::uint64_t secondArgument = 0;  // fcntl's and ioctl's command, open's flags
    std::uint64_t thirdArgument = 0;   // F_SETFL's flags, openat's, socket's protocol
    Lookups lookups = Lookups::Both;
};

// The kernel's O_TMPFILE bit, without the O_DIRECTORY that the C library's adds.
constexpr std::uint64_t TemporaryFile = 020000000;

// What code in the lookup process may call, and what it may not.
const Case Cases[] = {
    {"fork", 0, Refused},
    {"vfork", 0, Refused},
    {"clone", ForkFlags, Refused},
    {"clone", CLONE_VM | CLONE_VFORK | SIGCHLD, Refused},  // posix_spawn
    {"clone", ThreadFlags, Allowed},
    {"clone3", 0, NoSuchCall},  // the C library then makes its threads with clone
    {"execve", 0, Refused},
    {"execveat", 0, Refused},
    {"kill", Self, Allowed},
    {"kill", Self - 1, Refused},
    {"kill", 0, Refused},                               // its process group
    {"kill", static_cast<std::uint32_t>(-1), Refused},  // every process it may signal
    {"kill", static_cast<std::uint32_t>(-Self), Refused},
    {"tkill", Self, Allowed},
    {"tkill", Self + 1, Refused},
    {"tgkill", Self, Allowed},
    {"tgkill", 1, Refused},
    {"rt_sigqueueinfo", Self - 1, Refused},
    {"rt_tgsigqueueinfo", Self - 1, Refused},
    {"pidfd_send_signal", 3, Refused},
    {"ptrace", 0, Refused},
    {"process_vm_writev", Self - 1, Refused},
    {"process_vm_readv", Self - 1, Refused},
    {"prctl", PR_SET_PDEATHSIG, Refused},  // dying with the program stays asked for
    {"prctl", PR_SET_DUMPABLE, Refused},
    // A descriptor's owner gets its SIGIO (or the signal F_SETSIG names): no owner may be named,
    // no signal chosen, no asynchronous input asked for (a terminal names its foreground process
    // group, the program's, the owner itself).
    {"fcntl", 3, Refused, F_SETOWN},
    {"fcntl", 3, Refused, F_SETOWN_EX},
    {"fcntl", 3, Refused, F_SETSIG},
    {"fcntl", 3, Refused, F_SETFL, O_ASYNC | O_NONBLOCK},
    {"fcntl", 3, Allowed, F_SETFL, O_NONBLOCK},
    {"fcntl", 3, Allowed, F_GETFL},
    {"fcntl", 3, Allowed, F_SETFD},
    {"fcntl", 3, Allowed, F_GETOWN},
    // ioctl: the requests the name service makes, and no other.
    {"ioctl", 3, Refused, FIOSETOWN},
    {"ioctl", 3, Refused, SIOCSPGRP},
    {"ioctl", 3, Refused, FIOASYNC},
    {"ioctl", 3, Refused, TIOCSTI},    // typing into a terminal
    {"ioctl", 3, Refused, TIOCSCTTY},  // taking one
    {"ioctl", 3, Refused, TIOCSPGRP},
    {"ioctl", 3, Refused, TCSETS},  // a terminal's modes (no echo)
    {"ioctl", 3, Refused, TCSETSW},
    {"ioctl", 3, Refused, TCSETSF},
    {"ioctl", 3, Refused, TIOCSWINSZ},
    {"ioctl", 3, Refused, TCFLSH},
    {"ioctl", 3, Refused, SIOCSIFFLAGS},
    {"ioctl", 3, NotATerminal, TCGETS},
    {"ioctl", 3, Allowed, FIONREAD},
    {"ioctl", 3, Allowed, FIONBIO},
    {"ioctl", 3, Allowed, FIOCLEX},
    {"ioctl", 3, Allowed, FIONCLEX},
    {"ioctl", 3, Allowed, SIOCGIFINDEX},
    {"ioctl", 3, Allowed, SIOCGIFNAME},
    {"ioctl", 3, Allowed, SIOCGIFCONF},
    // Files opened to be read alone, Landlock or none: nothing written, created, truncated or
    // appended to (the program's /proc/PID/mem, the caller's files, /tmp).
    {"open", 0, Allowed, O_RDONLY | O_CLOEXEC},
    {"open", 0, Allowed, O_RDONLY | O_DIRECTORY | O_NOFOLLOW},
    {"open", 0, Refused, O_WRONLY},
    {"open", 0, Refused, O_RDWR | O_CLOEXEC},
    {"open", 0, Refused, O_RDONLY | O_CREAT},
    {"open", 0, Refused, O_RDONLY | O_TRUNC},
    {"open", 0, Refused, O_RDONLY | O_APPEND},
    {"open", 0, Refused, O_ACCMODE},  // both bits: the kernel's "ioctl only", which needs write
    {"openat", 3, Allowed, 0, O_RDONLY | O_CLOEXEC},
    {"openat", 3, Allowed, 0, O_RDONLY | O_DIRECTORY},
    {"openat", 3, Refused, 0, O_WRONLY | O_CLOEXEC},
    {"openat", 3, Refused, 0, O_RDWR},
    {"openat", 3, Refused, 0, O_CREAT | O_EXCL},
    {"openat", 3, Refused, 0, O_TRUNC},
    {"openat", 3, Refused, 0, O_APPEND},
    {"openat", 3, Refused, 0, TemporaryFile},
    {"openat2", 3, NoSuchCall},  // its flags lie in memory; the C library falls back
    {"creat", 0, Refused},
    // Limits, priorities and scheduling of another process of its account: the program's own, or
    // any other's. Its own stay its own to change.
    {"prlimit64", Self - 1, Refused},
    {"prlimit64", 1, Refused},
    {"prlimit64", Self, Allowed},
    {"prlimit64", 0, Allowed},
    {"setpriority", PRIO_PROCESS, Refused, Self - 1},
    {"setpriority", PRIO_PGRP, Refused, 0},
    {"setpriority", PRIO_USER, Refused, 0},  // every process of its account
    {"setpriority", PRIO_PROCESS, Allowed, Self},
    {"setpriority", PRIO_PROCESS, Allowed, 0},
    {"sched_setscheduler", Self - 1, Refused},
    {"sched_setattr", Self - 1, Refused},
    {"sched_setaffinity", Self - 1, Refused},
    {"sched_setparam", Self - 1, Refused},
    {"sched_getaffinity", 0, Allowed},
    {"sched_getaffinity", Self - 1, NoSuchCall},  // a thread's, read by its thread id
    {"sched_setscheduler", Self, Allowed},
    {"ioprio_set", 1, Refused},  // IOPRIO_WHO_PROCESS
    {"getpriority", 1, Refused},
    // Keyrings: the caller's secrets, and keys planted for it.
    {"keyctl", 0, Refused},
    {"add_key", 0, Refused},
    {"request_key", 0, Refused},
    // System V and POSIX IPC, which outlive the process.
    {"shmget", 0, Refused},
    {"semget", 0, Refused},
    {"msgget", 0, Refused},
    {"mq_open", 0, Refused},
    // Sockets of the families a lookup uses, and no other.
    {"socket", AF_INET, Allowed},
    {"socket", AF_INET6, Allowed},
    {"socket", AF_UNIX, Allowed, SOCK_STREAM, 0, Lookups::OwnAccount},
    {"socket", AF_UNIX, Refused, SOCK_STREAM, 0, Lookups::CallersAccount},
    {"socket", AF_UNIX, Refused, SOCK_DGRAM, 0, Lookups::CallersAccount},
    {"socket", AF_NETLINK, Allowed, SOCK_RAW, NETLINK_ROUTE},
    {"socket", AF_NETLINK, Refused, SOCK_RAW, NETLINK_SOCK_DIAG},
    {"socket", AF_NETLINK, Refused, SOCK_RAW, NETLINK_KOBJECT_UEVENT},
    {"socket", AF_NETLINK, Refused, SOCK_RAW, NETLINK_AUDIT},
    {"socket", AF_NETLINK, Refused, SOCK_DGRAM, NETLINK_GENERIC},
    {"socket", AF_PACKET, Refused},
    {"socket", AF_ALG, Refused},
    // Anything else the name service does not need.
    {"mount", 0, Refused},
    {"unshare", 0, Refused},
    {"bpf", 0, Refused},
    {"perf_event_open", 0, Refused},
    {"userfaultfd", 0, Refused},
    {"io_uring_setup", 0, Refused},
    {"memfd_create", 0, Refused},
    // What a lookup needs goes through.
    {"prctl", PR_SET_NAME, Allowed},
    {"read", 3, Allowed},
    {"close", 3, Allowed},
    {"connect", 3, Allowed},
    {"sendmmsg", 3, Allowed},
    {"recvfrom", 3, Allowed},
    {"mprotect", 0, Allowed},
    {"futex", 0, Allowed},
    {"ppoll", 0, Allowed},
    {"epoll_pwait", 3, Allowed},
    {"pselect6", 1, Allowed},
    {"clock_gettime", 1, Allowed},
    {"getrandom", 0, Allowed},
    {"getpid", 0, Allowed},
    {"getppid", 0, Allowed},
    {"rt_sigaction", SIGABRT, Allowed},
    {"exit_group", 0, Allowed},
};

seccomp_data callOf(std::uint32_t audit, std::uint32_t number, std::uint64_t firstArgument,
                    std::uint64_t secondArgument = 0, std::uint64_t thirdArgument = 0) {
    seccomp_data call{};
    call.nr = static_cast<int>(number);
    call.arch = audit;
    call.args[0] = firstArgument;
    call.args[1] = secondArgument;
    call.args[2] = thirdArgument;
    return call;
}

class LookupFilter : public ::testing::TestWithParam<Processor> {
  protected:
    void SetUp() override {
        if (::access(Resolver, X_OK) != 0) {
            CANNOT_RUN_HERE("scmp_sys_resolver is missing (Debian's seccomp package)");
        }
    }
};

TEST_P(LookupFilter, AllowsTheLookupAndRefusesEverythingElse) {
    const Processor& processor = GetParam();
    for (const bool ownAccount : {true, false}) {
        const auto program = platform::lookupFilter(processor.architecture, Self, ownAccount);
        for (const Case& c : Cases) {
            if (c.lookups == (ownAccount ? Lookups::CallersAccount : Lookups::OwnAccount)) {
                continue;
            }
            const auto number = numberOf(processor.name, c.call);
            const bool old = std::strcmp(c.call, "fork") == 0 ||
                             std::strcmp(c.call, "vfork") == 0 ||
                             std::strcmp(c.call, "open") == 0 || std::strcmp(c.call, "creat") == 0;
            if (old && !processor.hasOldCalls) {
                EXPECT_FALSE(number) << c.call << " exists on " << processor.name;
                continue;
            }
            ASSERT_TRUE(number) << "no " << c.call << " on " << processor.name;
            const char* lookup = ownAccount ? "own account" : "caller's account";
            EXPECT_EQ(verdict(program, callOf(processor.audit, *number, c.firstArgument,
                                              c.secondArgument, c.thirdArgument)),
                      c.expected)
                << c.call << " (" << *number << ") with arguments " << c.firstArgument << ", "
                << c.secondArgument << ", " << c.thirdArgument << ", " << lookup;
            // The kernel reads a pid_t, a command, flags and a protocol from the argument's low 32
            // bits alone.
            constexpr std::uint64_t HighHalf = 0xffffffff00000000u;
            EXPECT_EQ(
                verdict(program, callOf(processor.audit, *number, c.firstArgument | HighHalf,
                                        c.secondArgument | HighHalf, c.thirdArgument | HighHalf)),
                c.expected)
                << c.call << " with the arguments' high halves set, " << lookup;
            // 32-bit ARM's fcntl64 takes the same commands.
            if (std::strcmp(c.call, "fcntl") == 0) {
                if (const auto fcntl64 = numberOf(processor.name, "fcntl64"); fcntl64) {
                    EXPECT_EQ(verdict(program, callOf(processor.audit, *fcntl64, c.firstArgument,
                                                      c.secondArgument, c.thirdArgument)),
                              c.expected)
                        << "fcntl64 with command " << c.secondArgument << ", " << c.thirdArgument;
                }
            }
        }
    }
}

// Every call the filter lets through has the number libseccomp gives it on that processor, and
// none where libseccomp knows it there by no number.
TEST_P(LookupFilter, NumbersEveryAllowedCallAsLibseccompDoes) {
    const Processor& processor = GetParam();
    for (const platform::AllowedCall& call : platform::allowedCalls()) {
        const long ours = processor.architecture == Architecture::X86_64    ? call.x86_64
                          : processor.architecture == Architecture::Aarch64 ? call.aarch64
                                                                            : call.arm;
        const auto number = numberOf(processor.name, call.name);
        EXPECT_EQ(ours, number ? static_cast<long>(*number) : -1) << call.name;
    }
}

// A call of another convention is refused, whatever it is: its numbers mean other calls.
TEST_P(LookupFilter, RefusesEveryCallOfAnotherConvention) {
    const Processor& processor = GetParam();
    const auto program = platform::lookupFilter(processor.architecture, Self, true);
    for (const char* call : {"getpid", "read", "exit_group"}) {
        const auto number = numberOf(processor.name, call);
        ASSERT_TRUE(number);
        EXPECT_EQ(verdict(program, callOf(processor.otherAudit, *number, 0)), Refused) << call;
        if (processor.otherNumbers != nullptr) {
            const auto other = numberOf(processor.otherNumbers, call);
            ASSERT_TRUE(other);
            EXPECT_EQ(verdict(program, callOf(processor.audit, *other, 0)), Refused)
                << processor.otherNumbers << " " << call << " (" << *other << ")";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Processors, LookupFilter,
    ::testing::Values(
        // i386 calls through int 0x80 and x32's, numbered from bit 30 on, reach an amd64 process.
        Processor{"x86_64", Architecture::X86_64, AUDIT_ARCH_X86_64, AUDIT_ARCH_I386, "x32", true},
        Processor{"aarch64", Architecture::Aarch64, AUDIT_ARCH_AARCH64, AUDIT_ARCH_ARM, nullptr,
                  false},
        Processor{"arm", Architecture::Arm, AUDIT_ARCH_ARM, AUDIT_ARCH_AARCH64, nullptr, true}),
    [](const auto& info) { return std::string(info.param.name); });

// A pseudo-terminal, where this machine offers one (a build chroot may not): its controlling
// side, and its other side opened (-1 each where there is none).
struct PseudoTerminal {
    PseudoTerminal() : controller(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC)) {
        const char* name =
            controller >= 0 && ::grantpt(controller) == 0 && ::unlockpt(controller) == 0
                ? ::ptsname(controller)
                : nullptr;
        if (name != nullptr) {
            path = name;
            follower = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
        }
        if (follower < 0) {
            std::cout << "no terminal here: what is tried on one is tried on /dev/null\n";
        }
    }
    ~PseudoTerminal() {
        for (const int fd : {follower, controller}) {
            if (fd >= 0) {
                ::close(fd);
            }
        }
    }
    PseudoTerminal(const PseudoTerminal&) = delete;
    PseudoTerminal& operator=(const PseudoTerminal&) = delete;

    int controller;
    int follower = -1;
    std::string path;
};

using Expect = std::function<void(bool held, int bit)>;

// Runs checks on this machine's kernel in a child process, so that what they install stays there;
// the child reports each check that failed as a bit of a word it writes into a pipe (an exit
// status would carry eight bits alone). Returns that word.
int failedInAChild(const std::function<void(const Expect&)>& checks) {
    int outcome[2];
    if (::pipe2(outcome, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe");
    }
    const pid_t child = ::fork();
    if (child == 0) {
        int failed = 0;
        checks([&failed](bool held, int bit) { failed |= held ? 0 : 1 << bit; });
        const bool written = ::write(outcome[1], &failed, sizeof failed) == sizeof failed;
        ::_exit(written ? 0 : 1);
    }
    ::close(outcome[1]);
    int failed = -1;
    const bool read = child > 0 && ::read(outcome[0], &failed, sizeof failed) == sizeof failed;
    ::close(outcome[0]);
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0 || !read) {
        throw std::runtime_error("the child did not report: status " + std::to_string(status));
    }
    return failed;
}

TEST(LookupFilterInstalled, RefusesWhatNoLookupNeedsButNotThreadsOrItsOwnLimits) {
    const PseudoTerminal terminal;
    const int failed = failedInAChild([&terminal](const Expect& expect) {
        // As a lookup that keeps the caller's account: no unix socket.
        expect(platform::confineLookupProcess(platform::LookupAccount::Callers), 0);
        const pid_t grandchild = ::fork();
        if (grandchild == 0) {
            ::_exit(0);
        }
        expect(grandchild < 0 && errno == EPERM, 1);
        expect(::kill(::getppid(), 0) != 0 && errno == EPERM, 2);
        expect(::kill(::getpid(), 0) == 0, 3);
        char* argv[] = {const_cast<char*>("/bin/true"), nullptr};
        pid_t spawned = 0;
        expect(::posix_spawn(&spawned, "/bin/true", nullptr, nullptr, argv, argv + 1) == EPERM, 4);
        ::execve("/bin/true", argv, argv + 1);
        expect(errno == EPERM, 5);
        expect(::prctl(PR_SET_PDEATHSIG, 0) != 0 && errno == EPERM, 7);
        expect(::fcntl(STDIN_FILENO, F_SETOWN, ::getppid()) != 0 && errno == EPERM, 8);
        // A key of its own process, which dies with it.
        expect(::syscall(SYS_add_key, "user", "clocksync-test", "key", 3,
                         KEY_SPEC_PROCESS_KEYRING) < 0 &&
                   errno == EPERM,
               9);
        rlimit theirs{};  // only read: a limit set would stay with this test
        expect(::prlimit(::getppid(), RLIMIT_NOFILE, nullptr, &theirs) != 0 && errno == EPERM, 10);
        rlimit own{};
        expect(::prlimit(0, RLIMIT_NOFILE, nullptr, &own) == 0, 11);
        expect(::shmget(IPC_PRIVATE, 4096, IPC_CREAT | 0600) < 0 && errno == EPERM, 12);
        const int forWriting = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        expect(forWriting < 0 && errno == EPERM, 13);
        const int readOnly = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        expect(readOnly >= 0, 14);
        ::close(readOnly);
        const int tried =
            terminal.follower >= 0 ? terminal.follower : ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        expect(::fcntl(tried, F_SETSIG, SIGSTOP) != 0 && errno == EPERM, 15);
        expect(::fcntl(tried, F_SETFL, O_ASYNC) != 0 && errno == EPERM, 15);
        termios modes{};
        expect(::tcgetattr(tried, &modes) != 0 && errno == ENOTTY, 16);
        int on = 1;
        expect(::ioctl(tried, FIOASYNC, &on) != 0 && errno == EPERM, 16);
        expect(::ioctl(tried, TCSETS, &modes) != 0 && errno == EPERM, 16);
        const int route = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
        expect(route >= 0, 17);
        ::close(route);
        expect(
            ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_SOCK_DIAG) < 0 && errno == EPERM,
            17);
        expect(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0) < 0 && errno == EPERM, 18);
        bool ran = false;
        std::thread([&ran] { ran = true; }).join();
        expect(ran, 6);
    });
    EXPECT_EQ(failed, 0)
        << "bits: 0 not installed, 1 fork, 2 a signal to another process, 3 a signal to itself, "
           "4 posix_spawn, 5 execve, 6 a thread, 7 undoing the death signal, 8 naming an owner, "
           "9 a keyring, 10 another's limit, 11 its own limit, 12 System V shared memory, 13 a "
           "file opened for writing, 14 one opened to be read, 15 F_SETSIG or O_ASYNC, 16 a "
           "terminal's modes read or asynchronous input by ioctl, 17 netlink's families, 18 a "
           "unix socket";
}

// The abstract unix socket address of name.
socklen_t abstractAddress(const std::string& name, sockaddr_un& address) {
    address = sockaddr_un{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path + 1, name.data(), name.size());
    return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
}

// Where the kernel's Landlock handles them, a lookup that may make unix sockets (one of the
// program's own account) connects to no abstract socket made outside it (ABI 6), though to one of
// its own; and a device it opens (a terminal) takes no ioctl (ABI 5), though one it was given
// does. On an older kernel each goes through, as the lookup then is.
TEST(LookupFilterInstalled, KeepsTheLookupFromAbstractSocketsOutsideItAndFromDeviceIoctls) {
    const long abi =
        ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
    std::cout << "Landlock ABI " << (abi > 0 ? abi : 0) << "\n";
    const PseudoTerminal terminal;
    const std::string outside = "clocksync-platform-test-" + std::to_string(::getpid());
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    socklen_t length = abstractAddress(outside, address);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), length), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    const int failed = failedInAChild([&](const Expect& expect) {
        expect(platform::confineLookupProcess(platform::LookupAccount::ProgramsOwn), 0);
        const int asker = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        expect(asker >= 0, 1);
        const int connected = ::connect(asker, reinterpret_cast<sockaddr*>(&address), length);
        expect(abi >= 6 ? connected != 0 && errno == EPERM : connected == 0, 2);
        const int own = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un ownAddress{};
        const socklen_t ownLength = abstractAddress(outside + "-inside", ownAddress);
        expect(::bind(own, reinterpret_cast<sockaddr*>(&ownAddress), ownLength) == 0, 3);
        const int sender = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        expect(::connect(sender, reinterpret_cast<sockaddr*>(&ownAddress), ownLength) == 0, 3);
        if (terminal.follower >= 0) {
            int waiting = 0;
            expect(::ioctl(terminal.follower, FIONREAD, &waiting) == 0, 4);
            const int opened = ::open(terminal.path.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC);
            const int asked = ::ioctl(opened, FIONREAD, &waiting);
            expect(opened >= 0 && (abi >= 5 ? asked != 0 && errno == EACCES : asked == 0), 5);
        }
    });
    ::close(listener);
    EXPECT_EQ(failed, 0) << "bits: 0 not installed, 1 a unix socket, 2 an abstract socket made "
                            "outside, 3 one made inside, 4 an ioctl on a terminal it was given, 5 "
                            "one on a terminal it opened";
}

// Where the kernel's Landlock offers it, a lookup that keeps the caller's account reads what the
// name service reads (its files under /etc, its modules, /dev/null, its own /proc files) and
// resolves a name by them; it opens no other file of the caller's, no terminal, and no /proc file
// of the program's. The program's own account reads as its permissions say.
TEST(LookupFilterInstalled, LetsTheCallersAccountReadOnlyWhatTheNameServiceReads) {
    const long abi =
        ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
    char folder[] = "/tmp/clocksync-lookup-reads-XXXXXX";
    ASSERT_NE(::mkdtemp(folder), nullptr);
    const std::string callers = std::string(folder) + "/callers-file";
    const int made = ::open(callers.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(made, 0);
    ::close(made);
    const PseudoTerminal terminal;
    const std::string programs = "/proc/" + std::to_string(::getpid()) + "/stat";
    const auto opens = [](const std::string& path) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC);
        if (fd >= 0) {
            ::close(fd);
        }
        return fd >= 0;
    };
    for (const auto account :
         {platform::LookupAccount::Callers, platform::LookupAccount::ProgramsOwn}) {
        const bool narrowed = abi >= 1 && account == platform::LookupAccount::Callers;
        const int failed = failedInAChild([&](const Expect& expect) {
            expect(platform::confineLookupProcess(account), 0);
            expect(opens("/etc/nsswitch.conf") && opens("/etc/hosts") && opens("/dev/null") &&
                       opens("/proc/self/status"),
                   1);
            addrinfo* found = nullptr;
            const addrinfo wanted{.ai_family = AF_INET, .ai_socktype = SOCK_DGRAM};
            expect(::getaddrinfo("localhost", nullptr, &wanted, &found) == 0, 2);
            if (found != nullptr) {
                ::freeaddrinfo(found);
            }
            expect(opens(callers) != narrowed, 3);
            expect(terminal.path.empty() || opens(terminal.path) != narrowed, 4);
            expect(opens(programs) != narrowed, 5);
        });
        EXPECT_EQ(failed, 0) << (narrowed ? "narrowed" : "as permissions say")
                             << "; bits: 0 not installed, 1 a file of the name service, 2 a "
                                "name looked up, 3 the caller's file, 4 a terminal, 5 the "
                                "program's /proc";
    }
    std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace clocksync
