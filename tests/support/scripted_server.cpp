#include "scripted_server.hpp"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <stdexcept>

namespace clocksync::testing {

namespace {

int boundUdpSocket(std::uint32_t host, std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        throw std::runtime_error("test server: socket");
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(host);
    address.sin_port = htons(port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        throw std::runtime_error("test server: bind");
    }
    return fd;
}

std::uint16_t boundPort(int fd) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

constexpr std::size_t OriginAt = 24;
constexpr std::size_t TransmitAt = 40;
constexpr std::size_t FieldSize = 8;

void putBigEndian32(std::vector<std::byte>& packet, std::size_t offset, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        packet[offset + static_cast<std::size_t>(i)] =
            static_cast<std::byte>(value >> (24 - 8 * i));
    }
}

}  // namespace

std::vector<std::byte> replyWithSeconds(std::uint32_t transmitSeconds,
                                        std::uint32_t transmitFraction) {
    std::vector<std::byte> packet(48);
    packet[0] = std::byte{0x1C};
    packet[1] = std::byte{2};
    putBigEndian32(packet, 40, transmitSeconds);
    putBigEndian32(packet, 44, transmitFraction);
    return packet;
}

ScriptedServer::ScriptedServer(Handler handler, std::uint16_t port, std::uint32_t address)
    : handler_(std::move(handler)),
      socket_(boundUdpSocket(address, port)),
      decoySocket_(boundUdpSocket(address, 0)),
      port_(boundPort(socket_)),
      thread_([this] { serve(); }) {}

ScriptedServer::~ScriptedServer() {
    stopping_ = true;
    thread_.join();
    ::close(socket_);
    ::close(decoySocket_);
}

std::vector<ScriptedServer::Request> ScriptedServer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

std::vector<std::byte> transmitField(const std::vector<std::byte>& request) {
    if (request.size() < TransmitAt + FieldSize) {
        return {};
    }
    return {request.begin() + TransmitAt, request.begin() + TransmitAt + FieldSize};
}

std::vector<std::byte> echoing(const std::vector<std::byte>& request,
                               std::vector<std::byte> datagram) {
    const auto echoed = transmitField(request);
    if (datagram.size() >= OriginAt + FieldSize) {
        std::copy(echoed.begin(), echoed.end(), datagram.begin() + OriginAt);
    }
    return datagram;
}

void ScriptedServer::reply(const Request& to, const std::vector<std::byte>& datagram) {
    forge(to, echoing(to.bytes, datagram));
}

void ScriptedServer::forge(const Request& to, const std::vector<std::byte>& datagram) {
    ::sendto(socket_, datagram.data(), datagram.size(), 0,
             reinterpret_cast<const sockaddr*>(&to.from), sizeof to.from);
}

void ScriptedServer::replyFromOtherPort(const Request& to, const std::vector<std::byte>& datagram) {
    ::sendto(decoySocket_, datagram.data(), datagram.size(), 0,
             reinterpret_cast<const sockaddr*>(&to.from), sizeof to.from);
}

void ScriptedServer::serve() {
    while (!stopping_) {
        pollfd waiting{socket_, POLLIN, 0};
        if (::poll(&waiting, 1, 20) <= 0) {
            continue;
        }
        Request request{std::vector<std::byte>(2048), {}};
        socklen_t fromLength = sizeof request.from;
        const ssize_t length =
            ::recvfrom(socket_, request.bytes.data(), request.bytes.size(), MSG_DONTWAIT,
                       reinterpret_cast<sockaddr*>(&request.from), &fromLength);
        if (length < 0) {
            continue;
        }
        request.bytes.resize(static_cast<std::size_t>(length));
        {
            std::lock_guard lock(mutex_);
            requests_.push_back(request);
        }
        handler_(*this, request);
    }
}

ScriptedServer::Handler answerWith(std::vector<std::byte> reply) {
    return [reply](ScriptedServer& server, const ScriptedServer::Request& request) {
        server.reply(request, reply);
    };
}

ScriptedServer::Handler stayingSilent() {
    return [](ScriptedServer&, const ScriptedServer::Request&) {};
}

}  // namespace clocksync::testing
