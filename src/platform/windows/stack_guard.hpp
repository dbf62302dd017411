#pragma once

#include <cstdint>

// The stack protector's guard and its failure handler are the program's own
// (stack_protector.cpp): GCC's libssp would draw the guard through the CryptoAPI, whose
// functions Windows 7 forwards from advapi32 to cryptsp.dll, a DLL the loader looks for beside the
// .exe before any of the program's code has run.
extern "C" std::uintptr_t __stack_chk_guard;

namespace clocksync::platform {

// A fresh guard value: RtlGenRandom where this system has it, mixed with what the process can
// read of its own clock, counters, ids and stack address, as the C runtime of Microsoft's
// compiler seeds its security cookie. Its lowest byte is zero, so that a string overrun cannot
// copy the guard past its end. RtlGenRandom is looked up at run time, since advapi32 forwards it
// to cryptbase.dll: call this only once DLLs come from the system folder alone.
std::uintptr_t drawStackGuard();

}  // namespace clocksync::platform
