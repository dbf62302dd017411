#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace clocksync::testing {

// A 48-byte reply whose transmit timestamp holds the given seconds and fraction; the header is a
// plausible server's (LI 0, version 3, mode 4, stratum 2).
std::vector<std::byte> replyWithSeconds(std::uint32_t transmitSeconds,
                                        std::uint32_t transmitFraction = 0);

// The 8 bytes of a request's transmit timestamp (bytes 40-47), which a reply echoes; empty when
// the request is shorter.
std::vector<std::byte> transmitField(const std::vector<std::byte>& request);

// The datagram with the request's transmit timestamp in its origin field (bytes 24-31), as a
// server answers; a datagram too short for the field comes back as it is.
std::vector<std::byte> echoing(const std::vector<std::byte>& request,
                               std::vector<std::byte> datagram);

// A UDP server on 127.0.0.1 (or another loopback address) that answers each request as the test
// scripts it, on a thread of its own, and remembers every datagram it received.
class ScriptedServer {
  public:
    struct Request {
        std::vector<std::byte> bytes;
        sockaddr_in from;
    };
    // Called for every datagram received; sends whatever the test wants through the server.
    using Handler = std::function<void(ScriptedServer&, const Request&)>;

    // address in host byte order.
    explicit ScriptedServer(Handler handler, std::uint16_t port = 0,
                            std::uint32_t address = 0x7f000001);
    ~ScriptedServer();

    std::uint16_t port() const { return port_; }
    std::vector<Request> requests() const;

    // Sends from the server's own address and port, echoing the request's transmit timestamp in
    // the origin field as every server does (echoing).
    void reply(const Request& to, const std::vector<std::byte>& datagram);
    // Sends the datagram as it is from the server's own address and port: what a forger off the
    // path sends, who knows the address and port but never saw the request.
    void forge(const Request& to, const std::vector<std::byte>& datagram);
    // Sends from another port of the same address, as a stray or forged datagram would come.
    void replyFromOtherPort(const Request& to, const std::vector<std::byte>& datagram);

  private:
    void serve();

    Handler handler_;
    int socket_;
    int decoySocket_;
    std::uint16_t port_;
    std::atomic<bool> stopping_{false};
    mutable std::mutex mutex_;
    std::vector<Request> requests_;
    std::thread thread_;
};

// Handlers for the common scripts.
ScriptedServer::Handler answerWith(std::vector<std::byte> reply);
ScriptedServer::Handler stayingSilent();

}  // namespace clocksync::testing
