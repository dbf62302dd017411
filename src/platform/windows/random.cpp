#include "platform/random.hpp"

#include <windows.h>

#include "common/failure.hpp"
#include "system_function.hpp"

namespace clocksync::platform {

namespace {

using RtlGenRandomFunction = BOOLEAN(WINAPI*)(PVOID, ULONG);

}  // namespace

// RtlGenRandom (advapi32's SystemFunction036), on every Windows from XP on. advapi32 forwards it
// to cryptbase.dll, which is not a known DLL: looked up at run time, long after the DLL search has
// been narrowed to the system folder (system_folder_dlls.cpp), never imported.
void fillWithRandomBytes(std::span<std::byte> bytes) {
    const auto genRandom =
        systemFunction<RtlGenRandomFunction>(L"advapi32.dll", "SystemFunction036");
    if (genRandom == nullptr || !genRandom(bytes.data(), static_cast<ULONG>(bytes.size()))) {
        throw Failure("the system's random source gave nothing");
    }
}

}  // namespace clocksync::platform
