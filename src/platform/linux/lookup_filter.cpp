#include "lookup_filter.hpp"

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/netlink.h>
#include <linux/seccomp.h>
#include <linux/sockios.h>
#include <sched.h>
#include <signal.h>
#include <stddef.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <initializer_list>
#include <string>
#include <string_view>

#include "bpf_program.hpp"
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
// The program's refusal where the filter is built to report each refused call (see
// reportRefusedCall): the kernel stops the call and signals the lookup, whose handler names the
// call on standard error and answers it EPERM, as the program's own filter would.
constexpr std::uint32_t RefuseAndReport = SECCOMP_RET_TRAP;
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

using Go = BpfProgram;
constexpr BpfProgram::Value Itself = BpfProgram::Value::installer();

// Loads argument, then gives ifOneOf when it is one of values, otherwise otherwise.
constexpr void oneOf(BpfProgram& program, std::uint32_t argument,
                     std::initializer_list<BpfProgram::Value> values, std::uint32_t ifOneOf,
                     std::uint32_t otherwise) {
    program.load(argument);
    for (const BpfProgram::Value value : values) {
        program.ifEqual(value, Go::answer(ifOneOf), Go::next());
    }
    program.give(otherwise);
}

// What the filter does with a call whose number matched, given the seccomp data: every path ends
// in a return, so that the next call's test still finds the number loaded.
constexpr void ruleFor(BpfProgram& program, Check check, bool unixSockets, std::uint32_t refuse) {
    switch (check) {
        case Check::None:
            break;
        case Check::OnlyThreads:
            // A thread dies with the lookup process; a process would not. The kernel reads the
            // flags as a whole; CLONE_THREAD is in their low half, the first argument on all three.
            program.load(FirstArgument);
            program.ifAnySet(CLONE_THREAD, Go::answer(Allow), Go::answer(refuse));
            return;
        case Check::NoSuchCall:
            program.give(NoSuchCall);  // clone3's flags sit in memory, out of a filter's reach
            return;
        case Check::Itself:
            // kill(0, …) and negative numbers name process groups: refused with every other pid.
            return oneOf(program, FirstArgument, {Itself}, Allow, refuse);
        case Check::ItselfOrZero:
            return oneOf(program, FirstArgument, {0, Itself}, Allow, refuse);
        case Check::OwnAffinity:
            // The C library reads a new thread's attributes by its thread id, which is neither;
            // it takes ENOSYS as "no such call" and goes on. No other process is read either way.
            return oneOf(program, FirstArgument, {0, Itself}, Allow, NoSuchCall);
        case Check::OwnPriority:
            // Only PRIO_PROCESS names one process; a group or a user names many.
            program.load(FirstArgument);
            program.ifEqual(PRIO_PROCESS, Go::next(), Go::answer(refuse));
            return oneOf(program, SecondArgument, {0, Itself}, Allow, refuse);
        case Check::NoOwnerNorSignal:
            // A descriptor's owner is whom the kernel signals when it is ready (SIGIO, or any
            // signal F_SETSIG names), checked only against the owner's account. A terminal opened
            // for asynchronous input names its foreground process group itself: the program's,
            // which a key typed would then stop.
            program.load(SecondArgument);
            for (const std::uint32_t command : {F_SETOWN, F_SETOWN_EX, F_SETSIG}) {
                program.ifEqual(command, Go::answer(refuse), Go::next());
            }
            program.ifEqual(F_SETFL, Go::next(), Go::answer(Allow));
            program.load(ThirdArgument);  // F_SETFL's flags
            program.ifAnySet(O_ASYNC, Go::answer(refuse), Go::answer(Allow));
            return;
        case Check::IoctlRequests:
            program.load(SecondArgument);
            program.ifEqual(TCGETS, Go::answer(NotATerminal), Go::next());
            for (const std::uint32_t request : IoctlsOfTheNameService) {
                program.ifEqual(request, Go::answer(Allow), Go::next());
            }
            program.give(refuse);
            return;
        case Check::ReadOnlyOpen:
            program.load(SecondArgument);
            program.ifAnySet(Changes, Go::answer(refuse), Go::answer(Allow));
            return;
        case Check::ReadOnlyOpenAt:
            program.load(ThirdArgument);
            program.ifAnySet(Changes, Go::answer(refuse), Go::answer(Allow));
            return;
        case Check::SocketFamilies:
            // Of netlink, only the routing family: the addresses of this machine's interfaces.
            // The others tell of every socket of the namespace, its devices, its audit trail.
            program.load(FirstArgument);
            program.ifEqual(AF_INET, Go::answer(Allow), Go::next());
            program.ifEqual(AF_INET6, Go::answer(Allow), Go::next());
            if (unixSockets) {
                program.ifEqual(AF_UNIX, Go::answer(Allow), Go::next());
            }
            program.ifEqual(AF_NETLINK, Go::next(), Go::answer(refuse));
            program.load(ThirdArgument);  // the protocol
            program.ifEqual(NETLINK_ROUTE, Go::answer(Allow), Go::answer(refuse));
            return;
        case Check::ThreadName:
            // Not PR_SET_PDEATHSIG, whose request to die with the program was made before.
            return oneOf(program, FirstArgument, {PR_SET_NAME, PR_GET_NAME}, Allow, refuse);
    }
    program.give(Allow);
}

