// Prints the Landlock version that a program gets from the kernel, or 0 when the kernel, or the
// emulator it runs under, offers none: whether the program under test can restrict itself.
#include <linux/landlock.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>

int main() {
    const long abi =
        ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
    std::printf("%ld\n", abi > 0 ? abi : 0L);
    return 0;
}
