#include "request_capture.hpp"

#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <stdexcept>

namespace clocksync::testing {

LoopbackRequestCapture::LoopbackRequestCapture(std::uint16_t port)
    : port_(port), socket_(::socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_IP))) {
    if (socket_ < 0) {
        throw std::runtime_error("capture: packet socket");
    }
    sockaddr_ll loopback{};
    loopback.sll_family = AF_PACKET;
    loopback.sll_protocol = htons(ETH_P_IP);
    loopback.sll_ifindex = static_cast<int>(::if_nametoindex("lo"));
    if (::bind(socket_, reinterpret_cast<sockaddr*>(&loopback), sizeof loopback) != 0) {
        ::close(socket_);
        throw std::runtime_error("capture: bind to lo");
    }
}

LoopbackRequestCapture::~LoopbackRequestCapture() {
    ::close(socket_);
}

std::vector<std::vector<std::byte>> LoopbackRequestCapture::takeRequests() {
    std::vector<std::vector<std::byte>> requests;
    std::array<unsigned char, 2048> packet;
    for (;;) {
        sockaddr_ll link{};
        socklen_t linkLength = sizeof link;
        const ssize_t length = ::recvfrom(socket_, packet.data(), packet.size(), MSG_DONTWAIT,
                                          reinterpret_cast<sockaddr*>(&link), &linkLength);
        if (length < 0) {
            return requests;
        }
        // Loopback shows every packet twice: once leaving (PACKET_OUTGOING), once arriving.
        if (link.sll_pkttype != PACKET_HOST || static_cast<std::size_t>(length) < sizeof(iphdr)) {
            continue;
        }
        iphdr ip;
        std::memcpy(&ip, packet.data(), sizeof ip);
        const std::size_t udpAt = ip.ihl * 4u;
        if (ip.protocol != IPPROTO_UDP ||
            static_cast<std::size_t>(length) < udpAt + sizeof(udphdr)) {
            continue;
        }
        udphdr udp;
        std::memcpy(&udp, packet.data() + udpAt, sizeof udp);
        const std::size_t payloadAt = udpAt + sizeof udp;
        const std::size_t end =
            std::min<std::size_t>(static_cast<std::size_t>(length), udpAt + ntohs(udp.len));
        if (ntohs(udp.dest) == port_ && end >= payloadAt) {
            const auto* payload = reinterpret_cast<const std::byte*>(packet.data());
            requests.emplace_back(payload + payloadAt, payload + end);
        }
    }
}

}  // namespace clocksync::testing
