#include "lookup_filter.hpp"

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/seccomp.h>
#include <linux/sockios.h>
#include <sched.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <utility>

#include "common/failure.hpp"

namespace clocksync::platform {

namespace {

// The calls the filter looks at, by their numbers in one convention; -1 where it has none. Written
// out for every convention, so that each filter can be built and checked on any machine; the
// numbers of the one built for are checked against its headers below.
struct SystemCalls {
    std::uint32_t audit;         // AUDIT_ARCH_*, as seccomp_data.arch reports the convention
    std::uint32_t otherNumbers;  // numbers from here on belong to another convention (0: none)
    long fork, vfork, clone, clone3, execve, execveat;
    long kill, tkill, tgkill, rtSigqueueinfo, rtTgsigqueueinfo, pidfdSendSignal;
    long ptrace, processVmWritev, prctl;
    long fcntl, fcntl64, ioctl;
};

// x32's numbers are amd64's with bit 30 set, in the same AUDIT_ARCH_X86_64.
// In SystemCalls' order: audit, other numbers, fork, vfork, clone, clone3, execve, execveat; kill,
// tkill, tgkill, rt_sigqueueinfo, rt_tgsigqueueinfo, pidfd_send_signal; ptrace, process_vm_writev,
// prctl; fcntl, fcntl64, ioctl.
// clang-format off
constexpr SystemCalls X86_64{AUDIT_ARCH_X86_64,  0x40000000u, 57,  58,   56,   435,   59,    322,
                             62,  200,  234,   129,            297,              424,
                             101,   311,              157,
                             72,  -1,   16};
constexpr SystemCalls Aarch64{AUDIT_ARCH_AARCH64, 0,          -1,  -1,   220,  435,   221,   281,
                             129, 130,  131,   138,            240,              424,
                             117,   271,              167,
                             25,  -1,   29};
constexpr SystemCalls Arm{AUDIT_ARCH_ARM,         0,           2,   190,  120,  435,   11,    387,
                             37,  238,  268,   178,            363,              424,
                             26,    377,              172,
                             55,  221,  54};
// clang-format on

#if defined(__x86_64__)
constexpr SystemCalls Native = X86_64;
constexpr Architecture NativeArchitecture = Architecture::X86_64;
static_assert(Native.fork == SYS_fork && Native.vfork == SYS_vfork);
#elif defined(__aarch64__)
constexpr SystemCalls Native = Aarch64;
constexpr Architecture NativeArchitecture = Architecture::Aarch64;
#elif defined(__arm__) && defined(__ARM_EABI__)
constexpr SystemCalls Native = Arm;
constexpr Architecture NativeArchitecture = Architecture::Arm;
static_assert(Native.fork == SYS_fork && Native.vfork == SYS_vfork);
static_assert(Native.fcntl64 == SYS_fcntl64);
#else
#error "no system call table for this processor"
#endif
static_assert(Native.clone == SYS_clone && Native.clone3 == SYS_clone3 &&
              Native.execve == SYS_execve && Native.execveat == SYS_execveat &&
              Native.kill == SYS_kill && Native.tkill == SYS_tkill && Native.tgkill == SYS_tgkill &&
              Native.rtSigqueueinfo == SYS_rt_sigqueueinfo &&
              Native.rtTgsigqueueinfo == SYS_rt_tgsigqueueinfo &&
              Native.pidfdSendSignal == SYS_pidfd_send_signal && Native.ptrace == SYS_ptrace &&
              Native.processVmWritev == SYS_process_vm_writev && Native.prctl == SYS_prctl &&
              Native.fcntl == SYS_fcntl && Native.ioctl == SYS_ioctl);

const SystemCalls& callsOf(Architecture architecture) {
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

// seccomp_data's fields. An argument's low 32 bits come first: all three are little-endian.
constexpr std::uint32_t NumberField = offsetof(seccomp_data, nr);
constexpr std::uint32_t ArchitectureField = offsetof(seccomp_data, arch);
constexpr std::uint32_t FirstArgument = offsetof(seccomp_data, args);
constexpr std::uint32_t SecondArgument = FirstArgument + sizeof(seccomp_data::args[0]);

sock_filter op(std::uint16_t code, std::uint32_t k, std::uint8_t ifTrue = 0,
               std::uint8_t ifFalse = 0) {
    return sock_filter{code, ifTrue, ifFalse, k};
}

sock_filter load(std::uint32_t offset) {
    return op(BPF_LD | BPF_W | BPF_ABS, offset);
}

sock_filter give(std::uint32_t action) {
    return op(BPF_RET | BPF_K, action);
}

// What the filter does with one call, once its number matched: the instructions of each end in a
// return, so that the next call's test still finds the number loaded. Held in place, not on the
// heap: the filter is built in every lookup process.
struct Rule {
    sock_filter ops[5];
    std::uint8_t size;
};

Rule always(std::uint32_t action) {
    return {{give(action)}, 1};
}

// clone makes a thread, never a process: a thread dies with the lookup process. The kernel reads
// the flags as a whole; CLONE_THREAD is in their low half, the first argument on all three.
Rule onlyThreads() {
    return {{load(FirstArgument), op(BPF_JMP | BPF_JSET | BPF_K, CLONE_THREAD, 0, 1), give(Allow),
             give(Refuse)},
            4};
}

// A signal to its own process only (abort() and raise() send one): the first argument, a pid_t,
// of which the kernel reads the low 32 bits alone, names this process. kill(0, …) and negative
// numbers, which name process groups, are refused with every other process.
Rule onlyItself(pid_t self) {
    return {
        {load(FirstArgument), op(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(self), 0, 1),
         give(Allow), give(Refuse)},
        4};
}

// The request to die with the program stays: it was made before the filter, and may not be undone.
Rule notUndoingDeathSignal() {
    return {{load(FirstArgument), op(BPF_JMP | BPF_JEQ | BPF_K, PR_SET_PDEATHSIG, 0, 1),
             give(Refuse), give(Allow)},
            4};
}

// A descriptor's owner is whom the kernel signals when it is ready (SIGIO, or any signal F_SETSIG
// names), checked only against the owner's account, which the program shares: naming one is
// refused, by fcntl or by ioctl alike. The command is an unsigned int: the argument's low half.
Rule noOwnerNamed(std::uint32_t command, std::uint32_t sameCommand) {
    return {{load(SecondArgument), op(BPF_JMP | BPF_JEQ | BPF_K, command, 2, 0),
             op(BPF_JMP | BPF_JEQ | BPF_K, sameCommand, 1, 0), give(Allow), give(Refuse)},
            5};
}

// Far more than the filter needs: the program is built without growing.
constexpr std::size_t LongestFilter = 96;

}  // namespace

Architecture thisArchitecture() {
    return NativeArchitecture;
}

std::vector<sock_filter> lookupFilter(Architecture architecture, pid_t self) {
    const SystemCalls& calls = callsOf(architecture);
    std::vector<sock_filter> program;
    program.reserve(LongestFilter);
    program.push_back(load(ArchitectureField));
    program.push_back(op(BPF_JMP | BPF_JEQ | BPF_K, calls.audit, 1, 0));
    program.push_back(give(Refuse));
    program.push_back(load(NumberField));
    if (calls.otherNumbers != 0) {
        program.push_back(op(BPF_JMP | BPF_JGE | BPF_K, calls.otherNumbers, 0, 1));
        program.push_back(give(Refuse));
    }
    const std::pair<long, Rule> rules[] = {
        {calls.fork, always(Refuse)},
        {calls.vfork, always(Refuse)},
        {calls.clone, onlyThreads()},
        {calls.clone3, always(NoSuchCall)},  // its flags sit in memory, out of a filter's reach
        {calls.execve, always(Refuse)},
        {calls.execveat, always(Refuse)},
        {calls.kill, onlyItself(self)},
        {calls.tkill, onlyItself(self)},
        {calls.tgkill, onlyItself(self)},  // the thread group: a thread of its own
        {calls.rtSigqueueinfo, always(Refuse)},
        {calls.rtTgsigqueueinfo, always(Refuse)},
        {calls.pidfdSendSignal, always(Refuse)},
        {calls.ptrace, always(Refuse)},
        {calls.processVmWritev, always(Refuse)},
        {calls.prctl, notUndoingDeathSignal()},
        {calls.fcntl, noOwnerNamed(F_SETOWN, F_SETOWN_EX)},
        {calls.fcntl64, noOwnerNamed(F_SETOWN, F_SETOWN_EX)},
        {calls.ioctl, noOwnerNamed(FIOSETOWN, SIOCSPGRP)},
    };
    for (const auto& [number, rule] : rules) {
        if (number < 0) {
            continue;
        }
        program.push_back(
            op(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(number), 0, rule.size));
        for (std::uint8_t i = 0; i < rule.size; ++i) {
            program.push_back(rule.ops[i]);
        }
    }
    program.push_back(give(Allow));
    return program;
}

bool confineLookupProcess() {
    std::vector<sock_filter> program = lookupFilter(thisArchitecture(), ::getpid());
    const sock_fprog filter{static_cast<unsigned short>(program.size()), program.data()};
    // Straight to the kernel, as in rights.cpp: no C library wrapper more to bind at start.
    if (::syscall(SYS_prctl, PR_SET_NO_NEW_PRIVS, 1ul, 0ul, 0ul, 0ul) != 0) {
        throw Failure("no new privileges for the lookup");
    }
    if (::syscall(SYS_prctl, PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter, 0ul, 0ul) == 0) {
        return true;
    }
    if (errno == EINVAL) {
        return false;  // a kernel without seccomp filters (or an emulator that withholds them)
    }
    throw Failure("cannot confine the lookup");
}

}  // namespace clocksync::platform
