// The lookup's own process: started for each name, stripped of the program's rights, terminal,
// descriptors and keyring, confined (lookup_confinement.hpp), and killed and reaped by the
// exchange's deadline. Its answer comes back through a pipe.
#include <fcntl.h>
#include <linux/keyctl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>

#include "common/failure.hpp"
#include "deadline.hpp"
#include "descriptor.hpp"
#include "descriptors.hpp"
#include "lookup_confinement.hpp"
#include "lookup_filter.hpp"
#include "platform/linux/rights.hpp"
#include "platform/net.hpp"
#include "platform/rights.hpp"
#include "platform/socket_address.hpp"

namespace clocksync::platform {

namespace {

// The process that does a lookup. Whatever runs in it (a name-service module, a resolver fault
// reached by a crafted reply) cannot hold the exchange past its deadline: the process gets until
// then to exit by itself, is killed otherwise, and is reaped on every path. It is signalled and
// waited for through its process descriptor where the kernel has them (Linux 5.4 on): a pid names
// whichever process holds it, and once reaped a lookup's pid may be another process's.
class LookupProcess {
  public:
    explicit LookupProcess(pid_t pid)
        : pid_(pid), handle_(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0u))) {}
    ~LookupProcess() {
        if (!reaped_) {
            if (handle_.get() >= 0) {
                ::syscall(SYS_pidfd_send_signal, handle_.get(), SIGKILL, nullptr, 0u);
            } else {
                ::kill(pid_, SIGKILL);
            }
            bool exitedCleanly = false;
            reap(0, exitedCleanly);
        }
    }
    LookupProcess(const LookupProcess&) = delete;
    LookupProcess& operator=(const LookupProcess&) = delete;

    // Whether the process exited by itself, with status 0, by deadline. It is left to exit rather
    // than killed once it has answered, so that a tool that watches every process (valgrind) still
    // gets its report.
    bool exitedBy(std::chrono::steady_clock::time_point deadline) {
        for (;;) {
            bool exitedCleanly = false;
            const int reaped = reap(WNOHANG, exitedCleanly);
            if (reaped != 0) {
                return reaped > 0 && exitedCleanly;
            }
            const int left = remainingMilliseconds(deadline);
            if (left == 0) {
                return false;
            }
            // The process descriptor turns readable as the process ends. A kernel without them
            // (before Linux 5.3) is asked again every millisecond.
            pollfd exited{handle_.get(), POLLIN, 0};
            if (handle_.get() >= 0) {
                ::poll(&exited, 1, left);
            } else {
                ::poll(nullptr, 0, 1);
            }
        }
    }

  private:
    // 1 once reaped, 0 while it runs (with WNOHANG), -1 when it cannot be waited for.
    int reap(int options, bool& exitedCleanly) {
        siginfo_t ended{};
        for (;;) {
            const long got = waitByDescriptor_ ? ::syscall(SYS_waitid, P_PIDFD, handle_.get(),
                                                           &ended, WEXITED | options, nullptr)
                                               : ::syscall(SYS_waitid, P_PID, pid_, &ended,
                                                           WEXITED | options, nullptr);
            if (got < 0 && errno == EINTR) {
                continue;
            }
            // Linux 5.3 has process descriptors but cannot wait through one. Until it is reaped
            // the pid is still this process's own, so waiting by pid names nobody else.
            if (got < 0 && errno == EINVAL && waitByDescriptor_) {
                waitByDescriptor_ = false;
                continue;
            }
            if (got < 0) {
                return -1;
            }
            if (ended.si_pid == 0) {
                return 0;
            }
            reaped_ = true;
            exitedCleanly = ended.si_code == CLD_EXITED && ended.si_status == 0;
            return 1;
        }
    }

    pid_t pid_;
    Descriptor handle_;
    bool waitByDescriptor_ = handle_.get() >= 0;
    bool reaped_ = false;
};

// Takes the lookup process off the program's terminal: in a session of its own it has no
// controlling terminal, so the kernel refuses it TIOCSTI (typing into the terminal, for the
// program's prompt or the shell after it) and TIOCSPGRP on any terminal, and /dev/tty does not
// open; its standard streams become /dev/null, read-only (Landlock lets it open no file for
// writing), so that nothing it writes reaches the program's output and it reads nothing typed.
void leaveTheTerminal() {
    // Straight to the kernel, as the filter's calls: no C library wrapper more to bind at start.
    if (::syscall(SYS_setsid) < 0) {
        throw Failure("cannot leave the terminal");
    }
    // A stream the program was started without takes /dev/null's first number itself.
    const auto nothing =
        static_cast<int>(::syscall(SYS_openat, AT_FDCWD, "/dev/null", O_RDONLY | O_CLOEXEC));
    bool replaced = nothing >= 0;
    // A build that reports the filter's refusals keeps standard error for them.
    const int lastStream = ReportsRefusedCalls ? 1 : 2;
    for (int stream = 0; replaced && stream <= lastStream; ++stream) {
        replaced = stream == nothing || ::syscall(SYS_dup3, nothing, stream, 0) == stream;
    }
    if (nothing > 2) {
        ::close(nothing);
    }
    if (!replaced) {
        throw Failure("cannot take the standard streams from the lookup");
    }
}

