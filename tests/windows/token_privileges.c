// Prints the privileges in the token of the one running process with the image name given, one
// name a line, sorted by the caller. Exits 1 when there is no such process or more than one, or
// its token cannot be read.
#include <windows.h>
// After windows.h, which it needs.
#include <tlhelp32.h>

#include <stdio.h>
#include <stdlib.h>

static DWORD onlyProcessNamed(const wchar_t* image) {
    const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) {
        return 0;
    }
    DWORD found = 0;
    int matches = 0;
    PROCESSENTRY32W entry = {.dwSize = sizeof entry};
    for (BOOL more = Process32FirstW(snapshot, &entry); more;
         more = Process32NextW(snapshot, &entry)) {
        if (lstrcmpiW(entry.szExeFile, image) == 0) {
            found = entry.th32ProcessID;
            ++matches;
        }
    }
    CloseHandle(snapshot);
    if (matches != 1) {
        fwprintf(stderr, L"%d processes named %ls\n", matches, image);
        return 0;
    }
    return found;
}

int wmain(int argc, wchar_t** argv) {
    if (argc != 2) {
        fwprintf(stderr, L"usage: token_privileges IMAGE.exe\n");
        return 2;
    }
    const DWORD id = onlyProcessNamed(argv[1]);
    const HANDLE process = id != 0 ? OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, id) : NULL;
    HANDLE token = NULL;
    if (process == NULL || !OpenProcessToken(process, TOKEN_QUERY, &token)) {
        fwprintf(stderr, L"cannot open the token of %ls (%lu)\n", argv[1], GetLastError());
        return 1;
    }
    DWORD size = 0;
    GetTokenInformation(token, TokenPrivileges, NULL, 0, &size);
    TOKEN_PRIVILEGES* held = malloc(size);
    if (held == NULL || !GetTokenInformation(token, TokenPrivileges, held, size, &size)) {
        fwprintf(stderr, L"cannot read the token's privileges (%lu)\n", GetLastError());
        return 1;
    }
    for (DWORD i = 0; i < held->PrivilegeCount; ++i) {
        wchar_t name[128];
        DWORD length = sizeof name / sizeof name[0];
        if (!LookupPrivilegeNameW(NULL, &held->Privileges[i].Luid, name, &length)) {
            fwprintf(stderr, L"unnamed privilege (%lu)\n", GetLastError());
            return 1;
        }
        wprintf(L"%ls\n", name);
    }
    return 0;
}
