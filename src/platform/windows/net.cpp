#include "platform/net.hpp"
#include "common/failure.hpp"
#include "platform/socket_address.hpp"

namespace clocksync::platform {

namespace {

SOCKET socketOf(std::intptr_t handle) {
    return static_cast<SOCKET>(handle);
}

timeval remainingTime(std::chrono::steady_clock::time_point deadline) {
    using namespace std::chrono;
    const auto left = ceil<microseconds>(deadline - steady_clock::now()).count();
    const long long micros = left <= 0 ? 0 : left;
    return timeval{static_cast<long>(micros / 1000000), static_cast<long>(micros % 1000000)};
}

}  // namespace

NetworkSession::NetworkSession() {
    WSADATA details;
    if (::WSAStartup(MAKEWORD(2, 2), &details) != 0) {
        throw Failure("cannot start Winsock");
    }
}

NetworkSession::~NetworkSession() {
    ::WSACleanup();
}

UdpSocket::UdpSocket()
    : handle_(static_cast<std::intptr_t>(::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP))) {
    if (socketOf(handle_) == INVALID_SOCKET) {
        throw Failure("cannot create a UDP socket");
    }
}

UdpSocket::~UdpSocket() {
    ::closesocket(socketOf(handle_));
}

void UdpSocket::connect(const Ipv4Endpoint& peer) {
    const sockaddr_in address = toSockaddr(peer);
    if (::connect(socketOf(handle_), reinterpret_cast<const sockaddr*>(&address), sizeof address) ==
        SOCKET_ERROR) {
        throw Failure("cannot address the time server");
    }
}

void UdpSocket::send(std::span<const std::byte> datagram) {
    const int sent = ::send(socketOf(handle_), reinterpret_cast<const char*>(datagram.data()),
                            static_cast<int>(datagram.size()), 0);
    if (sent != static_cast<int>(datagram.size())) {
        throw Failure("cannot send the request");
    }
}

Datagram UdpSocket::receive(std::span<std::byte> buffer,
                            std::chrono::steady_clock::time_point deadline) {
    const SOCKET socket = socketOf(handle_);
    for (;;) {
        // Checked on every pass, so that a stream of datagrams cannot hold the wait open.
        if (std::chrono::steady_clock::now() >= deadline) {
            throw Failure("no reply in time");
        }
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(socket, &readable);
        timeval wait = remainingTime(deadline);
        const int ready = ::select(0, &readable, nullptr, nullptr, &wait);
        if (ready == SOCKET_ERROR) {
            throw Failure("cannot wait for the reply");
        }
        if (ready == 0) {
            throw Failure("no reply in time");
        }
        sockaddr_in from{};
        int fromLength = sizeof from;
        const int length = ::recvfrom(socket, reinterpret_cast<char*>(buffer.data()),
                                      static_cast<int>(buffer.size()), 0,
                                      reinterpret_cast<sockaddr*>(&from), &fromLength);
        const Ipv4Endpoint source = endpointOf(from);
        if (length == SOCKET_ERROR) {
            // Winsock drops what did not fit and says so; reporting a length past the buffer
            // lets the caller's length check refuse the datagram. Anything else, such as
            // WSAECONNRESET for the server's "port unreachable", ends the exchange.
            if (::WSAGetLastError() == WSAEMSGSIZE) {
                return Datagram{buffer.size() + 1, source};
            }
            throw Failure("the socket reported an error");
        }
        return Datagram{static_cast<std::size_t>(length), source};
    }
}

}  // namespace clocksync::platform
