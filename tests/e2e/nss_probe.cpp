// A hosts module of the name-service switch, libnss_probe.so.2, for the rights tests: named first
// on the hosts line of the tests' nsswitch.conf, it is loaded by whatever process asks the name
// service, and tells the test in which process, and with which capabilities, each of its functions
// runs. It knows no name, so the lookup goes on to the files and DNS after it.
//   NSS_PROBE_SOCKET  the name of an abstract unix datagram socket (without its leading zero
//                     byte) that gets one line per call: "<function> <pid> CapInh=… CapPrm=…
//                     CapEff=… CapAmb=…"
//   NSS_PROBE_STALL   "set" or "lookup": that function waits StallSeconds before it returns, as
//                     a module that talks to a daemon that does not answer
// An abstract socket needs no file, so the report arrives from a process that Landlock forbids to
// write any.
#include <fcntl.h>
#include <netdb.h>
#include <nss.h>
#include <stddef.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <initializer_list>

namespace {

constexpr int StallSeconds = 12;

// The capability sets of this process, as /proc shows them, on one line.
void appendCapabilities(char* line, std::size_t size) {
    char status[4096];
    const int fd = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
    const ssize_t got = fd >= 0 ? ::read(fd, status, sizeof status - 1) : -1;
    if (fd >= 0) {
        ::close(fd);
    }
    status[got > 0 ? got : 0] = '\0';
    for (const char* field : {"CapInh", "CapPrm", "CapEff", "CapAmb"}) {
        const char* at = std::strstr(status, field);
        char value[17] = "unreadable";
        if (at != nullptr) {
            std::sscanf(at + std::strlen(field) + 1, " %16s", value);
        }
        const std::size_t used = std::strlen(line);
        std::snprintf(line + used, size - used, " %s=%s", field, value);
    }
}

void report(const char* function) {
    const char* name = std::getenv("NSS_PROBE_SOCKET");
    if (name == nullptr) {
        return;
    }
    char line[256];
    std::snprintf(line, sizeof line, "%s %d", function, static_cast<int>(::getpid()));
    appendCapabilities(line, sizeof line);
    // The name ends in a zero byte of its own, which the test binds too: an emulator that counts
    // the bytes of a unix socket address by its C string then counts them the same.
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path + 1, sizeof address.sun_path - 1, "%s", name);
    const auto length =
        static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + std::strlen(name) + 1);
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd >= 0) {
        ::sendto(fd, line, std::strlen(line), 0, reinterpret_cast<sockaddr*>(&address), length);
        ::close(fd);
    }
}

void stallIn(const char* part) {
    const char* stall = std::getenv("NSS_PROBE_STALL");
    if (stall != nullptr && std::strcmp(stall, part) == 0) {
        timespec left{StallSeconds, 0};
        while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
        }
    }
}

nss_status knowsNoName(const char* function, int* error, int* hostError) {
    report(function);
    stallIn("lookup");
    *error = ENOENT;
    *hostError = HOST_NOT_FOUND;
    return NSS_STATUS_NOTFOUND;
}

__attribute__((constructor)) void loaded() {
    report("load");
}

}  // namespace

extern "C" {

nss_status _nss_probe_sethostent(int) {
    report("sethostent");
    stallIn("set");
    return NSS_STATUS_SUCCESS;
}

nss_status _nss_probe_endhostent() {
    report("endhostent");
    return NSS_STATUS_SUCCESS;
}

nss_status _nss_probe_gethostent_r(hostent*, char*, size_t, int* error, int* hostError) {
    return knowsNoName("gethostent_r", error, hostError);
}

nss_status _nss_probe_gethostbyname4_r(const char*, gaih_addrtuple**, char*, size_t, int* error,
                                       int* hostError, int32_t*) {
    return knowsNoName("gethostbyname4_r", error, hostError);
}

nss_status _nss_probe_gethostbyname3_r(const char*, int, hostent*, char*, size_t, int* error,
                                       int* hostError, int32_t*, char**) {
    return knowsNoName("gethostbyname3_r", error, hostError);
}

nss_status _nss_probe_gethostbyname2_r(const char*, int, hostent*, char*, size_t, int* error,
                                       int* hostError) {
    return knowsNoName("gethostbyname2_r", error, hostError);
}

nss_status _nss_probe_gethostbyname_r(const char*, hostent*, char*, size_t, int* error,
                                      int* hostError) {
    return knowsNoName("gethostbyname_r", error, hostError);
}

nss_status _nss_probe_gethostbyaddr_r(const void*, socklen_t, int, hostent*, char*, size_t,
                                      int* error, int* hostError) {
    return knowsNoName("gethostbyaddr_r", error, hostError);
}
}
