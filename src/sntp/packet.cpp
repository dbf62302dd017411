#include "sntp/packet.hpp"

#include <algorithm>

#include "common/failure.hpp"

namespace clocksync {

namespace {

constexpr std::size_t OriginOffset = 24;
constexpr std::size_t TransmitSecondsOffset = 40;

std::uint32_t readBigEndian32(std::span<const std::byte, 4> bytes) {
    return std::to_integer<std::uint32_t>(bytes[0]) << 24 |
           std::to_integer<std::uint32_t>(bytes[1]) << 16 |
           std::to_integer<std::uint32_t>(bytes[2]) << 8 | std::to_integer<std::uint32_t>(bytes[3]);
}

}  // namespace

bool answers(std::span<const std::byte> datagram, const Nonce& nonce) {
    if (datagram.size() < OriginOffset + nonce.size()) {
        return false;
    }
    const auto origin = datagram.subspan(OriginOffset, nonce.size());
    return std::equal(origin.begin(), origin.end(), nonce.begin());
}

UnixSeconds decodeReply(std::span<const std::byte> reply) {
    if (reply.size() != PacketSize) {
        throw Failure("reply is not 48 bytes long");
    }
    const std::uint32_t ntpSeconds = readBigEndian32(reply.subspan<TransmitSecondsOffset, 4>());
    return static_cast<UnixSeconds>(ntpSeconds) - static_cast<UnixSeconds>(TIME_1970);
}

}  // namespace clocksync
