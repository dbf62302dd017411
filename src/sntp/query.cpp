#include "sntp/query.hpp"

#include <algorithm>
#include <array>

#include "platform/net.hpp"
#include "sntp/packet.hpp"

namespace clocksync {

ServerTime queryTime(const char* host, std::uint16_t port, std::chrono::milliseconds timeout) {
    // One deadline for the whole exchange: a slow lookup leaves less time for the reply.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    const platform::NetworkSession network;
    const platform::Ipv4Endpoint server = platform::resolveIpv4(host, port, deadline);
    platform::UdpSocket socket;
    socket.connect(server);

    constexpr Packet request = buildRequest();
    socket.send(request);

    std::array<std::byte, ReceiveBufferSize> buffer;
    for (;;) {
        const platform::Datagram datagram = socket.receive(buffer, deadline);
        if (datagram.source != server) {
            continue;  // not the server's reply; keep waiting until the same deadline
        }
        // An oversized datagram, clamped to the buffer, still fails the length check.
        const std::size_t kept = std::min(datagram.length, buffer.size());
        return ServerTime{decodeReply(std::span(buffer).first(kept)), deadline};
    }
}

ServerTime getTime() {
    return queryTime(TimeServer, Port, ReplyTimeout);
}

}  // namespace clocksync
