#include "sntp/query.hpp"

#include <algorithm>
#include <array>

#include "platform/net.hpp"
#include "platform/random.hpp"
#include "sntp/packet.hpp"

namespace clocksync {

ServerTime queryTime(const char* host, std::uint16_t port, std::chrono::milliseconds timeout) {
    // One deadline for the whole exchange: a slow lookup leaves less time for the reply.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    const platform::NetworkSession network;
    const platform::Ipv4Endpoint server = platform::resolveIpv4(host, port, deadline);
    platform::UdpSocket socket;
    socket.connect(server);

    Nonce nonce;
    platform::fillWithRandomBytes(nonce);
    socket.send(buildRequest(nonce));

    std::array<std::byte, ReceiveBufferSize> buffer;
    for (;;) {
        const platform::Datagram datagram = socket.receive(buffer, deadline);
        // An oversized datagram, clamped to the buffer, still fails the length check.
        const std::size_t kept = std::min(datagram.length, buffer.size());
        const auto received = std::span(buffer).first(kept);
        if (datagram.source != server || !answers(received, nonce)) {
            // Not the answer to this request, whatever its length: a forger who did not see the
            // request can neither set the time nor end the exchange. Wait on to the same deadline.
            continue;
        }
        return ServerTime{decodeReply(received), deadline};
    }
}

ServerTime getTime() {
    return queryTime(TimeServer, Port, ExchangeTimeout);
}

}  // namespace clocksync
