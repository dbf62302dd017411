#include "platform/socket_address.hpp"

namespace clocksync::platform {

sockaddr_in toSockaddr(const Ipv4Endpoint& endpoint) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = endpoint.address;
    address.sin_port = htons(endpoint.port);
    return address;
}

Ipv4Endpoint endpointOf(const sockaddr_in& address) {
    return Ipv4Endpoint{address.sin_addr.s_addr, ntohs(address.sin_port)};
}

bool lookUpFirstIpv4(const char* host, std::uint32_t& address) {
    // No AI_ADDRCONFIG: it would find nothing on a host whose only interface is loopback.
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host, nullptr, &hints, &found) != 0 || found == nullptr) {
        return false;
    }
    address = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr.s_addr;
    ::freeaddrinfo(found);
    return true;
}

}  // namespace clocksync::platform
