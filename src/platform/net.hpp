#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>

namespace clocksync::platform {

struct Ipv4Endpoint {
    std::uint32_t address;  // network byte order
    std::uint16_t port;     // host byte order
    bool operator==(const Ipv4Endpoint&) const = default;
};

// Keeps the operating system's socket layer started for as long as it lives (Winsock needs it).
class NetworkSession {
  public:
    NetworkSession();
    ~NetworkSession();
    NetworkSession(const NetworkSession&) = delete;
    NetworkSession& operator=(const NetworkSession&) = delete;
};

// The first IPv4 address that the system's name resolution gives for host. Throws Failure when
// there is none, or when none has come by deadline: the lookup is abandoned then.
Ipv4Endpoint resolveIpv4(const char* host, std::uint16_t port,
                         std::chrono::steady_clock::time_point deadline);

struct Datagram {
    std::size_t length;  // the datagram's full length, even when more than the buffer held
    Ipv4Endpoint source;
};

// An IPv4 UDP socket, closed when the object goes away. Every error throws Failure.
class UdpSocket {
  public:
    UdpSocket();
    ~UdpSocket();
    UdpSocket(const UdpSocket&) = delete;
    UdpSocket& operator=(const UdpSocket&) = delete;

    // Fixes the peer, so that the system drops other senders and reports the peer's
    // "port unreachable" as an error on this socket.
    void connect(const Ipv4Endpoint& peer);
    void send(std::span<const std::byte> datagram);
    // Waits for the next datagram until deadline; throws Failure when none arrives by then.
    Datagram receive(std::span<std::byte> buffer, std::chrono::steady_clock::time_point deadline);

  private:
    std::intptr_t handle_;
};

}  // namespace clocksync::platform
