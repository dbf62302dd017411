// The stack protector's guard and failure handler, in place of GCC's libssp (stack_guard.hpp).
// Code built with -fstack-protector-strong compares each guarded frame's copy of
// __stack_chk_guard on return and calls __stack_chk_fail when it differs.
#include <windows.h>

#include <cstdint>

#include "platform/windows/stack_guard.hpp"
#include "platform/windows/system_function.hpp"

// Until the first step of the process draws it (system_folder_dlls.cpp), and in programs that
// draw none: a fixed value with a zero lowest byte, never zero as a whole.
std::uintptr_t __stack_chk_guard = static_cast<std::uintptr_t>(0x7A3C5E91F2D4B600ULL);

// A guarded frame was overwritten: the stack can no longer be trusted, so nothing of it is used.
// No exception is raised (a handler found through the stack could be the attacker's) and no C
// runtime code runs; the process ends at once with the status Windows gives such a failure.
extern "C" [[noreturn, gnu::no_stack_protector]] void __stack_chk_fail() {
    static const char message[] = "*** stack smashing detected ***: terminated\n";
    DWORD written = 0;
    ::WriteFile(::GetStdHandle(STD_ERROR_HANDLE), message, sizeof message - 1, &written, nullptr);
    ::TerminateProcess(::GetCurrentProcess(), STATUS_STACK_BUFFER_OVERRUN);
    __builtin_trap();
}

namespace clocksync::platform {

namespace {

using RtlGenRandomFunction = BOOLEAN(WINAPI*)(PVOID, ULONG);

std::uint64_t fromRtlGenRandom() {
    std::uint64_t drawn = 0;
    const auto genRandom =
        systemFunction<RtlGenRandomFunction>(L"advapi32.dll", "SystemFunction036");
    if (genRandom == nullptr || !genRandom(&drawn, sizeof drawn)) {
        return 0;
    }
    return drawn;
}

// What Microsoft's C runtime mixes into its cookie when it has nothing better: the time, the
// process and thread ids, the performance counter, and (with ASLR) the stack's address.
std::uint64_t fromTheProcessItself() {
    FILETIME now{};
    ::GetSystemTimeAsFileTime(&now);
    LARGE_INTEGER counter{};
    ::QueryPerformanceCounter(&counter);
    std::uint64_t mixed = (std::uint64_t{now.dwHighDateTime} << 32) | now.dwLowDateTime;
    mixed ^= std::uint64_t{::GetCurrentProcessId()} << 32;
    mixed ^= ::GetCurrentThreadId();
    mixed ^= static_cast<std::uint64_t>(counter.QuadPart) << 16;
    mixed ^= ::GetTickCount64() << 40;
    mixed ^= reinterpret_cast<std::uintptr_t>(&counter);
    return mixed;
}

}  // namespace

std::uintptr_t drawStackGuard() {
    std::uint64_t drawn = fromRtlGenRandom() ^ fromTheProcessItself();
    if constexpr (sizeof(std::uintptr_t) < sizeof drawn) {
        drawn ^= drawn >> 32;
    }
    auto guard = static_cast<std::uintptr_t>(drawn) & ~std::uintptr_t{0xFF};
    return guard != 0 ? guard : __stack_chk_guard;
}

}  // namespace clocksync::platform
