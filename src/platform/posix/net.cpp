#include <poll.h>
#include <unistd.h>
#include <cerrno>

#include "common/failure.hpp"
#include "deadline.hpp"
#include "platform/net.hpp"
#include "platform/socket_address.hpp"

namespace clocksync::platform {

NetworkSession::NetworkSession() = default;
NetworkSession::~NetworkSession() = default;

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
