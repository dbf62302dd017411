#include "scripted_resolver.hpp"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <stdexcept>
#include <vector>

namespace clocksync::testing {

namespace {

constexpr std::uint16_t DnsPort = 53;
constexpr std::size_t HeaderSize = 12;
constexpr std::uint16_t TypeA = 1;

std::uint8_t byteAt(const std::vector<std::byte>& packet, std::size_t at) {
    return std::to_integer<std::uint8_t>(packet.at(at));
}

// The offset just past the question's name, or 0 when the name runs off the packet.
std::size_t endOfName(const std::vector<std::byte>& query) {
    std::size_t at = HeaderSize;
    while (at < query.size() && byteAt(query, at) != 0) {
        at += 1 + byteAt(query, at);
    }
    return at < query.size() ? at + 1 : 0;
}

std::vector<std::byte> answer(const std::vector<std::byte>& query, bool known,
                              bool truncated = false) {
    const std::size_t questionEnd = endOfName(query) + 4;  // type and class follow the name
    std::vector<std::byte> reply(query.begin(), query.begin() + static_cast<long>(questionEnd));
    const bool addressQuery =
        (byteAt(query, questionEnd - 4) << 8 | byteAt(query, questionEnd - 3)) == TypeA;
    // A response, recursion desired; with TC, truncated: the answer did not fit, ask over TCP.
    reply[2] = truncated ? std::byte{0x83} : std::byte{0x81};
    reply[3] = known ? std::byte{0x80} : std::byte{0x83};  // recursion available; NXDOMAIN
    reply[6] = reply[8] = reply[9] = reply[10] = reply[11] = std::byte{0};
    reply[7] = std::byte{known && addressQuery && !truncated};  // answers
    if (known && addressQuery && !truncated) {
        // The name by a pointer to the question, type A, class IN, TTL 0, 4 bytes: 127.0.0.1.
        for (const int b : {0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0, 0, 0, 4, 127, 0, 0, 1}) {
            reply.push_back(static_cast<std::byte>(b));
        }
    }
    return reply;
}

}  // namespace

std::string queriedName(const std::vector<std::byte>& query) {
    if (query.size() <= HeaderSize || endOfName(query) == 0 ||
        endOfName(query) + 4 > query.size()) {
        return {};
    }
    std::string name;
    for (std::size_t at = HeaderSize; byteAt(query, at) != 0; at += 1 + byteAt(query, at)) {
        name += name.empty() ? "" : ".";
        for (std::size_t i = 1; i <= byteAt(query, at); ++i) {
            name += static_cast<char>(std::tolower(byteAt(query, at + i)));
        }
    }
    return name;
}

namespace {

int listeningTcpSocket(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, 16) != 0) {
        if (fd >= 0) {
            ::close(fd);
        }
        throw std::runtime_error("test resolver: TCP socket");
    }
    return fd;
}

}  // namespace

ScriptedResolver::ScriptedResolver(std::string knownName)
    : knownName_(std::move(knownName)),
      server_(
          [this](ScriptedServer& self, const ScriptedServer::Request& request) {
              const std::string name = queriedName(request.bytes);
              if (name.empty()) {
                  return;
              }
              if (name != knownName_) {
                  self.reply(request, answer(request.bytes, false));
                  return;
              }
              {
                  std::lock_guard lock(hookMutex_);
                  if (whenAsked_) {
                      whenAsked_();
                  }
              }
              switch (behaviour_.load()) {
                  case Behaviour::Answers:
                      self.reply(request, answer(request.bytes, true));
                      break;
                  case Behaviour::NoSuchName:
                      self.reply(request, answer(request.bytes, false));
                      break;
                  case Behaviour::Silent:
                      break;
                  case Behaviour::TruncatedThenSilentOverTcp:
                  case Behaviour::TruncatedThenAnswersOverTcp:
                      self.reply(request, answer(request.bytes, true, true));
                      break;
                  case Behaviour::AnswersLate:
                      std::this_thread::sleep_for(SlowAnswer);
                      self.reply(request, answer(request.bytes, true));
                      break;
                  case Behaviour::AnswersOnceThenStalls:
                      self.reply(request, answer(request.bytes, true, answeredSinceSet_++ > 0));
                      break;
              }
          },
          DnsPort),
      tcpListener_(listeningTcpSocket(DnsPort)),
      tcpThread_([this] { acceptAndHoldTcp(); }) {}

ScriptedResolver::~ScriptedResolver() {
    stopping_ = true;
    tcpThread_.join();
    ::close(tcpListener_);
}

void ScriptedResolver::behave(Behaviour behaviour) {
    answeredSinceSet_ = 0;
    behaviour_ = behaviour;
}

namespace {

// Reads exactly size bytes, waiting at most a second for each part; false on the connection's end.
bool readWhole(int connection, std::byte* into, std::size_t size) {
    for (std::size_t got = 0; got < size;) {
        pollfd readable{connection, POLLIN, 0};
        const ssize_t part =
            ::poll(&readable, 1, 1000) > 0 ? ::read(connection, into + got, size - got) : 0;
        if (part <= 0) {
            return false;
        }
        got += static_cast<std::size_t>(part);
    }
    return true;
}

// Answers each query on the connection, two bytes of length before each message, until it ends.
void answerOverTcp(int connection, const std::string& knownName) {
    for (std::byte length[2]; readWhole(connection, length, 2);) {
        std::vector<std::byte> query(std::to_integer<std::size_t>(length[0]) << 8 |
                                     std::to_integer<std::size_t>(length[1]));
        const std::string name =
            readWhole(connection, query.data(), query.size()) ? queriedName(query) : std::string();
        if (name.empty()) {
            return;
        }
        const std::vector<std::byte> reply = answer(query, name == knownName);
        std::vector<std::byte> framed{std::byte(reply.size() >> 8), std::byte(reply.size() & 0xff)};
        framed.insert(framed.end(), reply.begin(), reply.end());
        if (::write(connection, framed.data(), framed.size()) !=
            static_cast<ssize_t>(framed.size())) {
            return;
        }
    }
}

}  // namespace

// Every connection is taken and kept open, unanswered unless the behaviour answers over TCP, until
// the resolver ends: a client that waits for an answer on it waits in vain.
void ScriptedResolver::acceptAndHoldTcp() {
    std::vector<int> held;
    while (!stopping_) {
        pollfd waiting{tcpListener_, POLLIN, 0};
        if (::poll(&waiting, 1, 20) > 0) {
            const int connection = ::accept4(tcpListener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection >= 0) {
                if (behaviour_ == Behaviour::TruncatedThenAnswersOverTcp) {
                    answerOverTcp(connection, knownName_);
                }
                held.push_back(connection);
            }
        }
    }
    for (const int connection : held) {
        ::close(connection);
    }
}

std::size_t ScriptedResolver::takeLookups() {
    std::size_t lookups = 0;
    for (const auto& request : server_.requests()) {
        lookups += queriedName(request.bytes) == knownName_ ? 1 : 0;
    }
    const std::size_t since = lookups - lookupsTaken_;
    lookupsTaken_ = lookups;
    return since;
}

}  // namespace clocksync::testing
