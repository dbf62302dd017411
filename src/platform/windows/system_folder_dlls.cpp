// DLLs come from the system folder only. People run the program elevated from their Downloads
// folder, where a web page may have saved a DLL named like a system one; Windows' loader would
// look there first for every DLL that is not a "known DLL". So before anything in the process can
// load a DLL (a TLS callback runs before the C runtime's start-up and every static initialiser),
// the search is narrowed to the system folder. Then the stack protector's guard is drawn
// (stack_guard.hpp), before any guarded frame of the program is open.
#include <windows.h>

#include "stack_guard.hpp"
#include "system_function.hpp"

namespace {

using SetDefaultDllDirectoriesFunction = BOOL(WINAPI*)(DWORD);

using clocksync::platform::systemFunction;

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
    const auto setDefaultDllDirectories = systemFunction<SetDefaultDllDirectoriesFunction>(
        L"kernel32.dll", "SetDefaultDllDirectories");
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

// A guard changed under an open guarded frame would fail that frame's check: this callback, the
// first of the program's code to run, is not guarded itself, and what it calls has returned before
// the guard changes. RtlGenRandom, which advapi32 forwards to cryptbase.dll, is looked up only once
// the search is narrowed (on Windows 7 without KB2533623, cryptbase.dll was loaded above by its
// full path).
[[gnu::no_stack_protector]] void NTAPI atProcessStart(PVOID, DWORD reason, PVOID) {
    if (reason == DLL_PROCESS_ATTACH) {
        loadFromTheSystemFolderOnly();
        __stack_chk_guard = clocksync::platform::drawStackGuard();
    }
}

// The loader calls the callbacks in .CRT$XL* in name order: B comes before the C runtime's own.
[[gnu::section(".CRT$XLB"), gnu::used]] const PIMAGE_TLS_CALLBACK runAtProcessStart =
    atProcessStart;

}  // namespace
