#include "sntp/packet.hpp"

#include "common/failure.hpp"

namespace clocksync {

namespace {

constexpr std::size_t TransmitSecondsOffset = 40;

std::uint32_t readBigEndian32(std::span<const std::byte, 4> bytes) {
    return std::to_integer<std::uint32_t>(bytes[0]) << 24 |
           std::to_integer<std::uint32_t>(bytes[1]) << 16 |
           std::to_integer<std::uint32_t>(bytes[2]) << 8 | std::to_integer<std::uint32_t>(bytes[3]);
}

}  // namespace

UnixSeconds decodeReply(std::span<const std::byte> reply) {
    if (reply.size() != PacketSize) {
        throw Failure("reply is not 48 bytes long");
    }
    const std::uint32_t ntpSeconds = readBigEndian32(reply.subspan<TransmitSecondsOffset, 4>());
    return static_cast<UnixSeconds>(ntpSeconds) - static_cast<UnixSeconds>(TIME_1970);
}

}  // namespace clocksync
