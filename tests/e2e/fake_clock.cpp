// Preloaded into the program under test in place of the C library's clock_settime, so the
// end-to-end tests see what it asks of the clock while the machine's clock stays untouched.
//   FAKE_CLOCK_LOG     file that gets one line "<seconds> <nanoseconds>" per call
//   FAKE_CLOCK_REFUSE  if set, every call fails with EPERM, as without the right to set the time
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>

extern "C" int clock_settime(clockid_t clock, const struct timespec* time) {
    if (const char* log = std::getenv("FAKE_CLOCK_LOG")) {
        if (FILE* file = std::fopen(log, "a")) {
            std::fprintf(file, "%d %lld %ld\n", static_cast<int>(clock),
                         static_cast<long long>(time->tv_sec), static_cast<long>(time->tv_nsec));
            std::fclose(file);
        }
    }
    if (std::getenv("FAKE_CLOCK_REFUSE") != nullptr) {
        errno = EPERM;
        return -1;
    }
    return 0;
}
