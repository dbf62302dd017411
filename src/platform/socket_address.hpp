#pragma once

#include "platform/net.hpp"
#include "system_sockets.hpp"  // found in this system's platform folder

namespace clocksync::platform {

// Conversions between the portable endpoint and the sockets' own address record, which both
// systems fill the same way.
sockaddr_in toSockaddr(const Ipv4Endpoint& endpoint);
Ipv4Endpoint endpointOf(const sockaddr_in& address);

// The system's blocking lookup of host's first IPv4 address (network byte order), which takes as
// long as the system's resolver takes; false when there is none.
bool lookUpFirstIpv4(const char* host, std::uint32_t& address);

}  // namespace clocksync::platform
