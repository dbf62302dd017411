// The built program under valgrind, on the success path and on failure paths: no memory error,
// no leak, and no descriptor that the program opened (its sockets above all) still open at exit,
// in the program and in each name lookup's process, which valgrind follows through the fork and
// which reports into the same log.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <sstream>

#include "outcomes.hpp"
#include "program_runner.hpp"
#include "program_under_test.hpp"
#include "sntp/packet.hpp"
#include "sntp/query.hpp"
#include "support/scripted_server.hpp"
#include "support/skip.hpp"

namespace clocksync {
namespace {

using testing::ScriptedServer;

const testing::Dialogue Linux{"\n"};
const std::string Success = Linux.success();
const std::string Failed = Linux.failure();
const std::string& Prompt = testing::PromptText;

constexpr std::uint32_t Served = TIME_1970 + 1765680905u;  // 2025-12-14 02:55:05 UTC
constexpr int ValgrindFoundErrors = 99;

enum class Server { Answering, Answering49Bytes, Absent };

struct MemoryCase {
    const char* name;
    Server server;
    bool fakeClock;  // false: the system's clock call, which refuses (no CAP_SYS_TIME)
    std::string expectedOutput;
    std::size_t processes;  // the program and one per name lookup
};

void PrintTo(const MemoryCase& c, std::ostream* out) {
    *out << c.name;
}

// Every "Open ..." entry of valgrind's descriptor report that the program did not inherit.
std::string descriptorsOpenedAndLeftOpen(const std::string& log) {
    std::istringstream lines(log);
    std::string line;
    std::string left;
    std::string pendingEntry;
    while (std::getline(lines, line)) {
        if (!pendingEntry.empty() && line.find("<inherited from parent>") == std::string::npos) {
            left += pendingEntry + "\n";
        }
        pendingEntry.clear();
        if (line.find("== Open ") != std::string::npos) {
            pendingEntry = line;
        }
    }
    return left;
}

// The error count of each process's summary, in the order they ended.
std::vector<std::string> errorSummaries(const std::string& log) {
    std::istringstream lines(log);
    std::vector<std::string> summaries;
    for (std::string line; std::getline(lines, line);) {
        if (const auto at = line.find("ERROR SUMMARY: "); at != std::string::npos) {
            summaries.push_back(line.substr(at + 15, line.find(' ', at + 15) - at - 15));
        }
    }
    return summaries;
}

class UnderValgrind : public ::testing::TestWithParam<MemoryCase> {
  protected:
    void SetUp() override {
        if (::access(VALGRIND, X_OK) != 0) {
            CANNOT_RUN_HERE("valgrind is not installed");
        }
        // Valgrind runs programs of this machine's processor only, not one under an emulator.
        ASSERT_TRUE(testing::programUnderTest().emulator.empty())
            << "valgrind cannot run a program built for another processor";
    }
};

TEST_P(UnderValgrind, ReportsNoErrorNoLeakAndNoOpenSocket) {
    const MemoryCase& c = GetParam();
    std::optional<ScriptedServer> server;
    if (c.server == Server::Answering) {
        server.emplace(testing::answerWith(testing::replyWithSeconds(Served)), Port);
    } else if (c.server == Server::Answering49Bytes) {
        auto reply = testing::replyWithSeconds(Served);
        reply.resize(49);
        server.emplace(testing::answerWith(reply), Port);
    }
    char logFile[] = "/tmp/clocksync-valgrind-XXXXXX";
    const int fd = ::mkstemp(logFile);
    ASSERT_GE(fd, 0);
    ::close(fd);
    std::vector<std::string> environment{"TZ=UTC0"};
    if (c.fakeClock) {
        environment.push_back("LD_PRELOAD=" + testing::fakeClockLibrary());
    }

    // No gdbserver: its pipes in /tmp, made as root, would outlive a program that becomes nobody.
    // The program gets none of the test's descriptors: valgrind from 3.23 on counts each one left
    // open at exit as an error it cannot suppress, though the program did not open it.
    testing::ProgramOptions options{
        {"--vgdb=no", "--track-fds=yes", "--leak-check=full",
         "--errors-for-leak-kinds=definite,indirect,possible",
         "--show-leak-kinds=definite,indirect,possible",
         "--error-exitcode=" + std::to_string(ValgrindFoundErrors),
         std::string("--suppressions=") + VALGRIND_SUPPRESSIONS,
         std::string("--log-file=") + logFile, testing::programUnderTest().path},
        environment,
        "\n"};
    options.standardStreamsOnly = true;
    const auto result = testing::runProgram(VALGRIND, options);
    std::ifstream in(logFile);
    std::stringstream log;
    log << in.rdbuf();
    ::unlink(logFile);

    EXPECT_EQ(result.output, c.expectedOutput + Prompt);
    EXPECT_EQ(result.exitStatus, 0) << log.str();
    EXPECT_EQ(errorSummaries(log.str()), std::vector<std::string>(c.processes, "0")) << log.str();
    EXPECT_NE(log.str().find("FILE DESCRIPTORS:"), std::string::npos) << log.str();
    EXPECT_EQ(descriptorsOpenedAndLeftOpen(log.str()), "") << log.str();
}

INSTANTIATE_TEST_SUITE_P(
    Paths, UnderValgrind,
    ::testing::Values(MemoryCase{"Success", Server::Answering, true,
                                 Success + "2025-12-14 2:55:5\n", 3},
                      MemoryCase{"ClockRefusedBySystem", Server::Answering, false, Failed, 2},
                      MemoryCase{"WrongLengthReply", Server::Answering49Bytes, true, Failed, 2},
                      MemoryCase{"NothingListening", Server::Absent, true, Failed, 2}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace clocksync
