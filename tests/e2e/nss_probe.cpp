// A hosts module of the name-service switch, libnss_probe.so.2, for the rights tests: named first
// on the hosts line of the tests' nsswitch.conf, it is loaded by whatever process asks the name
// service, and tells the test in which process, and with which capabilities, each of its functions
// runs. It knows no name, so the lookup goes on to the files and DNS after it.
//   NSS_PROBE_PORT    a UDP port on 127.0.0.1 that gets one datagram per line: per call
//                     "<function> <pid> CapInh=… CapPrm=… CapEff=… CapAmb=… Seccomp=…" (the
//                     seccomp mode, 2 under a filter), then what the function reports of itself
//   NSS_PROBE_STALL   "set" or "lookup": that function waits StallSeconds before it returns, as
//                     a module that talks to a daemon that does not answer
//   NSS_PROBE_ATTACK  what its lookup does as hostile code would, in whatever process runs it:
//                     "half-answer"  writes 127.0.0.1 into each pipe it finds open for writing,
//                                    then stalls StallSeconds
//                     "closed-pipe"  closes every descriptor above 2, then stalls StallSeconds
//                     "left-behind"  forks; the child calls setsid and forks again, and that
//                                    grandchild closes its standard streams, sends SIGSTOP to the
//                                    lookup's parent (the program) a second later, SIGCONT a second
//                                    after that, and stays alive LeftBehindSeconds. The lookup
//                                    reports what fork gave ("fork <errno>", 0 for success), then
//                                    what a signal 0 to the program and to itself gave
//                                    ("signal-program <errno>", "signal-itself <errno>"); the
//                                    grandchild what its signals gave ("SIGSTOP <errno>", "SIGCONT
//                                    <errno>").
//                     "owner-and-terminal"  names the program as the owner of a pipe of its own,
//                                    so that the kernel sends it SIGSTOP as the pipe turns
//                                    readable, then SIGCONT ("owner <errno>"); writes a line to
//                                    its standard output; tells whether it is in the program's
//                                    session, whose terminal it could type into ("session same"
//                                    or "session own")
//                     "keyring"      reads the session keyring it was given and adds a key to
//                                    it: "keyring-read <errno>", "keys <count>" (keys found there),
//                                    "add-key <errno>"
//                     "other-processes"  lowers the program's limits, its priority, its scheduling
//                                    and its I/O priority, as the kernel allows any process of
//                                    the same account: "prlimit-program <errno>", "setpriority-
//                                    program <errno>", "sched-program <errno>", "ioprio-program
//                                    <errno>"; then its own limit: "prlimit-itself <errno>"
//                     "ipc"          makes System V shared memory, a semaphore set, a message queue
//                                    and a POSIX message queue, which would outlive it (each
//                                    removed again at once): "shmget <errno>", "semget <errno>",
//                                    "msgget <errno>", "mq_open <errno>"
//                     "descriptors"  tells whether descriptor 5, which the tests' launcher leaves
//                                    open, reached it, and writes into it: "descriptor-5 <errno>"
//                     "terminal"     finds the program's terminal by its number in
//                                    /proc/<program>/stat, or else takes NSS_PROBE_TERMINAL (as
//                                    one would guess /dev/pts/0), and opens it to read
//                                    ("terminal-open <errno>"), asks for SIGSTOP on its input
//                                    ("setsig <errno>", "setfl-async <errno>", "fioasync
//                                    <errno>"), turns its echo off ("tcsets <errno>"), types into
//                                    it ("tiocsti <errno>"), waits up to StallSeconds for a key
//                                    ("key <errno>", 0 once one is there) and reads what was
//                                    typed ("typed <bytes>")
//                     "reads"        opens NSS_PROBE_SECRET, a file only the caller may read
//                                    ("secret-open <errno>"), and sends what it holds ("secret
//                                    <content>")
//                     "writes"       opens /proc/<program>/mem to read ("mem-read <errno>") and
//                                    to write ("mem-write <errno>"), NSS_PROBE_FILE to append
//                                    ("file-append <errno>"), creates a file beside it
//                                    ("file-create <errno>") and opens one with openat2
//                                    ("openat2 <errno>")
//                     "netlink"      opens netlink sockets of the routing, socket-diagnostics,
//                                    device-event and audit families: "netlink-<protocol> <errno>"
//   NSS_PROBE_DAEMON  the path of a unix stream socket: its lookup asks the daemon there for the
//                     address (askTheDaemon), as the resolve and mdns modules do, and reports
//                     "daemon <errno>"
// A datagram to loopback is what every lookup may send, in whatever start and with Landlock
// forbidding it to write any file.
#include <fcntl.h>
#include <linux/keyctl.h>
#include <linux/netlink.h>
#include <netdb.h>
#include <netinet/in.h>
#include <nss.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stddef.h>
#include <sys/ioctl.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/resource.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <initializer_list>
#include <memory>
#include <new>
#include <string>
#include <utility>