constexpr BpfProgram::Built build(Architecture architecture, bool unixSockets,
                                  std::uint32_t refuse = Refuse) {
    const Convention& convention = conventionOf(architecture);
    BpfProgram program;
    const auto numbers = program.newLabel();
    program.load(ArchitectureField);
    program.ifEqual(convention.audit, Go::to(numbers), Go::answer(refuse));
    program.returnsHere();
    program.place(numbers);
    program.load(NumberField);
    if (convention.otherNumbers != 0) {
        program.ifAtLeast(convention.otherNumbers, Go::answer(refuse), Go::next());
    }
    for (const AllowedCall& call : Allowed) {
        const long number = call.*convention.number;
        if (number < 0) {
            continue;
        }
        const auto nextCall = program.newLabel();
        program.ifEqual(static_cast<std::uint32_t>(number), Go::next(), Go::to(nextCall));
        ruleFor(program, call.check, unixSockets, refuse);
        program.returnsHere();
        program.place(nextCall);
    }
    program.give(refuse);
    return std::move(program).build();
}

// A vector made in a constant expression, kept as an array of the length it had.
template <std::size_t Length, typename Item>
constexpr std::array<Item, Length> kept(const std::vector<Item>& items) {
    std::array<Item, Length> array{};
    std::copy(items.begin(), items.end(), array.begin());
    return array;
}

// The filter of this architecture, with unix sockets and without, is built when the program is
// compiled; each lookup process puts its own pid in where the filter names it.
template <bool UnixSockets>
struct NativeFilter {
    static constexpr auto Built = [] {
        return build(NativeArchitecture, UnixSockets,
                     ReportsRefusedCalls ? RefuseAndReport : Refuse);
    };
    static constexpr auto Code = kept<Built().code.size()>(Built().code);
    static constexpr auto ItselfAt = kept<Built().installerSlots.size()>(Built().installerSlots);
};

#ifdef CLOCKSYNC_REPORT_REFUSED_CALLS
// Writes "lookup refused call <number> (<name>)" to standard error, which this build leaves the
// lookup, and answers the call EPERM. Only what a signal handler may do: no allocation, no stdio.
void reportRefusedCall(int, siginfo_t* refused, void* context) {
    char line[96] = "clocksync lookup refused call ";
    std::size_t length = std::char_traits<char>::length(line);
    const auto append = [&](std::string_view text) {
        for (const char c : text) {
            if (length < sizeof line - 1) {
                line[length++] = c;
            }
        }
    };
    char digits[12];
    std::size_t count = 0;
    for (auto number = static_cast<unsigned>(refused->si_syscall); count == 0 || number != 0;
         number /= 10) {
        digits[count++] = static_cast<char>('0' + number % 10);
    }
    while (count > 0) {
        append({&digits[--count], 1});
    }
    // Its name where the table has it (a call refused for its arguments); for any other,
    // scmp_sys_resolver names the number.
    const char* name = "not in the table";
    const Convention& convention = conventionOf(NativeArchitecture);
    for (const AllowedCall& call : Allowed) {
        if (call.*convention.number == refused->si_syscall) {
            name = call.name;
        }
    }
    append(" (");
    append(name);
    append(")\n");
    [[maybe_unused]] const auto written = ::write(STDERR_FILENO, line, length);
    auto& registers = static_cast<ucontext_t*>(context)->uc_mcontext;
#if defined(__x86_64__)
    registers.gregs[REG_RAX] = -EPERM;
#elif defined(__aarch64__)
    registers.regs[0] = static_cast<unsigned long long>(-EPERM);
#else
    registers.arm_r0 = static_cast<unsigned long>(-EPERM);
#endif
}

void reportRefusedCalls() {
    struct sigaction report {};
    report.sa_sigaction = reportRefusedCall;
    report.sa_flags = SA_SIGINFO;
    if (::sigaction(SIGSYS, &report, nullptr) != 0) {
        throw Failure("cannot report the lookup's refused calls");
    }
}
#else
void reportRefusedCalls() {}
#endif

template <bool UnixSockets>
bool install() {
    if constexpr (ReportsRefusedCalls) {
        reportRefusedCalls();
    }
    using Filter = NativeFilter<UnixSockets>;
    auto code = Filter::Code;
    for (const std::size_t at : Filter::ItselfAt) {
        code[at].k = static_cast<std::uint32_t>(::getpid());
    }
    const sock_fprog filter{static_cast<unsigned short>(code.size()), code.data()};
    // Straight to the kernel, as in rights.cpp: no C library wrapper more to bind at start.
    if (::syscall(SYS_prctl, PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter, 0ul, 0ul) == 0) {
        return true;
    }
    if (errno == EINVAL) {
        return false;  // a kernel without seccomp filters (or an emulator that withholds them)
    }
    throw Failure("cannot confine the lookup");
}

}  // namespace

Architecture thisArchitecture() {
    return NativeArchitecture;
}

std::span<const AllowedCall> allowedCalls() {
    return Allowed;
}

std::vector<sock_filter> lookupFilter(Architecture architecture, pid_t self, bool unixSockets) {
    BpfProgram::Built built = build(architecture, unixSockets);
    for (const std::size_t at : built.installerSlots) {
        built.code[at].k = static_cast<std::uint32_t>(self);
    }
    return built.code;
}

bool installLookupFilter(bool unixSockets) {
    return unixSockets ? install<true>() : install<false>();
}

}  // namespace clocksync::platform
