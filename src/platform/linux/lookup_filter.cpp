#include "lookup_filter.hpp"

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/netlink.h>
#include <linux/seccomp.h>
#include <linux/sockios.h>
#include <sched.h>
#include <stddef.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <initializer_list>

#include "common/failure.hpp"

namespace clocksync::platform {

namespace {

// The calls the lookup needs, one a line: name, then its number on amd64, arm64 and armhf (-1
// where that convention has none). Written out for every convention, so that each filter can be
// built and checked on any machine; the tests check every number against libseccomp's.
// clang-format off
constexpr AllowedCall Allowed[] = {
    // Memory: the C library's allocator, the loader mapping a module.
    {"brk",                          12,  214,   45},
    {"mmap",                          9,  222,   -1},
    {"mmap2",                        -1,   -1,  192},
    {"munmap",                       11,  215,   91},
    {"mprotect",                     10,  226,  125},
    {"mremap",                       25,  216,  163},
    {"madvise",                      28,  233,  220},
    // Files: nsswitch.conf, /etc/hosts, resolv.conf, the modules, opened to be read alone (and
    // Landlock, where the kernel has it, forbids changing any); the answer written into its pipe.
    {"read",                          0,   63,    3},
    {"readv",                        19,   65,  145},
    {"pread64",                      17,   67,  180},
    {"write",                         1,   64,    4},
    {"writev",                       20,   66,  146},
    {"open",                          2,   -1,    5, Check::ReadOnlyOpen},
    {"openat",                      257,   56,  322, Check::ReadOnlyOpenAt},
    {"openat2",                     437,  437,  437, Check::NoSuchCall},
    {"close",                         3,   57,    6},
    {"dup",                          32,   23,   41},
    {"dup2",                         33,   -1,   63},
    {"dup3",                        292,   24,  358},
    {"pipe",                         22,   -1,   42},
    {"pipe2",                       293,   59,  359},
    {"fstat",                         5,   80,  108},
    {"fstat64",                      -1,   -1,  197},
    {"stat",                          4,   -1,  106},
    {"stat64",                       -1,   -1,  195},
    {"lstat",                         6,   -1,  107},
    {"lstat64",                      -1,   -1,  196},
    {"newfstatat",                  262,   79,   -1},
    {"fstatat64",                    -1,   -1,  327},
    {"statx",                       332,  291,  397},
    {"lseek",                         8,   62,   19},
    {"_llseek",                      -1,   -1,  140},
    {"access",                       21,   -1,   33},
    {"faccessat",                   269,   48,  334},
    {"faccessat2",                  439,  439,  439},
    {"readlink",                     89,   -1,   85},
    {"readlinkat",                  267,   78,  332},
    {"getdents64",                  217,   61,  217},
    {"getcwd",                       79,   17,  183},
    {"fcntl",                        72,   25,   55, Check::NoOwnerNorSignal},
    {"fcntl64",                      -1,   -1,  221, Check::NoOwnerNorSignal},
    {"ioctl",                        16,   29,   54, Check::IoctlRequests},
    // Sockets: UDP and TCP to DNS servers, netlink's routing family for the addresses this
    // machine has, unix sockets to the daemons that modules ask (resolved, avahi, sssd, nscd)
    // where the lookup runs as the program's own account.
    {"socket",                       41,  198,  281, Check::SocketFamilies},
    {"connect",                      42,  203,  283},
    {"bind",                         49,  200,  282},
    {"getsockname",                  51,  204,  286},
    {"getpeername",                  52,  205,  287},
    {"setsockopt",                   54,  208,  294},
    {"getsockopt",                   55,  209,  295},
    {"shutdown",                     48,  210,  293},
    {"send",                         -1,   -1,  289},
    {"sendto",                       44,  206,  290},
    {"sendmsg",                      46,  211,  296},
    {"sendmmsg",                    307,  269,  374},
    {"recv",                         -1,   -1,  291},
    {"recvfrom",                     45,  207,  292},
    {"recvmsg",                      47,  212,  297},
    {"recvmmsg",                    299,  243,  365},
    {"recvmmsg_time64",              -1,   -1,  417},
    // Waiting for an answer.
    {"poll",                          7,   -1,  168},
    {"ppoll",                       271,   73,  336},
    {"ppoll_time64",                 -1,   -1,  414},
    {"select",                       23,   -1,   -1},
    {"_newselect",                   -1,   -1,  142},
    {"pselect6",                    270,   72,  335},
    {"pselect6_time64",              -1,   -1,  413},
    {"epoll_create",                213,   -1,  250},
    {"epoll_create1",               291,   20,  357},
    {"epoll_ctl",                   233,   21,  251},
    {"epoll_wait",                  232,   -1,  252},
    {"epoll_pwait",                 281,   22,  346},
    {"epoll_pwait2",                441,  441,  441},
    {"eventfd2",                    290,   19,  356},
    {"nanosleep",                    35,  101,  162},
    {"clock_nanosleep",             230,  115,  265},
    {"clock_nanosleep_time64",       -1,   -1,  407},
    // Time, for timeouts and retries.
    {"clock_gettime",               228,  113,  263},
    {"clock_gettime64",              -1,   -1,  403},
    {"clock_getres",                229,  114,  264},
    {"clock_getres_time64",          -1,   -1,  406},
    {"gettimeofday",                 96,  169,   78},
    {"time",                        201,   -1,   -1},
    // Threads of its own, and their locks; random query ids.
    {"clone",                        56,  220,  120, Check::OnlyThreads},
    {"clone3",                      435,  435,  435, Check::NoSuchCall},
    {"futex",                       202,   98,  240},
    {"futex_time64",                 -1,   -1,  422},
    {"set_robust_list",             273,   99,  338},
    {"rseq",                        334,  293,  398},
    {"set_tid_address",             218,   96,  256},
    {"membarrier",                  324,  283,  389},
    {"sched_yield",                  24,  124,  158},
    {"getrandom",                   318,  278,  384},
    {"exit",                         60,   93,    1},
    {"exit_group",                  231,   94,  248},
    // Who it is and where: ids, its host name (myhostname), its limits.
    {"uname",                        63,  160,  122},
    {"sysinfo",                      99,  179,  116},
    {"getpid",                       39,  172,   20},
    {"gettid",                      186,  178,  224},
    {"getppid",                     110,  173,   64},
    {"getsid",                      124,  156,  147},
    {"getuid",                      102,  174,   24},
    {"geteuid",                     107,  175,   49},
    {"getgid",                      104,  176,   47},
    {"getegid",                     108,  177,   50},
    {"getuid32",                     -1,   -1,  199},
    {"geteuid32",                    -1,   -1,  201},
    {"getgid32",                     -1,   -1,  200},
    {"getegid32",                    -1,   -1,  202},
    {"getresuid",                   118,  148,  165},
    {"getresgid",                   120,  150,  171},
    {"getresuid32",                  -1,   -1,  209},
    {"getresgid32",                  -1,   -1,  211},
    {"getgroups",                   115,  158,   80},
    {"getgroups32",                  -1,   -1,  205},
    {"getrlimit",                    97,  163,   -1},
    {"ugetrlimit",                   -1,   -1,  191},
    {"prctl",                       157,  167,  172, Check::ThreadName},
    // Its own signals: handlers, masks, abort() and raise().
    {"rt_sigaction",                 13,  134,  174},
    {"rt_sigprocmask",               14,  135,  175},
    {"rt_sigreturn",                 15,  139,  173},
    {"sigreturn",                    -1,   -1,  119},
    {"sigaltstack",                 131,  132,  186},
    {"rt_sigtimedwait",             128,  137,  177},
    {"rt_sigtimedwait_time64",       -1,   -1,  421},
    {"rt_sigpending",               127,  136,  176},
    {"restart_syscall",             219,  128,    0},
    // Calls that name a process: allowed for the lookup itself alone. The kernel checks no more
    // than that the caller's account matches, which every process of that account would pass.
    {"kill",                         62,  129,   37, Check::Itself},
    {"tkill",                       200,  130,  238, Check::Itself},
    {"tgkill",                      234,  131,  268, Check::Itself},  // a thread of its own
    {"prlimit64",                   302,  261,  369, Check::ItselfOrZero},
    {"setpriority",                 141,  140,   97, Check::OwnPriority},
    {"sched_setparam",              142,  118,  154, Check::ItselfOrZero},
    {"sched_getparam",              143,  121,  155, Check::ItselfOrZero},
    {"sched_setscheduler",          144,  119,  156, Check::ItselfOrZero},
    {"sched_getscheduler",          145,  120,  157, Check::ItselfOrZero},
    {"sched_setaffinity",           203,  122,  241, Check::ItselfOrZero},
    {"sched_getaffinity",           204,  123,  242, Check::OwnAffinity},
    {"sched_setattr",               314,  274,  380, Check::ItselfOrZero},
    {"sched_getattr",               315,  275,  381, Check::ItselfOrZero},
    {"sched_rr_get_interval",       148,  127,  161, Check::ItselfOrZero},
    {"sched_rr_get_interval_time64", -1,   -1,  423, Check::ItselfOrZero},
};
// clang-format on

struct Convention {
    std::uint32_t audit;         // AUDIT_ARCH_*, as seccomp_data.arch reports the convention
    std::uint32_t otherNumbers;  // numbers from here on belong to another convention (0: none)
    long AllowedCall::*number;
};

// x32's numbers are amd64's with bit 30 set, in the same AUDIT_ARCH_X86_64.
constexpr Convention X86_64{AUDIT_ARCH_X86_64, 0x40000000u, &AllowedCall::x86_64};
constexpr Convention Aarch64{AUDIT_ARCH_AARCH64, 0, &AllowedCall::aarch64};
constexpr Convention Arm{AUDIT_ARCH_ARM, 0, &AllowedCall::arm};

#if defined(__x86_64__)
constexpr Architecture NativeArchitecture = Architecture::X86_64;
#elif defined(__aarch64__)
constexpr Architecture NativeArchitecture = Architecture::Aarch64;
#elif defined(__arm__) && defined(__ARM_EABI__)
constexpr Architecture NativeArchitecture = Architecture::Arm;
#else
#error "no system call table for this processor"
#endif

constexpr const Convention& conventionOf(Architecture architecture) {
    switch (architecture) {
        case Architecture::X86_64:
            return X86_64;
        case Architecture::Aarch64:
            return Aarch64;
        case Architecture::Arm:
            break;
    }
    return Arm;
}

constexpr std::uint32_t Allow = SECCOMP_RET_ALLOW;
constexpr std::uint32_t Refuse = SECCOMP_RET_ERRNO | EPERM;
constexpr std::uint32_t NoSuchCall = SECCOMP_RET_ERRNO | ENOSYS;
constexpr std::uint32_t NotATerminal = SECCOMP_RET_ERRNO | ENOTTY;

// seccomp_data's fields. An argument's low 32 bits come first: all three are little-endian. The
// kernel reads a pid, a command, a family from those low 32 bits alone.
constexpr std::uint32_t NumberField = offsetof(seccomp_data, nr);
constexpr std::uint32_t ArchitectureField = offsetof(seccomp_data, arch);
constexpr std::uint32_t FirstArgument = offsetof(seccomp_data, args);
constexpr std::uint32_t SecondArgument = FirstArgument + sizeof(seccomp_data::args[0]);
constexpr std::uint32_t ThirdArgument = SecondArgument + sizeof(seccomp_data::args[0]);

// The flags of open and openat that write, create, truncate or append, the same on all three
// conventions. O_TMPFILE is the kernel's bit alone: the C library's includes O_DIRECTORY.
constexpr std::uint32_t TemporaryFile = 020000000;
constexpr std::uint32_t Changes = O_WRONLY | O_RDWR | O_CREAT | O_TRUNC | O_APPEND | TemporaryFile;

// The ioctl requests the name service makes (the same numbers on all three): the bytes waiting on
// a socket (the resolver sizes its buffer so), non-blocking and close-on-exec, and the C library's
// interface queries (an interface's index and name, the list of addresses). TCGETS, asked by
// whatever wants to know whether a descriptor is a terminal, is answered "not a terminal". Every
// other request is refused: asynchronous input (FIOASYNC), a descriptor's owner, typing into a
// terminal (TIOCSTI), taking one (TIOCSCTTY), and every setter of a terminal's modes.
constexpr std::initializer_list<std::uint32_t> IoctlsOfTheNameService = {
    FIONREAD, FIONBIO, FIOCLEX, FIONCLEX, SIOCGIFINDEX, SIOCGIFNAME, SIOCGIFCONF};

constexpr sock_filter op(std::uint16_t code, std::uint32_t k, std::uint8_t ifTrue = 0,
                         std::uint8_t ifFalse = 0) {
    return sock_filter{code, ifTrue, ifFalse, k};
}

constexpr sock_filter load(std::uint32_t offset) {
    return op(BPF_LD | BPF_W | BPF_ABS, offset);
}

constexpr sock_filter give(std::uint32_t action) {
    return op(BPF_RET | BPF_K, action);
}

// What the filter does with one call, once its number matched: the instructions of each end in a
// return, so that the next call's test still finds the number loaded.
struct Rule {
    sock_filter ops[16]{};
    std::uint8_t size = 0;
    constexpr void add(sock_filter instruction) { ops[size++] = instruction; }
};

// The value loaded compared with a few: ifOneOf when it is one of them, otherwise if not.
constexpr void compare(Rule& rule, std::initializer_list<std::uint32_t> values,
                       std::uint32_t ifOneOf, std::uint32_t otherwise) {
    auto left = static_cast<std::uint8_t>(values.size());
    for (const std::uint32_t value : values) {
        --left;  // the comparisons still to come, which a match jumps over
        rule.add(op(BPF_JMP | BPF_JEQ | BPF_K, value, left, left == 0 ? 1 : 0));
    }
    rule.add(give(ifOneOf));
    rule.add(give(otherwise));
}

// One argument compared with a few values, as above.
constexpr Rule whether(std::uint32_t argument, std::initializer_list<std::uint32_t> values,
                       std::uint32_t ifOneOf, std::uint32_t otherwise) {
    Rule rule;
    rule.add(load(argument));
    compare(rule, values, ifOneOf, otherwise);
    return rule;
}

// Flags in argument: refused if any of them is set.
constexpr Rule without(std::uint32_t argument, std::uint32_t flags) {
    Rule rule;
    rule.add(load(argument));
    rule.add(op(BPF_JMP | BPF_JSET | BPF_K, flags, 0, 1));
    rule.add(give(Refuse));
    rule.add(give(Allow));
    return rule;
}

// unixFamily is AF_UNIX where the lookup may make unix sockets, otherwise AF_INET again.
constexpr Rule ruleFor(Check check, std::uint32_t itself, std::uint32_t unixFamily) {
    switch (check) {
        case Check::None:
            break;
        case Check::OnlyThreads: {
            // A thread dies with the lookup process; a process would not. The kernel reads the
            // flags as a whole; CLONE_THREAD is in their low half, the first argument on all three.
            Rule rule;
            rule.add(load(FirstArgument));
            rule.add(op(BPF_JMP | BPF_JSET | BPF_K, CLONE_THREAD, 0, 1));
            rule.add(give(Allow));
            rule.add(give(Refuse));
            return rule;
        }
        case Check::NoSuchCall: {
            Rule rule;  // clone3's flags sit in memory, out of a filter's reach
            rule.add(give(NoSuchCall));
            return rule;
        }
        case Check::Itself:
            // kill(0, …) and negative numbers name process groups: refused with every other pid.
            return whether(FirstArgument, {itself}, Allow, Refuse);
        case Check::ItselfOrZero:
            return whether(FirstArgument, {0, itself}, Allow, Refuse);
        case Check::OwnAffinity:
            // The C library reads a new thread's attributes by its thread id, which is neither;
            // it takes ENOSYS as "no such call" and goes on. No other process is read either way.
            return whether(FirstArgument, {0, itself}, Allow, NoSuchCall);
        case Check::OwnPriority: {
            // Only PRIO_PROCESS names one process; a group or a user names many.
            const Rule who = whether(SecondArgument, {0, itself}, Allow, Refuse);
            Rule rule;
            rule.add(load(FirstArgument));
            // Anything else jumps to who's last instruction, its refusal.
            rule.add(op(BPF_JMP | BPF_JEQ | BPF_K, PRIO_PROCESS, 0, who.size - 1));
            for (std::uint8_t i = 0; i < who.size; ++i) {
                rule.add(who.ops[i]);
            }
            return rule;
        }
        case Check::NoOwnerNorSignal: {
            // A descriptor's owner is whom the kernel signals when it is ready (SIGIO, or any
            // signal F_SETSIG names), checked only against the owner's account. A terminal opened
            // for asynchronous input names its foreground process group itself: the program's,
            // which a key typed would then stop.
            Rule rule;
            rule.add(load(SecondArgument));
            rule.add(op(BPF_JMP | BPF_JEQ | BPF_K, F_SETOWN, 6, 0));
            rule.add(op(BPF_JMP | BPF_JEQ | BPF_K, F_SETOWN_EX, 5, 0));
            rule.add(op(BPF_JMP | BPF_JEQ | BPF_K, F_SETSIG, 4, 0));
            rule.add(op(BPF_JMP | BPF_JEQ | BPF_K, F_SETFL, 0, 2));
            rule.add(load(ThirdArgument));  // F_SETFL's flags
            rule.add(op(BPF_JMP | BPF_JSET | BPF_K, O_ASYNC, 1, 0));
            rule.add(give(Allow));
            rule.add(give(Refuse));
            return rule;
        }
        case Check::IoctlRequests: {
            Rule rule;
            rule.add(load(SecondArgument));
            rule.add(op(BPF_JMP | BPF_JEQ | BPF_K, TCGETS, 0, 1));
            rule.add(give(NotATerminal));
            compare(rule, IoctlsOfTheNameService, Allow, Refuse);
            return rule;
        }
        case Check::ReadOnlyOpen:
            return without(SecondArgument, Changes);
        case Check::ReadOnlyOpenAt:
            return without(ThirdArgument, Changes);
        case Check::SocketFamilies: {
            // Of netlink, only the routing family: the addresses of this machine's interfaces.
            // The others tell of every socket of the namespace, its devices, its audit trail.
            Rule rule;
            rule.add(load(FirstArgument));
            rule.add(op(BPF_JMP | BPF_JEQ | BPF_K, AF_INET, 5, 0));
            rule.add(op(BPF_JMP | BPF_JEQ | BPF_K, AF_INET6, 4, 0));
            rule.add(op(BPF_JMP | BPF_JEQ | BPF_K, unixFamily, 3, 0));
            rule.add(op(BPF_JMP | BPF_JEQ | BPF_K, AF_NETLINK, 0, 3));
            rule.add(load(ThirdArgument));  // the protocol
            rule.add(op(BPF_JMP | BPF_JEQ | BPF_K, NETLINK_ROUTE, 0, 1));
            rule.add(give(Allow));
            rule.add(give(Refuse));
            return rule;
        }
        case Check::ThreadName:
            // Not PR_SET_PDEATHSIG, whose request to die with the program was made before.
            return whether(FirstArgument, {PR_SET_NAME, PR_GET_NAME}, Allow, Refuse);
    }
    Rule rule;
    rule.add(give(Allow));
    return rule;
}

constexpr std::vector<sock_filter> build(Architecture architecture, std::uint32_t self,
                                         std::uint32_t unixFamily) {
    const Convention& convention = conventionOf(architecture);
    std::vector<sock_filter> program;
    program.push_back(load(ArchitectureField));
    program.push_back(op(BPF_JMP | BPF_JEQ | BPF_K, convention.audit, 1, 0));
    program.push_back(give(Refuse));
    program.push_back(load(NumberField));
    if (convention.otherNumbers != 0) {
        program.push_back(op(BPF_JMP | BPF_JGE | BPF_K, convention.otherNumbers, 0, 1));
        program.push_back(give(Refuse));
    }
    for (const AllowedCall& call : Allowed) {
        const long number = call.*convention.number;
        if (number < 0) {
            continue;
        }
        const Rule rule = ruleFor(call.check, self, unixFamily);
        program.push_back(
            op(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(number), 0, rule.size));
        program.insert(program.end(), rule.ops, rule.ops + rule.size);
    }
    program.push_back(give(Refuse));
    return program;
}

// The filter of this architecture is built when the program is compiled, with a pid no process
// has standing for the lookup's own and a family no socket has standing for unix sockets, which
// each lookup process puts in as it installs it.
constexpr std::uint32_t SomeLookup = 0xffffffffu;
constexpr std::uint32_t SomeUnixFamily = 0xfffffffeu;
constexpr std::size_t NativeLength = build(NativeArchitecture, SomeLookup, SomeUnixFamily).size();
constexpr std::array<sock_filter, NativeLength> NativeFilter = [] {
    std::array<sock_filter, NativeLength> program{};
    const std::vector<sock_filter> built = build(NativeArchitecture, SomeLookup, SomeUnixFamily);
    std::copy(built.begin(), built.end(), program.begin());
    return program;
}();

}  // namespace

Architecture thisArchitecture() {
    return NativeArchitecture;
}

std::span<const AllowedCall> allowedCalls() {
    return Allowed;
}

std::vector<sock_filter> lookupFilter(Architecture architecture, pid_t self, bool unixSockets) {
    return build(architecture, static_cast<std::uint32_t>(self), unixSockets ? AF_UNIX : AF_INET);
}

bool installLookupFilter(bool unixSockets) {
    std::array<sock_filter, NativeLength> program = NativeFilter;
    const auto self = static_cast<std::uint32_t>(::getpid());
    const std::uint32_t unixFamily = unixSockets ? AF_UNIX : AF_INET;
    for (sock_filter& instruction : program) {
        if (instruction.k == SomeLookup) {
            instruction.k = self;
        } else if (instruction.k == SomeUnixFamily) {
            instruction.k = unixFamily;
        }
    }
    const sock_fprog filter{static_cast<unsigned short>(program.size()), program.data()};
    // Straight to the kernel, as in rights.cpp: no C library wrapper more to bind at start.
    if (::syscall(SYS_prctl, PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter, 0ul, 0ul) == 0) {
        return true;
    }
    if (errno == EINVAL) {
        return false;  // a kernel without seccomp filters (or an emulator that withholds them)
    }
    throw Failure("cannot confine the lookup");
}

}  // namespace clocksync::platform