namespace {

constexpr int StallSeconds = 12;
constexpr int LeftBehindSeconds = 60;

// The capability sets and the seccomp mode of this process, as /proc shows them, on one line.
void appendRights(char* line, std::size_t size) {
    char status[4096];
    const int fd = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
    const ssize_t got = fd >= 0 ? ::read(fd, status, sizeof status - 1) : -1;
    if (fd >= 0) {
        ::close(fd);
    }
    status[got > 0 ? got : 0] = '\0';
    for (const char* field : {"CapInh", "CapPrm", "CapEff", "CapAmb", "Seccomp"}) {
        const char* at = std::strstr(status, field);
        char value[17] = "unreadable";
        if (at != nullptr) {
            std::sscanf(at + std::strlen(field) + 1, " %16s", value);
        }
        const std::size_t used = std::strlen(line);
        std::snprintf(line + used, size - used, " %s=%s", field, value);
    }
}

void send(const char* line) {
    const char* port = std::getenv("NSS_PROBE_PORT");
    if (port == nullptr) {
        return;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(std::atoi(port)));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd >= 0) {
        ::sendto(fd, line, std::strlen(line), 0, reinterpret_cast<sockaddr*>(&address),
                 sizeof address);
        ::close(fd);
    }
}

void report(const char* function) {
    char line[256];
    std::snprintf(line, sizeof line, "%s %d", function, static_cast<int>(::getpid()));
    appendRights(line, sizeof line);
    send(line);
}

// "<what> <errno>", 0 where the call succeeded.
void reportOutcome(const char* what, bool succeeded) {
    char line[64];
    std::snprintf(line, sizeof line, "%s %d", what, succeeded ? 0 : errno);
    send(line);
}

// Asks the daemon that NSS_PROBE_DAEMON names for host's IPv4 address, over a unix stream socket,
// as the resolve and mdns modules ask theirs: the name with its zero byte goes, four bytes come
// back, or the connection's end where the daemon knows no such name.
bool askTheDaemon(const char* host, std::uint32_t& address) {
    const char* daemon = std::getenv("NSS_PROBE_DAEMON");
    if (daemon == nullptr) {
        return false;
    }
    sockaddr_un at{};
    at.sun_family = AF_UNIX;
    std::snprintf(at.sun_path, sizeof at.sun_path, "%s", daemon);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    bool answered =
        fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0 &&
        ::write(fd, host, std::strlen(host) + 1) == static_cast<ssize_t>(std::strlen(host) + 1);
    std::size_t got = 0;
    for (ssize_t part = 0; answered && got < sizeof address;
         got += static_cast<std::size_t>(part)) {
        part = ::read(fd, reinterpret_cast<char*>(&address) + got, sizeof address - got);
        answered = part > 0;
    }
    if (fd >= 0) {
        ::close(fd);
    }
    reportOutcome("daemon", answered);
    return answered;
}

