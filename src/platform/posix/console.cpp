#include <unistd.h>
#include <cerrno>

#include "platform/console.hpp"

namespace clocksync::platform {

namespace {

// Output errors are not failures of the synchronisation; there is nowhere left to report them.
void writeAll(std::string_view text) {
    while (!text.empty()) {
        const ssize_t written = ::write(STDOUT_FILENO, text.data(), text.size());
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            return;
        }
        text.remove_prefix(static_cast<std::size_t>(written));
    }
}

// Unbuffered writes: every line is out when the call returns, and the prompt shows before the
// wait without a separate flush.
class PosixConsole final : public Console {
  public:
    void writeLine(std::string_view text) override {
        writeAll(text);
        writeAll("\n");
    }

    void writePrompt(std::string_view text) override { writeAll(text); }

    bool readLine() override {
        bool readAnything = false;
        for (;;) {
            char c;
            const ssize_t got = ::read(STDIN_FILENO, &c, 1);
            if (got < 0 && errno == EINTR) {
                continue;
            }
            if (got <= 0) {
                return readAnything;  // a last line without its line break still counts
            }
            if (c == '\n') {
                return true;
            }
            readAnything = true;
        }
    }
};

}  // namespace

Console& standardConsole() {
    static PosixConsole console;
    return console;
}

}  // namespace clocksync::platform
