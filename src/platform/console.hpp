#pragma once

#include <string_view>

namespace clocksync::platform {

// The console dialogue, in UTF-8 text.
class Console {
  public:
    virtual ~Console() = default;
    // Writes text and the platform's line ending.
    virtual void writeLine(std::string_view text) = 0;
    // Writes text with no line ending and makes sure it shows before anything waits for input.
    virtual void writePrompt(std::string_view text) = 0;
    // Waits for one line of input and discards it; false when input ended before any line.
    virtual bool readLine() = 0;
};

// Standard output and standard input of this process.
Console& standardConsole();

}  // namespace clocksync::platform
