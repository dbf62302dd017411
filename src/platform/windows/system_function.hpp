#pragma once

#include <windows.h>

namespace clocksync::platform {

// A function of a DLL already loaded, looked up at run time; null where this system lacks it.
// Functions newer than Windows 7 are reached this way: an import would stop the program from
// starting there.
template <typename Function>
Function systemFunction(const wchar_t* dll, const char* name) {
    const FARPROC found = ::GetProcAddress(::GetModuleHandleW(dll), name);
    return reinterpret_cast<Function>(reinterpret_cast<void (*)()>(found));  // the caller's type
}

}  // namespace clocksync::platform
