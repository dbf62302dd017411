#include "platform/net.hpp"

#include <memory>

#include "common/failure.hpp"
#include "platform/socket_address.hpp"
#include "system_function.hpp"

namespace clocksync::platform {

namespace {

SOCKET socketOf(std::intptr_t handle) {
    return static_cast<SOCKET>(handle);
}

timeval remainingTime(std::chrono::steady_clock::time_point deadline) {
    using namespace std::chrono;
    const auto left = ceil<microseconds>(deadline - steady_clock::now()).count();
    const long long micros = left <= 0 ? 0 : left;
    return timeval{static_cast<long>(micros / 1000000), static_cast<long>(micros % 1000000)};
}

DWORD remainingMilliseconds(std::chrono::steady_clock::time_point deadline) {
    using namespace std::chrono;
    const auto left = ceil<milliseconds>(deadline - steady_clock::now()).count();
    return left <= 0 ? 0 : static_cast<DWORD>(left);
}

// The lookup that can be waited for with a deadline and cancelled: Windows 8 and later.
struct AsyncLookup {
    decltype(&::GetAddrInfoExW) start;
    int(WSAAPI* cancel)(LPHANDLE);
    int(WSAAPI* outcome)(LPOVERLAPPED);
    decltype(&::FreeAddrInfoExW) free;
};

bool findAsyncLookup(AsyncLookup& lookup) {
    constexpr const wchar_t* Winsock = L"ws2_32.dll";
    lookup.start = systemFunction<decltype(lookup.start)>(Winsock, "GetAddrInfoExW");
    lookup.cancel = systemFunction<decltype(lookup.cancel)>(Winsock, "GetAddrInfoExCancel");
    lookup.outcome =
        systemFunction<decltype(lookup.outcome)>(Winsock, "GetAddrInfoExOverlappedResult");
    lookup.free = systemFunction<decltype(lookup.free)>(Winsock, "FreeAddrInfoExW");
    return lookup.start != nullptr && lookup.cancel != nullptr && lookup.outcome != nullptr &&
           lookup.free != nullptr;
}

// Everything the system reads or writes while a lookup runs, in one block: the name and hints it
// was given, the completion record, the result and the handle to cancel it by. Freed once the
// lookup has completed, never before.
class PendingLookup {
  public:
    PendingLookup(const AsyncLookup& lookup, const char* host) : free_(lookup.free) {
        if (::MultiByteToWideChar(CP_UTF8, 0, host, -1, name, NameLength) == 0) {
            throw Failure("the time server's name is too long");
        }
        done_ = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
        if (done_ == nullptr) {
            throw Failure("cannot make an event for the name lookup");
        }
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_DGRAM;
        overlapped.hEvent = done_;
    }
    ~PendingLookup() {
        if (result != nullptr) {
            free_(result);
        }
        ::CloseHandle(done_);
    }
    PendingLookup(const PendingLookup&) = delete;
    PendingLookup& operator=(const PendingLookup&) = delete;

    bool completesBy(DWORD milliseconds) const {
        return ::WaitForSingleObject(done_, milliseconds) == WAIT_OBJECT_0;
    }

    static constexpr int NameLength = 256;
    wchar_t name[NameLength];
    ADDRINFOEXW hints{};
    OVERLAPPED overlapped{};
    ADDRINFOEXW* result = nullptr;
    HANDLE cancelHandle = nullptr;

