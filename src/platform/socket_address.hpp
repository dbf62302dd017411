#pragma once

#include "platform/net.hpp"
#include "system_sockets.hpp"  // found in this system's platform folder

namespace clocksync::platform {

// Conversions between the portable endpoint and the sockets' own address record, which both
// systems fill the same way.
sockaddr_in toSockaddr(const Ipv4Endpoint& endpoint);
Ipv4Endpoint endpointOf(const sockaddr_in& address);

}  // namespace clocksync::platform
