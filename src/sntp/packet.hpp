#pragma once

#include <algorithm>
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

// The 8 bytes each request carries in its transmit timestamp, drawn afresh for every exchange.
// A server copies them into its reply's origin field; one who never saw the request cannot.
using Nonce = std::array<std::byte, 8>;

// The client request: LI 0, version 3, mode 3 (client), the nonce in the transmit timestamp
// (bytes 40-47), every other field zero. The nonce says nothing of this machine's clock.
constexpr Packet buildRequest(const Nonce& nonce) {
    Packet request{};
    request[0] = std::byte{0x1B};
    std::copy(nonce.begin(), nonce.end(), request.begin() + 40);
    return request;
}

// Whether a datagram is the answer to the request that carried nonce: its origin field (bytes
// 24-31) holds the nonce. One too short to hold the field answers nothing. Nothing else is read:
// whether the answer is a well-formed reply is decodeReply's to say.
bool answers(std::span<const std::byte> datagram, const Nonce& nonce);

// Reads the whole seconds of the server's transmit timestamp (word 10) from a reply and returns
// them as Unix seconds. Throws Failure unless the reply is exactly 48 bytes; nothing else in the
// reply is judged. The fraction (word 11) is dropped, never rounded.
UnixSeconds decodeReply(std::span<const std::byte> reply);

}  // namespace clocksync
