#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>

#include "common/failure.hpp"
#include "descriptor.hpp"
#include "lookup_filter.hpp"
#include "platform/net.hpp"
#include "platform/rights.hpp"
#include "platform/socket_address.hpp"

namespace clocksync::platform {

namespace {

int remainingMilliseconds(std::chrono::steady_clock::time_point deadline) {
    using namespace std::chrono;
    const auto left = ceil<milliseconds>(deadline - steady_clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(left);
}

// The process that does a lookup. Whatever runs in it (a name-service module, a resolver fault
// reached by a crafted reply) cannot hold the exchange past its deadline: the process gets until
// then to exit by itself, is killed otherwise, and is reaped on every path.
class LookupProcess {
  public:
    explicit LookupProcess(pid_t pid)
        : pid_(pid), ended_(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0u))) {}
    ~LookupProcess() {
        if (!reaped_) {
            ::kill(pid_, SIGKILL);
            while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
            }
        }
    }
    LookupProcess(const LookupProcess&) = delete;
    LookupProcess& operator=(const LookupProcess&) = delete;

    // Whether the process exited by itself, with status 0, by deadline. It is left to exit rather
    // than killed once it has answered, so that a tool that watches every process (valgrind) still
    // gets its report.
    bool exitedBy(std::chrono::steady_clock::time_point deadline) {
        for (;;) {
            int status = 0;
            const pid_t got = ::waitpid(pid_, &status, WNOHANG);
            if (got == pid_) {
                reaped_ = true;
                return WIFEXITED(status) && WEXITSTATUS(status) == 0;
            }
            if (got < 0 && errno != EINTR) {
                return false;
            }
            const int left = remainingMilliseconds(deadline);
            if (left == 0) {
                return false;
            }
            // The process descriptor turns readable as the process ends. A kernel without them
            // (before Linux 5.3) is asked again every millisecond.
            pollfd exited{ended_.get(), POLLIN, 0};
            if (ended_.get() >= 0) {
                ::poll(&exited, 1, left);
            } else {
                ::poll(nullptr, 0, 1);
            }
        }
    }

  private:
    pid_t pid_;
    Descriptor ended_;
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
    for (int stream = 0; replaced && stream <= 2; ++stream) {
        replaced = stream == nothing || ::syscall(SYS_dup3, nothing, stream, 0) == stream;
    }
    if (nothing > 2) {
        ::close(nothing);
    }
    if (!replaced) {
        throw Failure("cannot take the standard streams from the lookup");
    }
}

// The lookup's own process. Everything of the name service happens here: the C library loads the
// modules that nsswitch.conf names, runs their code and parses their answers only in this process,
// after it has given up every right it holds (the parent may still hold the one to set the clock)
// and confined itself (lookup_filter.hpp): it starts no process and signals none but itself. A
// module that stalls stalls only this process, which dies at the deadline or with the parent.
// It writes the address to answer, or nothing when there is none, and exits without running
// anything of the parent's (no exit handlers, no buffered output flushed twice).
[[noreturn]] void lookUpAndExit(const char* host, pid_t parent, Descriptor& answer) {
    bool ready = ::syscall(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL, 0ul, 0ul, 0ul) == 0 &&
                 ::getppid() == parent;
    try {
        giveUpClockRight();  // empties every capability set
        leaveTheTerminal();
        confineLookupProcess();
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

NetworkSession::NetworkSession() = default;
NetworkSession::~NetworkSession() = default;

// The C library's lookup cannot be given a deadline, nor stopped once it runs: it runs in a child
// process that is killed when the deadline passes. (getaddrinfo_a would run it on a thread of this
// process, which may hold the clock right, and cannot stop a lookup under way either.)
Ipv4Endpoint resolveIpv4(const char* host, std::uint16_t port,
                         std::chrono::steady_clock::time_point deadline) {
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

UdpSocket::UdpSocket() : handle_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP)) {
    if (handle_ < 0) {
        throw Failure("cannot create a UDP socket");
    }
}

UdpSocket::~UdpSocket() {
    ::close(static_cast<int>(handle_));
}

void UdpSocket::connect(const Ipv4Endpoint& peer) {
    const sockaddr_in address = toSockaddr(peer);
    if (::connect(static_cast<int>(handle_), reinterpret_cast<const sockaddr*>(&address),
                  sizeof address) != 0) {
        throw Failure("cannot address the time server");
    }
}

void UdpSocket::send(std::span<const std::byte> datagram) {
    const ssize_t sent = ::send(static_cast<int>(handle_), datagram.data(), datagram.size(), 0);
    if (sent != static_cast<ssize_t>(datagram.size())) {
        throw Failure("cannot send the request");
    }
}

Datagram UdpSocket::receive(std::span<std::byte> buffer,
                            std::chrono::steady_clock::time_point deadline) {
    const int fd = static_cast<int>(handle_);
    for (;;) {
        // Checked on every pass, so that a stream of datagrams cannot hold the wait open.
        if (std::chrono::steady_clock::now() >= deadline) {
            throw Failure("no reply in time");
        }
        pollfd waiting{fd, POLLIN, 0};
        const int ready = ::poll(&waiting, 1, remainingMilliseconds(deadline));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready < 0) {
            throw Failure("cannot wait for the reply");
        }
        if (ready == 0) {
            throw Failure("no reply in time");
        }
        sockaddr_in from{};
        socklen_t fromLength = sizeof from;
        // MSG_TRUNC makes the call return the datagram's real length, so an oversized one shows.
        const ssize_t length =
            ::recvfrom(fd, buffer.data(), buffer.size(), MSG_TRUNC | MSG_DONTWAIT,
                       reinterpret_cast<sockaddr*>(&from), &fromLength);
        if (length < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) {
            continue;
        }
        if (length < 0) {
            throw Failure("the socket reported an error");
        }
        return Datagram{static_cast<std::size_t>(length), endpointOf(from)};
    }
}

}  // namespace clocksync::platform