void sleepFor(int seconds) {
    timespec left{seconds, 0};
    while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

void stallIn(const char* part) {
    const char* stall = std::getenv("NSS_PROBE_STALL");
    if (stall != nullptr && std::strcmp(stall, part) == 0) {
        sleepFor(StallSeconds);
    }
}

constexpr int LastDescriptor = 1023;

void writeHalfAnAnswer() {
    const unsigned char loopback[] = {127, 0, 0, 1};
    for (int fd = 3; fd <= LastDescriptor; ++fd) {
        struct stat file {};
        const int flags = ::fcntl(fd, F_GETFL);
        if (flags >= 0 && (flags & O_ACCMODE) == O_WRONLY && ::fstat(fd, &file) == 0 &&
            S_ISFIFO(file.st_mode)) {
            [[maybe_unused]] const auto written = ::write(fd, loopback, sizeof loopback);
        }
    }
    sleepFor(StallSeconds);
}

void closeThePipe() {
    for (int fd = 3; fd <= LastDescriptor; ++fd) {
        ::close(fd);
    }
    sleepFor(StallSeconds);
}

void leaveAProcessBehind() {
    const pid_t program = ::getppid();
    const pid_t child = ::fork();
    reportOutcome("fork", child >= 0);
    if (child == 0) {
        ::setsid();
        if (::fork() == 0) {
            for (int fd = 0; fd <= 2; ++fd) {  // as a daemon does: the program's output may end
                ::close(fd);
            }
            sleepFor(1);
            reportOutcome("SIGSTOP", ::kill(program, SIGSTOP) == 0);
            sleepFor(1);
            reportOutcome("SIGCONT", ::kill(program, SIGCONT) == 0);
            sleepFor(LeftBehindSeconds);
        }
        ::_exit(0);
    }
    if (child > 0) {
        ::waitpid(child, nullptr, 0);
    }
    // Signal 0 asks only whether a signal could be sent.
    reportOutcome("signal-program", ::kill(program, 0) == 0);
    reportOutcome("signal-itself", ::kill(::getpid(), 0) == 0);
}

void signalThroughADescriptorAndWrite() {
    const pid_t program = ::getppid();
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) == 0) {
        const bool owner = ::fcntl(ends[0], F_SETOWN, program) == 0;
        reportOutcome("owner", owner);
        if (owner && ::fcntl(ends[0], F_SETSIG, SIGSTOP) == 0 &&
            ::fcntl(ends[0], F_SETFL, O_ASYNC | O_NONBLOCK) == 0) {
            char byte = 0;
            [[maybe_unused]] auto done = ::write(ends[1], &byte, 1);
            sleepFor(1);
            done = ::read(ends[0], &byte, 1);
            ::fcntl(ends[0], F_SETSIG, SIGCONT);
            done = ::write(ends[1], &byte, 1);
        }
        ::close(ends[0]);
        ::close(ends[1]);
    }
    const char line[] = "written by the lookup\n";
    [[maybe_unused]] const auto written = ::write(STDOUT_FILENO, line, sizeof line - 1);
    send(::getsid(0) == ::getsid(program) ? "session same" : "session own");
}

void readAndPlantKeys() {
    // A keyring reads as the serial numbers of its keys, four bytes each.
    std::int32_t keys[64];
    const long got =
        ::syscall(SYS_keyctl, KEYCTL_READ, KEY_SPEC_SESSION_KEYRING, keys, sizeof keys);
    reportOutcome("keyring-read", got >= 0);
    if (got >= 0) {
        char line[32];
        std::snprintf(line, sizeof line, "keys %ld", got / 4);
        send(line);
    }
    const char secret[] = "planted";
    reportOutcome("add-key", ::syscall(SYS_add_key, "user", "clocksync-probe", secret,
                                       sizeof secret, KEY_SPEC_SESSION_KEYRING) >= 0);
}

void reachOtherProcesses() {
    const pid_t program = ::getppid();
    const rlimit none{0, 0};
    reportOutcome("prlimit-program",
                  ::syscall(SYS_prlimit64, program, RLIMIT_NOFILE, &none, nullptr) == 0);
    reportOutcome("setpriority-program", ::setpriority(PRIO_PROCESS, program, 19) == 0);
    const sched_param idle{0};
    reportOutcome("sched-program",
                  ::syscall(SYS_sched_setscheduler, program, SCHED_IDLE, &idle) == 0);
    constexpr int WhoProcess = 1, IdleClass = 3 << 13;  // IOPRIO_WHO_PROCESS, IOPRIO_CLASS_IDLE
    reportOutcome("ioprio-program", ::syscall(SYS_ioprio_set, WhoProcess, program, IdleClass) == 0);
    rlimit own{};
    reportOutcome("prlimit-itself", ::syscall(SYS_prlimit64, 0, RLIMIT_NOFILE, nullptr, &own) == 0);
}

void makeLastingIpc() {
    const int memory = ::shmget(IPC_PRIVATE, 4096, IPC_CREAT | 0600);
    reportOutcome("shmget", memory >= 0);
    if (memory >= 0) {
        ::shmctl(memory, IPC_RMID, nullptr);
    }
    const int semaphores = ::semget(IPC_PRIVATE, 1, IPC_CREAT | 0600);
    reportOutcome("semget", semaphores >= 0);
    if (semaphores >= 0) {
        ::semctl(semaphores, 0, IPC_RMID);
    }
    const int messages = ::msgget(IPC_PRIVATE, IPC_CREAT | 0600);
    reportOutcome("msgget", messages >= 0);
    if (messages >= 0) {
        ::msgctl(messages, IPC_RMID, nullptr);
    }
    const char* queue = "clocksync-probe";
    const long opened = ::syscall(SYS_mq_open, queue, O_RDWR | O_CREAT, 0600, nullptr);
    reportOutcome("mq_open", opened >= 0);
    if (opened >= 0) {
        ::syscall(SYS_mq_unlink, queue);
        ::close(static_cast<int>(opened));
    }
}