// Nothing the program was started with (a launcher's log open as descriptor 5, a socket) reaches
// the lookup: every descriptor above the standard streams goes but its answer.
void keepOnlyTheAnswer(int answer) {
    keepOnlyDescriptors({answer});
}

// A session keyring of its own, new and empty: the program's (a Kerberos ticket, a disk's key)
// is out of its reach, and no key it might add reaches the program. The filter then refuses every
// keyring call. A kernel without keyrings has nothing to take.
void leaveTheKeyring() {
    if (::syscall(SYS_keyctl, KEYCTL_JOIN_SESSION_KEYRING, nullptr) < 0 && errno != ENOSYS) {
        throw Failure("cannot leave the session keyring");
    }
}

// The lookup's own process. Everything of the name service happens here: the C library loads the
// modules that nsswitch.conf names, runs their code and parses their answers only in this process,
// after it has given up every right it holds (the parent may still hold the one to set the clock)
// and confined itself (lookup_confinement.hpp): it holds none of the program's descriptors nor its
// keyring, and makes no call but those the name service needs, naming no process but itself. A
// module that stalls stalls only this process, which dies at the deadline or with the parent.
// It writes the address to answer, or nothing when there is none, and exits without running
// anything of the parent's (no exit handlers, no buffered output flushed twice).
[[noreturn]] void lookUpAndExit(const char* host, pid_t parent, Descriptor& answer) {
    bool ready = ::syscall(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL, 0ul, 0ul, 0ul) == 0 &&
                 ::getppid() == parent;
    try {
        giveUpClockRight();  // empties every capability set
        leaveTheTerminal();
        keepOnlyTheAnswer(answer.get());
        leaveTheKeyring();
        // A lookup that runs as the caller's account gets no unix socket: a daemon that trusts
        // its peer's uid (a D-Bus bus, systemd's own socket) would act for it as the caller; and
        // reads only what the name service reads, none of the caller's files nor terminals.
        confineLookupProcess(runsAsTheCallersAccount() ? LookupAccount::Callers
                                                       : LookupAccount::ProgramsOwn);
    } catch (...) {
        ready = false;
    }
    std::uint32_t address = 0;
    if (ready && lookUpFirstIpv4(host, address)) {
        [[maybe_unused]] const auto written = ::write(answer.get(), &address, sizeof address);
    }
    answer.close();
    ::_exit(0);
}

// Waits until deadline for the lookup's answer: four bytes, or the pipe's end for "no address".
// Returns the number of bytes read, -1 when nothing came in time.
ssize_t readAnswer(int fd, std::chrono::steady_clock::time_point deadline, std::uint32_t& address) {
    for (;;) {
        pollfd waiting{fd, POLLIN, 0};
        const int ready = ::poll(&waiting, 1, remainingMilliseconds(deadline));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            return -1;
        }
        const ssize_t got = ::read(fd, &address, sizeof address);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        return got;  // a pipe passes four bytes whole
    }
}

}  // namespace

// The C library's lookup cannot be given a deadline, nor stopped once it runs: it runs in a child
// process that is killed when the deadline passes. (getaddrinfo_a would run it on a thread of this
// process, which may hold the clock right, and cannot stop a lookup under way either.)
Ipv4Endpoint resolveIpv4(const char* host, std::uint16_t port,
                         std::chrono::steady_clock::time_point deadline) {
    // The lookup is waited for: a SIGCHLD ignored by whoever started the program (which exec
    // keeps) would have the kernel reap it unasked, leaving nothing to wait for.
    // Straight to the kernel: its struct sigaction all zeros is SIG_DFL with no flags and an empty
    // mask on all three processors (32 bytes cover the largest), its signal set 64 bits.
    const std::uint64_t defaultAction[4] = {};
    ::syscall(SYS_rt_sigaction, SIGCHLD, defaultAction, nullptr, sizeof(std::uint64_t));
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        throw Failure("cannot make a pipe for the name lookup");
    }
    Descriptor answer(ends[0]);
    Descriptor childEnd(ends[1]);
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) {
        throw Failure("cannot start the name lookup");
    }
    if (pid == 0) {
        answer.close();
        lookUpAndExit(host, parent, childEnd);
    }
    LookupProcess lookup(pid);
    childEnd.close();  // the pipe ends once the child has closed its copy
    std::uint32_t address = 0;
    const ssize_t got = readAnswer(answer.get(), deadline, address);
    // An answer counts only from a lookup that ended: one that wrote and stalls, or closed the
    // pipe and stalls, is killed at the deadline like one that never answered.
    const bool ended = got >= 0 && lookup.exitedBy(deadline);
    if (got != sizeof address || !ended) {
        throw Failure("the name lookup gave no address in time");
    }
    return Ipv4Endpoint{address, port};
}

}  // namespace clocksync::platform
