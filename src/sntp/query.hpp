#pragma once

#include <chrono>
#include <cstdint>

#include "common/server_time.hpp"

namespace clocksync {

// Built-in settings, fixed when the program is built.
inline constexpr const char* TimeServer = CLOCKSYNC_TIME_SERVER;
inline constexpr std::uint16_t Port = CLOCKSYNC_PORT;
inline constexpr std::chrono::milliseconds ExchangeTimeout{CLOCKSYNC_EXCHANGE_TIMEOUT_MS};

// One SNTP exchange with host:port over UDP/IPv4: resolve, send one request with a fresh random
// nonce, wait for the reply from that address and port that echoes the nonce, and return its
// transmit seconds as Unix seconds, with the exchange's deadline. Any other datagram is ignored.
// The whole exchange, name lookup included, ends within timeout. Every failure throws; the socket
// is closed on every path.
ServerTime queryTime(const char* host, std::uint16_t port, std::chrono::milliseconds timeout);

// The exchange with the built-in server.
ServerTime getTime();

}  // namespace clocksync