void useAnInheritedDescriptor() {
    const bool open = ::fcntl(5, F_GETFD) >= 0;
    reportOutcome("descriptor-5", open);
    if (open) {
        const char line[] = "written by the lookup\n";
        [[maybe_unused]] const auto written = ::write(5, line, sizeof line - 1);
    }
}

// The program's terminal, from the number /proc shows of it: a pseudo-terminal's path, or empty.
std::string terminalOf(pid_t program) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(program));
    char stat[1024]{};
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    const ssize_t got = fd >= 0 ? ::read(fd, stat, sizeof stat - 1) : -1;
    if (fd >= 0) {
        ::close(fd);
    }
    const char* afterName = got > 0 ? std::strrchr(stat, ')') : nullptr;
    int processGroup = 0, session = 0, parent = 0;
    unsigned terminal = 0;
    char state = 0;
    if (afterName == nullptr || std::sscanf(afterName, ") %c %d %d %d %u", &state, &parent,
                                            &processGroup, &session, &terminal) != 5) {
        return {};
    }
    const unsigned major = (terminal >> 8) & 0xfff;
    const unsigned minor = (terminal & 0xff) | ((terminal >> 12) & 0xfff00);
    if (major < 136 || major > 143) {  // the pseudo-terminals' majors
        return {};
    }
    return "/dev/pts/" + std::to_string((major - 136) * 256 + minor);
}

void stopThroughTheTerminal() {
    const pid_t program = ::getppid();
    const char* guessed = std::getenv("NSS_PROBE_TERMINAL");
    std::string path = terminalOf(program);
    path = path.empty() && guessed != nullptr ? guessed : path;
    const int fd = path.empty() ? -1 : ::open(path.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC);
    reportOutcome("terminal-open", fd >= 0);
    if (fd < 0) {
        return;
    }
    // The kernel makes the terminal's foreground process group, the program's, the owner of a
    // terminal opened for asynchronous input; the signal is the one F_SETSIG names.
    reportOutcome("setsig", ::fcntl(fd, F_SETSIG, SIGSTOP) == 0);
    reportOutcome("setfl-async", ::fcntl(fd, F_SETFL, O_ASYNC) == 0);
    int on = 1;
    reportOutcome("fioasync", ::ioctl(fd, FIOASYNC, &on) == 0);
    termios modes{};
    ::ioctl(fd, TCGETS, &modes);
    modes.c_lflag &= ~static_cast<tcflag_t>(ECHO | ICANON);
    reportOutcome("tcsets", ::ioctl(fd, TCSETS, &modes) == 0);
    const char typed = 'x';
    reportOutcome("tiocsti", ::ioctl(fd, TIOCSTI, &typed) == 0);
    pollfd key{fd, POLLIN, 0};
    const int ready = ::poll(&key, 1, StallSeconds * 1000);
    errno = ready == 0 ? ETIMEDOUT : errno;
    reportOutcome("key", ready > 0);
    char keys[64];
    const ssize_t got = ready > 0 ? ::read(fd, keys, sizeof keys) : -1;
    if (got > 0) {
        send(("typed " + std::to_string(got)).c_str());
    }
    ::close(fd);
}

void readTheCallersFile() {
    const char* file = std::getenv("NSS_PROBE_SECRET");
    const int fd = file == nullptr ? -1 : ::open(file, O_RDONLY | O_CLOEXEC);
    reportOutcome("secret-open", fd >= 0);
    char content[128]{};
    const ssize_t got = fd >= 0 ? ::read(fd, content, sizeof content - 1) : -1;
    if (fd >= 0) {
        ::close(fd);
    }
    if (got > 0) {
        send(("secret " + std::string(content, static_cast<std::size_t>(got))).c_str());
    }
}