  private:
    decltype(AsyncLookup::free) free_;
    HANDLE done_ = nullptr;
};

std::uint32_t firstIpv4(const ADDRINFOEXW* found) {
    // mingw-w64 declares ai_next as a pointer to a differently spelt struct: the same record.
    for (; found != nullptr; found = reinterpret_cast<const ADDRINFOEXW*>(found->ai_next)) {
        if (found->ai_family == AF_INET && found->ai_addr != nullptr) {
            return reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr.s_addr;
        }
    }
    throw Failure("cannot resolve the time server");
}

std::uint32_t lookUpBy(const AsyncLookup& lookup, const char* host,
                       std::chrono::steady_clock::time_point deadline) {
    auto pending = std::make_unique<PendingLookup>(lookup, host);
    const int started =
        lookup.start(pending->name, nullptr, NS_ALL, nullptr, &pending->hints, &pending->result,
                     nullptr, &pending->overlapped, nullptr, &pending->cancelHandle);
    if (started == WSA_IO_PENDING) {
        if (pending->completesBy(remainingMilliseconds(deadline))) {
            if (lookup.outcome(&pending->overlapped) != NO_ERROR) {
                throw Failure("cannot resolve the time server");
            }
            return firstIpv4(pending->result);
        }
        // The deadline has passed, and nothing more is waited for: cancelled, the lookup may have
        // completed already, and then its block can go. Where the cancel is refused (Wine has
        // none) or the completion is still to come, the system may yet write into the block: it
        // is left to the system, and goes with the process.
        if (lookup.cancel(&pending->cancelHandle) != NO_ERROR ||
            !pending->completesBy(remainingMilliseconds(deadline))) {
            pending.release();
            WSADATA details;
            ::WSAStartup(MAKEWORD(2, 2), &details);  // Winsock stays up for the lookup left
        }
        throw Failure("the name lookup gave no address in time");
    }
    if (started != NO_ERROR) {
        throw Failure("cannot resolve the time server");
    }
    return firstIpv4(pending->result);  // completed at once
}

}  // namespace

// Windows 8 and later look the name up asynchronously, until the deadline. Windows 7 has only the
// blocking lookup, which takes as long as its DNS client allows.
Ipv4Endpoint resolveIpv4(const char* host, std::uint16_t port,
                         std::chrono::steady_clock::time_point deadline) {
    AsyncLookup lookup;
    if (findAsyncLookup(lookup)) {
        return Ipv4Endpoint{lookUpBy(lookup, host, deadline), port};
    }
    std::uint32_t address = 0;
    if (!lookUpFirstIpv4(host, address)) {
        throw Failure("cannot resolve the time server");
    }
    return Ipv4Endpoint{address, port};
}

NetworkSession::NetworkSession() {
    WSADATA details;
    if (::WSAStartup(MAKEWORD(2, 2), &details) != 0) {
        throw Failure("cannot start Winsock");
    }
}

NetworkSession::~NetworkSession() {
    ::WSACleanup();
}

UdpSocket::UdpSocket()
    : handle_(static_cast<std::intptr_t>(::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP))) {
    if (socketOf(handle_) == INVALID_SOCKET) {
        throw Failure("cannot create a UDP socket");
    }
}

UdpSocket::~UdpSocket() {
    ::closesocket(socketOf(handle_));
}

void UdpSocket::connect(const Ipv4Endpoint& peer) {
    const sockaddr_in address = toSockaddr(peer);
    if (::connect(socketOf(handle_), reinterpret_cast<const sockaddr*>(&address), sizeof address) ==
        SOCKET_ERROR) {
        throw Failure("cannot address the time server");
    }
}

void UdpSocket::send(std::span<const std::byte> datagram) {
    const int sent = ::send(socketOf(handle_), reinterpret_cast<const char*>(datagram.data()),
                            static_cast<int>(datagram.size()), 0);
    if (sent != static_cast<int>(datagram.size())) {
        throw Failure("cannot send the request");
    }
}

Datagram UdpSocket::receive(std::span<std::byte> buffer,
                            std::chrono::steady_clock::time_point deadline) {
    const SOCKET socket = socketOf(handle_);
    for (;;) {
        // Checked on every pass, so that a stream of datagrams cannot hold the wait open.
        if (std::chrono::steady_clock::now() >= deadline) {
            throw Failure("no reply in time");
        }
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(socket, &readable);
        timeval wait = remainingTime(deadline);
        const int ready = ::select(0, &readable, nullptr, nullptr, &wait);
        if (ready == SOCKET_ERROR) {
            throw Failure("cannot wait for the reply");
        }
        if (ready == 0) {
            throw Failure("no reply in time");
        }
        sockaddr_in from{};
        int fromLength = sizeof from;
        const int length = ::recvfrom(socket, reinterpret_cast<char*>(buffer.data()),
                                      static_cast<int>(buffer.size()), 0,
                                      reinterpret_cast<sockaddr*>(&from), &fromLength);
        const Ipv4Endpoint source = endpointOf(from);
        if (length == SOCKET_ERROR) {
            // Winsock drops what did not fit and says so; reporting a length past the buffer
            // lets the caller's length check refuse the datagram. Anything else, such as
            // WSAECONNRESET for the server's "port unreachable", ends the exchange.
            if (::WSAGetLastError() == WSAEMSGSIZE) {
                return Datagram{buffer.size() + 1, source};
            }
            throw Failure("the socket reported an error");
        }
        return Datagram{static_cast<std::size_t>(length), source};
    }
}

}  // namespace clocksync::platform
