#pragma once

#include <string>
#include <string_view>

#include "platform/console.hpp"

namespace clocksync::testing {

// Records the dialogue as one transcript: each line ends in "\n", and "<wait>" marks where the
// program waited for input, so a test sees the order of output and waiting at once.
class FakeConsole final : public platform::Console {
  public:
    explicit FakeConsole(bool inputAvailable = true) : inputAvailable_(inputAvailable) {}

    void writeLine(std::string_view text) override {
        transcript += text;
        transcript += '\n';
    }
    void writePrompt(std::string_view text) override { transcript += text; }
    bool readLine() override {
        transcript += "<wait>";
        return inputAvailable_;
    }

    std::string transcript;

  private:
    bool inputAvailable_;
};

}  // namespace clocksync::testing
