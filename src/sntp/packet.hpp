#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "common/unix_seconds.hpp"

namespace clocksync {

// Seconds from the NTP epoch (1900-01-01) to the Unix epoch (1970-01-01).
inline constexpr std::uint32_t TIME_1970 = 0x83AA7E80u;  // 2208988800

inline constexpr std::size_t PacketSize = 48;
inline constexpr std::size_t ReceiveBufferSize = 1024;

using Packet = std::array<std::byte, PacketSize>;

// The client request: LI 0, version 3, mode 3 (client); every other field zero, including the
// transmit timestamp, since the reply's own transmit time is all this client reads.
constexpr Packet buildRequest() {
    Packet request{};
    request[0] = std::byte{0x1B};
    return request;
}

// Reads the whole seconds of the server's transmit timestamp (word 10) from a reply and returns
// them as Unix seconds. Throws Failure unless the reply is exactly 48 bytes; nothing else in the
// reply is judged. The fraction (word 11) is dropped, never rounded.
UnixSeconds decodeReply(std::span<const std::byte> reply);

}  // namespace clocksync
