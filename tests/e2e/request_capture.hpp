#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace clocksync::testing {

// Captures the UDP datagrams that arrive on loopback for one port, as a packet capture would, so
// a test can see the requests a server that it did not write has received.
class LoopbackRequestCapture {
  public:
    explicit LoopbackRequestCapture(std::uint16_t port);
    ~LoopbackRequestCapture();
    LoopbackRequestCapture(const LoopbackRequestCapture&) = delete;
    LoopbackRequestCapture& operator=(const LoopbackRequestCapture&) = delete;

    // The payloads of the datagrams for the port captured since the last call (or since
    // construction).
    std::vector<std::vector<std::byte>> takeRequests();

  private:
    std::uint16_t port_;
    int socket_;
};

}  // namespace clocksync::testing
