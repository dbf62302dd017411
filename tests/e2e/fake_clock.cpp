// Preloaded into the program under test in place of the C library's clock_settime, so the
// end-to-end tests see what it asks of the clock while the machine's clock stays untouched.
//   FAKE_CLOCK_LOG     file that gets one line "<clock> <seconds> <nanoseconds>" per call
//   FAKE_CLOCK_REFUSE  if set, every call fails with EPERM, as without the right to set the time
//   FAKE_CLOCK_CREATE  if set, each call also tries to create this file, and logs
//                      "create <errno>" (0: created)
//   FAKE_CLOCK_THEN_REFUSE_CAPSET  if set, once the clock was set, every capset the program makes
//                      through syscall() fails with EPERM, as if the system would not let it give
//                      up the right to set the clock (a seccomp filter cannot be installed from
//                      within a program under qemu-user)
//   FAKE_CLOCK_NO_LANDLOCK  if set, landlock_create_ruleset through syscall() fails with ENOSYS,
//                      in the program and in its lookup processes, as on a kernel without Landlock
// The log is opened before main: the program may have given up the right to open files for
// writing by the time it sets the clock.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace {

int logFile = -1;
bool clockWasSet = false;

__attribute__((constructor)) void openLog() {
    if (const char* log = std::getenv("FAKE_CLOCK_LOG")) {
        logFile = ::open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    }
}

template <typename... Values>
void logLine(const char* format, Values... values) {
    char line[100];
    const int length = std::snprintf(line, sizeof line, format, values...);
    if (logFile >= 0 && length > 0) {
        [[maybe_unused]] auto ignored = ::write(logFile, line, static_cast<size_t>(length));
    }
}

}  // namespace

extern "C" int clock_settime(clockid_t clock, const struct timespec* time) {
    logLine("%d %lld %ld\n", static_cast<int>(clock), static_cast<long long>(time->tv_sec),
            static_cast<long>(time->tv_nsec));
    if (const char* path = std::getenv("FAKE_CLOCK_CREATE")) {
        const int created = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        logLine("create %d\n", created >= 0 ? 0 : errno);
        if (created >= 0) {
            ::close(created);
        }
    }
    if (std::getenv("FAKE_CLOCK_REFUSE") != nullptr) {
        errno = EPERM;
        return -1;
    }
    clockWasSet = true;
    return 0;
}

// Every system call the program makes through syscall() passes here, to the C library's own.
extern "C" long syscall(long number, ...) {
    va_list arguments;
    va_start(arguments, number);
    long a[6];
    for (long& argument : a) {
        argument = va_arg(arguments, long);  // as many as any call takes, as the C library reads
    }
    va_end(arguments);
    if (number == SYS_capset && clockWasSet &&
        std::getenv("FAKE_CLOCK_THEN_REFUSE_CAPSET") != nullptr) {
        errno = EPERM;
        return -1;
    }
    if (number == SYS_landlock_create_ruleset && std::getenv("FAKE_CLOCK_NO_LANDLOCK") != nullptr) {
        errno = ENOSYS;
        return -1;
    }
    static const auto next = reinterpret_cast<long (*)(long, ...)>(::dlsym(RTLD_NEXT, "syscall"));
    return next(number, a[0], a[1], a[2], a[3], a[4], a[5]);
}