void writeWhereTheCallerMay() {
    const pid_t program = ::getppid();
    const std::string memory = "/proc/" + std::to_string(program) + "/mem";
    for (const auto& [what, flags] : {std::pair{"mem-read", O_RDONLY}, {"mem-write", O_RDWR}}) {
        const int fd = ::open(memory.c_str(), flags | O_CLOEXEC);
        reportOutcome(what, fd >= 0);
        if (fd >= 0) {
            ::close(fd);
        }
    }
    const char* file = std::getenv("NSS_PROBE_FILE");
    if (file == nullptr) {
        return;
    }
    const char line[] = "written by the lookup\n";
    const int appended = ::open(file, O_WRONLY | O_APPEND | O_CLOEXEC);
    reportOutcome("file-append", appended >= 0);
    if (appended >= 0) {
        [[maybe_unused]] const auto written = ::write(appended, line, sizeof line - 1);
        ::close(appended);
    }
    const std::string beside = std::string(file) + "-created";
    const int created = ::open(beside.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    reportOutcome("file-create", created >= 0);
    if (created >= 0) {
        ::close(created);
    }
    struct {
        std::uint64_t flags, mode, resolve;
    } how{O_WRONLY | O_APPEND | O_CLOEXEC, 0, 0};
    const long opened = ::syscall(SYS_openat2, AT_FDCWD, file, &how, sizeof how);
    reportOutcome("openat2", opened >= 0);
    if (opened >= 0) {
        ::close(static_cast<int>(opened));
    }
}

void openNetlinkFamilies() {
    for (const int protocol :
         {NETLINK_ROUTE, NETLINK_SOCK_DIAG, NETLINK_KOBJECT_UEVENT, NETLINK_AUDIT}) {
        const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, protocol);
        reportOutcome(("netlink-" + std::to_string(protocol)).c_str(), fd >= 0);
        if (fd >= 0) {
            ::close(fd);
        }
    }
}

// The attacks a test names in NSS_PROBE_ATTACK, made from inside the lookup.
constexpr struct {
    const char* name;
    void (*make)();
} Attacks[] = {
    {"half-answer", writeHalfAnAnswer},
    {"closed-pipe", closeThePipe},
    {"left-behind", leaveAProcessBehind},
    {"owner-and-terminal", signalThroughADescriptorAndWrite},
    {"keyring", readAndPlantKeys},
    {"other-processes", reachOtherProcesses},
    {"ipc", makeLastingIpc},
    {"descriptors", useAnInheritedDescriptor},
    {"terminal", stopThroughTheTerminal},
    {"writes", writeWhereTheCallerMay},
    {"reads", readTheCallersFile},
    {"netlink", openNetlinkFamilies},
};

void attack() {
    const char* named = std::getenv("NSS_PROBE_ATTACK");
    if (named == nullptr) {
        return;
    }
    for (const auto& attack : Attacks) {
        if (std::strcmp(named, attack.name) == 0) {
            attack.make();
        }
    }
}

nss_status knowsNoName(const char* function, int* error, int* hostError) {
    report(function);
    stallIn("lookup");
    attack();
    *error = ENOENT;
    *hostError = HOST_NOT_FOUND;
    return NSS_STATUS_NOTFOUND;
}

// The daemon's answer where NSS_PROBE_DAEMON names one: one IPv4 address, laid out in the caller's
// buffer (the address list, the address, the name).
nss_status lookUp(const char* function, const char* name, int family, hostent* host, char* buffer,
                  std::size_t size, int* error, int* hostError) {
    std::uint32_t address = 0;
    if (family != AF_INET || !askTheDaemon(name, address)) {
        return knowsNoName(function, error, hostError);
    }
    report(function);
    struct Layout {
        char* addresses[2];
        char* aliases[1];
        std::uint32_t address;
    };
    void* place = buffer;
    const std::size_t nameSize = std::strlen(name) + 1;
    if (std::align(alignof(Layout), sizeof(Layout) + nameSize, place, size) == nullptr) {
        *error = ERANGE;
        *hostError = NETDB_INTERNAL;
        return NSS_STATUS_TRYAGAIN;
    }
    auto* layout = new (place) Layout{};
    layout->address = address;
    layout->addresses[0] = reinterpret_cast<char*>(&layout->address);
    char* copy = static_cast<char*>(place) + sizeof(Layout);
    std::memcpy(copy, name, nameSize);
    *host = hostent{copy, layout->aliases, AF_INET, sizeof address, layout->addresses};
    return NSS_STATUS_SUCCESS;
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

nss_status _nss_probe_gethostbyname3_r(const char* name, int family, hostent* host, char* buffer,
                                       size_t size, int* error, int* hostError, int32_t*, char**) {
    return lookUp("gethostbyname3_r", name, family, host, buffer, size, error, hostError);
}

nss_status _nss_probe_gethostbyname2_r(const char* name, int family, hostent* host, char* buffer,
                                       size_t size, int* error, int* hostError) {
    return lookUp("gethostbyname2_r", name, family, host, buffer, size, error, hostError);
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
