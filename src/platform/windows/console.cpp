#include <windows.h>

#include <string>

#include "platform/console.hpp"

namespace clocksync::platform {

namespace {

bool isConsole(HANDLE handle) {
    DWORD mode;
    return ::GetConsoleMode(handle, &mode) != 0;
}

std::wstring widen(std::string_view utf8) {
    if (utf8.empty()) {
        return {};
    }
    const int size = static_cast<int>(utf8.size());
    const int wideSize = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(wideSize), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, wide.data(), wideSize);
    return wide;
}

// Output errors are not failures of the synchronisation; there is nowhere left to report them.
// On a console the text goes as UTF-16, so it reads right whatever the console's code page;
// into a file or a pipe it goes as the UTF-8 bytes it is.
void writeOut(std::string_view utf8) {
    const HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
    if (out == nullptr || out == INVALID_HANDLE_VALUE) {
        return;
    }
    if (isConsole(out)) {
        const std::wstring wide = widen(utf8);
        for (std::size_t done = 0; done < wide.size();) {
            DWORD written = 0;
            if (!::WriteConsoleW(out, wide.data() + done, static_cast<DWORD>(wide.size() - done),
                                 &written, nullptr) ||
                written == 0) {
                return;
            }
            done += written;
        }
        return;
    }
    while (!utf8.empty()) {
        DWORD written = 0;
        if (!::WriteFile(out, utf8.data(), static_cast<DWORD>(utf8.size()), &written, nullptr) ||
            written == 0) {
            return;
        }
        utf8.remove_prefix(written);
    }
}

// A console gives its line once Enter is pressed; reading it as UTF-16 avoids the code-page
// conversion, which some consoles fail on. Any other input is read a byte at a time so that no
// more than the one line is taken.
bool readConsoleLine(HANDLE in) {
    bool readAnything = false;
    for (;;) {
        wchar_t chunk[64];
        DWORD got = 0;
        if (!::ReadConsoleW(in, chunk, static_cast<DWORD>(std::size(chunk)), &got, nullptr) ||
            got == 0) {
            return readAnything;
        }
        if (std::wstring_view(chunk, got).find(L'\n') != std::wstring_view::npos) {
            return true;
        }
        readAnything = true;
    }
}

bool readStreamLine(HANDLE in) {
    bool readAnything = false;
    for (;;) {
        char c;
        DWORD got = 0;
        if (!::ReadFile(in, &c, 1, &got, nullptr) || got == 0) {
            return readAnything;  // a last line without its line break still counts
        }
        if (c == '\n') {
            return true;
        }
        readAnything = true;
    }
}

// Unbuffered writes: every line is out when the call returns, and the prompt shows before the
// wait without a separate flush. The standard handles are looked up on every call, as the
// system may change them.
class WindowsConsole final : public Console {
  public:
    void writeLine(std::string_view text) override {
        std::string line(text);
        line += "\r\n";
        writeOut(line);
    }

    void writePrompt(std::string_view text) override { writeOut(text); }

    bool readLine() override {
        const HANDLE in = ::GetStdHandle(STD_INPUT_HANDLE);
        if (in == nullptr || in == INVALID_HANDLE_VALUE) {
            return false;
        }
        return isConsole(in) ? readConsoleLine(in) : readStreamLine(in);
    }
};

}  // namespace

Console& standardConsole() {
    static WindowsConsole console;
    return console;
}

}  // namespace clocksync::platform
