// DLLs come from the system folder only. People run the program elevated from their Downloads
// folder, where a web page may have saved a DLL named like a system one; Windows' loader would
// look there first for every DLL that is not a "known DLL". So before anything in the process can
// load a DLL (a TLS callback runs before the C runtime's start-up and every static initialiser),
// the search is narrowed to the system folder, and the stack protector's canary is drawn without
// the crypto provider (and the DLLs it pulls in) that its own set-up would load.
#include <windows.h>

#include "run_time_lookup.hpp"

extern "C" void* __stack_chk_guard;  // the stack protector's canary (libssp)

namespace {

using SetDefaultDllDirectoriesFunction = BOOL(WINAPI*)(DWORD);
using RtlGenRandomFunction = BOOLEAN(WINAPI*)(PVOID, ULONG);

using clocksync::platform::lookUp;

// Windows 7 has SetDefaultDllDirectories only with update KB2533623. Without it, SetDllDirectoryW
// takes the current folder out of the search but not the program's own; so the non-known DLLs
// that the program's calls load by name (the random source, Winsock and its name resolution) are
// loaded first by their full path, and later loads by name find them loaded. Their own imports
// are then looked for in the system folder too.
constexpr const wchar_t* DllsLoadedByName[] = {
    L"cryptbase.dll", L"cryptsp.dll", L"mswsock.dll",  L"dnsapi.dll",  L"iphlpapi.dll",
    L"winnsi.dll",    L"napinsp.dll", L"nlaapi.dll",   L"winrnr.dll",  L"rasadhlp.dll",
    L"fwpuclnt.dll",  L"wship6.dll",  L"wshtcpip.dll", L"version.dll", L"userenv.dll"};

void loadFromTheSystemFolderOnly() {
    const auto setDefaultDllDirectories =
        lookUp<SetDefaultDllDirectoriesFunction>(L"kernel32.dll", "SetDefaultDllDirectories");
    if (setDefaultDllDirectories != nullptr &&
        setDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32)) {
        return;
    }
    ::SetDllDirectoryW(L"");
    constexpr UINT RoomForName = 32;
    wchar_t path[MAX_PATH];
    const UINT folderLength = ::GetSystemDirectoryW(path, MAX_PATH - RoomForName);
    if (folderLength == 0 || folderLength >= MAX_PATH - RoomForName) {
        return;
    }
    path[folderLength] = L'\\';
    for (const wchar_t* name : DllsLoadedByName) {
        ::lstrcpynW(path + folderLength + 1, name, MAX_PATH - static_cast<int>(folderLength) - 1);
        // Kept loaded for the whole run; one that this system lacks is simply not needed.
        ::LoadLibraryExW(path, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    }
}

// RtlGenRandom, from a DLL the program imports (on Windows 7 it calls into cryptbase.dll, loaded
// above where the search could not be narrowed). libssp's set-up keeps a canary already drawn;
// should this fail, it draws one itself, now from the system folder only. Changing the canary is
// safe only where no guarded frame is open, so neither this function nor its caller is guarded.
[[gnu::no_stack_protector]] void drawStackCanary() {
    const auto genRandom = lookUp<RtlGenRandomFunction>(L"advapi32.dll", "SystemFunction036");
    void* canary = nullptr;
    if (genRandom != nullptr && genRandom(&canary, sizeof canary) && canary != nullptr) {
        __stack_chk_guard = canary;
    }
}

[[gnu::no_stack_protector]] void NTAPI atProcessStart(PVOID, DWORD reason, PVOID) {
    if (reason == DLL_PROCESS_ATTACH) {
        loadFromTheSystemFolderOnly();
        drawStackCanary();
    }
}

// The loader calls the callbacks in .CRT$XL* in name order: B comes before the C runtime's own.
[[gnu::section(".CRT$XLB"), gnu::used]] const PIMAGE_TLS_CALLBACK runAtProcessStart =
    atProcessStart;

}  // namespace
