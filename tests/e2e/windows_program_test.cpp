// The shipped clocksync.exe under Wine, against a scripted server at the built-in host name and
// port, inside a network and mount namespace of its own and without the right to set the clock.
// Wine's SetSystemTime changes no clock: it accepts a time within half a second of its own clock
// and refuses any other.
#include <poll.h>
#include <pty.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <sstream>
#include <thread>

#include "isolation.hpp"
#include "program_runner.hpp"
#include "sntp/packet.hpp"
#include "sntp/query.hpp"
#include "support/scripted_server.hpp"

namespace clocksync {
namespace {

using namespace std::chrono_literals;
using testing::ScriptedServer;

const std::string Success = "系统时间校准完成!\r\n";
const std::string Failed = "校准失败, 请自行解决\r\n";
const std::string Prompt = "按 Enter 关闭窗口";

// The machine's zone in these tests is Europe/Berlin; this second is the first of summer time.
constexpr std::uint32_t SummerTimeBegins = TIME_1970 + 1711846800u;  // 2024-03-31 01:00:00 UTC
const std::string SummerTimeBeginsLine = "2024-3-31 3:0:0\r\n";
// A time Wine refuses to set: far from its clock.
constexpr std::uint32_t LongAgo = TIME_1970 + 1711846799u;

std::vector<std::string> wineEnvironment() {
    std::vector<std::string> environment{"WINEPREFIX=" WINE_PREFIX, "WINEDEBUG=-all",
                                         "WINEDLLOVERRIDES=mscoree,mshtml=", "PATH=/usr/bin:/bin"};
    if (const char* home = std::getenv("HOME")) {
        environment.push_back(std::string("HOME=") + home);
    }
    return environment;
}

testing::ProgramRun runExe(std::string input = "\r\n") {
    return testing::runProgram(WINE_PROGRAM, {{CLOCKSYNC_WINDOWS_EXE}, wineEnvironment(), input});
}

// A reply made when the request arrives.
using Reply = std::function<std::vector<std::byte>()>;

Reply fixed(std::vector<std::byte> datagram) {
    return [datagram] { return datagram; };
}

Reply secondsAt(std::uint32_t ntpSeconds) {
    return fixed(testing::replyWithSeconds(ntpSeconds));
}

Reply ofSize(std::size_t size) {
    auto datagram = testing::replyWithSeconds(LongAgo);
    datagram.resize(size);
    return fixed(datagram);
}

// The current second, sent early in that second so that Wine accepts it, with a fraction just
// below one: only a program that drops the fraction asks for a time Wine takes.
Reply currentSecond() {
    return [] {
        using namespace std::chrono;
        auto now = system_clock::now();
        if (now - floor<seconds>(now) > 100ms) {
            std::this_thread::sleep_until(ceil<seconds>(now) + 10ms);
            now = system_clock::now();
        }
        const auto unixSeconds = floor<seconds>(now).time_since_epoch().count();
        return testing::replyWithSeconds(static_cast<std::uint32_t>(unixSeconds + TIME_1970),
                                         0xFFFFFFFF);
    };
}

// Answers the requests in turn with the replies given, then stays silent.
ScriptedServer::Handler servingInTurn(std::vector<Reply> replies) {
    auto next = std::make_shared<std::size_t>(0);
    return [replies, next](ScriptedServer& server, const ScriptedServer::Request& request) {
        if (*next < replies.size()) {
            server.reply(request, replies[(*next)++]());
        }
    };
}

TEST(WindowsProgram, SetsTheClockAndShowsTheSecondReplyInLocalTime) {
    ScriptedServer server(servingInTurn({currentSecond(), secondsAt(SummerTimeBegins)}), Port);
    const auto result = runExe();
    EXPECT_EQ(result.output, Success + SummerTimeBeginsLine + Prompt);
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(server.requests().size(), 2u);
}

// What a terminal shows of the program when Wine gives it a console there: Wine's conhost
// draws the console on the terminal in UTF-8, with escape sequences for the cursor. Enter is
// pressed once the prompt shows, as a user would.
testing::ProgramRun runExeOnTerminal() {
    std::vector<std::string> arguments{WINE_PROGRAM, CLOCKSYNC_WINDOWS_EXE};
    std::vector<std::string> environment = wineEnvironment();
    environment.insert(environment.end(), {"LANG=C.UTF-8", "TERM=xterm"});  // a UTF-8 terminal
    std::vector<char*> argv;
    std::vector<char*> envp;
    for (std::string& a : arguments) {
        argv.push_back(a.data());
    }
    for (std::string& e : environment) {
        envp.push_back(e.data());
    }
    argv.push_back(nullptr);
    envp.push_back(nullptr);

    const auto start = std::chrono::steady_clock::now();
    int terminal = -1;
    const pid_t pid = ::forkpty(&terminal, nullptr, nullptr, nullptr);
    if (pid == 0) {
        ::execve(WINE_PROGRAM, argv.data(), envp.data());
        ::_exit(127);
    }
    testing::ProgramRun run{};
    if (pid < 0) {
        run.exitStatus = -1;
        return run;
    }
    // Raw, like a terminal emulator's keyboard: the Enter key arrives as the key itself.
    termios mode{};
    ::tcgetattr(terminal, &mode);
    ::cfmakeraw(&mode);
    ::tcsetattr(terminal, TCSANOW, &mode);

    std::string shown;
    bool answered = false;
    for (;;) {
        pollfd waiting{terminal, POLLIN, 0};
        if (::poll(&waiting, 1, 15000) <= 0) {
            break;  // hung: the assertions below report it
        }
        char chunk[4096];
        const ssize_t got = ::read(terminal, chunk, sizeof chunk);
        if (got <= 0) {
            break;  // the program and its console are gone
        }
        shown.append(chunk, static_cast<std::size_t>(got));
        if (!answered && shown.find(Prompt) != std::string::npos) {
            answered = ::write(terminal, "\r", 1) == 1;
        }
    }
    ::close(terminal);
    int status = 0;
    ::waitpid(pid, &status, 0);
    run.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    run.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    // The text alone: no escape sequences (ESC [ ... final byte), no carriage returns.
    for (std::size_t i = 0; i < shown.size(); ++i) {
        if (shown[i] == '\x1b' && i + 1 < shown.size() && shown[i + 1] == '[') {
            i += 2;
            while (i < shown.size() && !(shown[i] >= 0x40 && shown[i] <= 0x7E)) {
                ++i;
            }
        } else if (shown[i] != '\r') {
            run.output += shown[i];
        }
    }
    return run;
}

TEST(WindowsProgram, OnAConsoleShowsTheChineseTextWhateverTheCodePage) {
    // The console's code page is 437 (see main): UTF-8 bytes written as they are would show as
    // other characters. The program writes UTF-16 to a console.
    ScriptedServer server(servingInTurn({currentSecond(), secondsAt(SummerTimeBegins)}), Port);
    const auto result = runExeOnTerminal();
    EXPECT_TRUE(result.output.starts_with("系统时间校准完成!\n2024-3-31 3:0:0\n" + Prompt))
        << result.output;
    EXPECT_EQ(result.exitStatus, 0) << "Enter on the console ends the program";
    EXPECT_EQ(server.requests().size(), 2u);
}

struct FailureCase {
    const char* name;
    std::vector<Reply> replies;
    std::string expectedOutput;
    std::size_t expectedRequests;
};

void PrintTo(const FailureCase& c, std::ostream* out) {
    *out << c.name;
}

class WindowsProgramFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(WindowsProgramFailure, ShowsTheFailureLineAndWaitsForEnter) {
    const FailureCase& c = GetParam();
    ScriptedServer server(servingInTurn(c.replies), Port);
    const auto result = runExe();
    EXPECT_EQ(result.output, c.expectedOutput + Prompt);
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(server.requests().size(), c.expectedRequests);
    EXPECT_LT(result.elapsed, ReplyTimeout) << "every reply ends its exchange at once";
}

INSTANTIATE_TEST_SUITE_P(
    Outcomes, WindowsProgramFailure,
    ::testing::Values(
        FailureCase{"ClockRefused", {secondsAt(LongAgo)}, Failed, 1},
        FailureCase{"EmptyReply", {ofSize(0)}, Failed, 1},
        FailureCase{"ShortReply", {ofSize(47)}, Failed, 1},
        FailureCase{"LongReply", {ofSize(49)}, Failed, 1},
        FailureCase{"ReplyFillingTheBuffer", {ofSize(1024)}, Failed, 1},
        FailureCase{"ReplyOverflowingTheBuffer", {ofSize(1500)}, Failed, 1},
        FailureCase{"TimeBefore1970", {secondsAt(TIME_1970 - 1)}, Failed, 1},
        FailureCase{"SecondExchangeFails", {currentSecond(), ofSize(49)}, Success + Failed, 2}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(WindowsProgram, TakesOnlyTheServersReplyNotADecoyFromAnotherPort) {
    // The decoy names a second Wine would accept; the server's own reply one it refuses. Taking
    // the decoy would show the success line.
    ScriptedServer server(
        [](ScriptedServer& self, const ScriptedServer::Request& request) {
            self.replyFromOtherPort(request, currentSecond()());
            self.reply(request, testing::replyWithSeconds(LongAgo));
        },
        Port);
    const auto result = runExe();
    EXPECT_EQ(result.output, Failed + Prompt);
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(server.requests().size(), 1u);
    EXPECT_LT(result.elapsed, ReplyTimeout) << "the server's reply ends the wait";
}

TEST(WindowsProgram, SilentServerFailsAtTheDeadline) {
    ScriptedServer server(testing::stayingSilent(), Port);
    const auto result = runExe();
    EXPECT_EQ(result.output, Failed + Prompt);
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_GE(result.elapsed, ReplyTimeout);
    EXPECT_LT(result.elapsed, ReplyTimeout + 2s) << "Wine itself starts in well under a second";
    EXPECT_EQ(server.requests().size(), 1u);
}

TEST(WindowsProgram, EndOfInputAtThePromptGivesNonZeroStatus) {
    ScriptedServer server(servingInTurn({secondsAt(LongAgo)}), Port);
    const auto result = runExe("");
    EXPECT_EQ(result.output, Failed + Prompt);
    EXPECT_NE(result.exitStatus, 0);
    EXPECT_EQ(server.requests().size(), 1u);
}

std::string outputOf(const std::string& command) {
    std::string output;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char chunk[4096];
        for (std::size_t got; (got = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;) {
            output.append(chunk, got);
        }
        ::pclose(pipe);
    }
    return output;
}

TEST(ShippedExe, IsAStrippedConsoleProgramImportingOnlySystemDlls) {
    const std::string headers = outputOf(OBJDUMP_PROGRAM " -p " CLOCKSYNC_WINDOWS_EXE);
    ASSERT_NE(headers.find("file format pei-x86-64"), std::string::npos) << headers;
    EXPECT_NE(headers.find("(Windows CUI)"), std::string::npos);
    EXPECT_NE(headers.find("symbols stripped"), std::string::npos);

    std::set<std::string> imported;
    std::istringstream lines(headers);
    for (std::string line; std::getline(lines, line);) {
        const auto at = line.find("DLL Name: ");
        if (at != std::string::npos) {
            std::string dll = line.substr(at + 10);
            for (char& c : dll) {
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            }
            imported.insert(dll);
        }
    }
    EXPECT_TRUE(imported.contains("kernel32.dll"));
    EXPECT_TRUE(imported.contains("ws2_32.dll"));
    const std::set<std::string> system{"kernel32.dll", "ws2_32.dll", "msvcrt.dll", "advapi32.dll",
                                       "ucrtbase.dll"};
    for (const std::string& dll : imported) {
        EXPECT_TRUE(system.contains(dll) || dll.starts_with("api-ms-win-crt-"))
            << dll << " does not come with Windows";
    }
}

TEST(ShippedExe, KeepsAslrAndDepAndCarriesAStackProtector) {
    const std::string headers = outputOf(OBJDUMP_PROGRAM " -p " CLOCKSYNC_WINDOWS_EXE);
    for (const char* flag : {"HIGH_ENTROPY_VA", "DYNAMIC_BASE", "NX_COMPAT"}) {
        EXPECT_NE(headers.find(flag), std::string::npos) << flag << " is off";
    }
    // Stripped, the protector shows by its failure handler, which only guarded code pulls in.
    std::ifstream exe(CLOCKSYNC_WINDOWS_EXE, std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(exe), {}};
    EXPECT_NE(bytes.find("stack smashing detected"), std::string::npos)
        << "no stack protector linked in";
}

// The manifest resource (type 24, id 1) as text, from the resource script windres makes of the
// .exe, where it stands as quoted lines with doubled quotes.
std::string embeddedManifest() {
    const std::string script = outputOf(WINDRES_PROGRAM " -i " CLOCKSYNC_WINDOWS_EXE " -O rc");
    const auto start = script.find("\n1 24 ");
    if (start == std::string::npos) {
        return {};
    }
    const auto end = script.find("\nEND", start);
    std::string manifest;
    std::istringstream lines(script.substr(start, end - start));
    for (std::string line; std::getline(lines, line);) {
        const auto open = line.find('"');
        const auto close = line.rfind('"');
        if (open == std::string::npos || close == open) {
            continue;
        }
        const std::string quoted = line.substr(open + 1, close - open - 1);
        for (std::size_t i = 0; i < quoted.size(); ++i) {
            if (quoted.compare(i, 2, "\"\"") == 0) {
                manifest += '"';
                ++i;
            } else if (quoted.compare(i, 2, "\\n") == 0) {
                manifest += '\n';
                ++i;
            } else {
                manifest += quoted[i];
            }
        }
    }
    return manifest;
}

TEST(ShippedExe, CarriesItsIconInEverySize) {
    // windres writes the resources back as a script: the icon group Explorer shows, and one
    // image (type 3) for each of the eight sizes drawn, 16 to 256 pixels.
    const std::string script = outputOf(WINDRES_PROGRAM " -i " CLOCKSYNC_WINDOWS_EXE " -O rc");
    EXPECT_NE(script.find("\n1 14 /* RT_GROUP_ICON */"), std::string::npos) << "no icon group";
    std::size_t images = 0;
    for (auto at = script.find(" 3 /* RT_ICON */"); at != std::string::npos;
         at = script.find(" 3 /* RT_ICON */", at + 1)) {
        ++images;
    }
    EXPECT_EQ(images, 8u);
}

TEST(ShippedExe, ManifestAsksForAdministratorRightsAndNamesWindows7To11) {
    const std::string manifest = embeddedManifest();
    ASSERT_FALSE(manifest.empty()) << "no manifest resource";
    EXPECT_NE(manifest.find(R"(<requestedExecutionLevel level="requireAdministrator")"),
              std::string::npos)
        << manifest;
    for (const char* system : {"{35138b9a-5d96-4fbd-8e2d-a2440225f93a}",     // Windows 7
                               "{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}",     // Windows 8
                               "{1f676c76-80e1-4239-95bb-83d0f6d0da78}",     // Windows 8.1
                               "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"}) {  // Windows 10, 11
        EXPECT_NE(manifest.find(std::string(R"(<supportedOS Id=")") + system + '"'),
                  std::string::npos)
            << system;
    }
}

}  // namespace

// Wine's clients find the wineserver of a prefix through a folder in /tmp: /tmp/.wine-<uid>, or
// on Debian the one named in the prefix's file "wineserver". Empty folders of this namespace's own
// there mean that no wineserver from outside can be reached: the one that creates the program's
// sockets starts here and sees only this namespace's network.
bool privateWineServerFolders() {
    std::vector<std::string> folders{"/tmp/.wine-" + std::to_string(::getuid())};
    std::ifstream named(WINE_PREFIX "/wineserver");
    if (std::string name; named >> name && name.find('/') == std::string::npos) {
        folders.push_back("/tmp/" + name);
    }
    for (const std::string& folder : folders) {
        ::mkdir(folder.c_str(), 0700);
        if (::mount("tmpfs", folder.c_str(), "tmpfs", 0, "mode=0700") != 0) {
            return false;
        }
    }
    return true;
}

}  // namespace clocksync

int main(int argc, char** argv) {
    // Before any thread starts: namespaces and capabilities are per process and per thread.
    if (!clocksync::testing::isolateThisProcess("127.0.0.1 " CLOCKSYNC_TIME_SERVER)) {
        std::fprintf(stderr, "end-to-end tests need root to make a private network namespace\n");
        return std::getenv("CI") != nullptr ? 1 : 77;
    }
    // The machine's zone is Europe/Berlin, for Wine as for the C library.
    if (!clocksync::privateWineServerFolders() ||
        ::mount(ZONE_FILE, "/etc/localtime", nullptr, MS_BIND, nullptr) != 0) {
        std::perror("private wineserver folders and time zone");
        return 1;
    }
    // A copy of the .exe (a signed one) may stand in for the configured one, in this namespace.
    if (const char* other = std::getenv("CLOCKSYNC_WINDOWS_EXE_UNDER_TEST");
        other != nullptr && ::mount(other, CLOCKSYNC_WINDOWS_EXE, nullptr, MS_BIND, nullptr) != 0) {
        std::perror(other);
        return 1;
    }
    // The prefix takes its code pages from the locale when made: C.UTF-8 gives the console 437.
    ::setenv("LANG", "C.UTF-8", 1);
    ::setenv("WINEPREFIX", WINE_PREFIX, 1);
    ::setenv("WINEDEBUG", "-all", 1);
    ::setenv("WINEDLLOVERRIDES", "mscoree,mshtml=", 1);
    if (std::system(WINE_SESSION " start") != 0) {
        std::fprintf(stderr, "cannot start Wine in " WINE_PREFIX "\n");
        return 1;
    }
    ::testing::InitGoogleTest(&argc, argv);
    const int status = RUN_ALL_TESTS();
    if (std::system(WINE_SESSION " stop") != 0) {
        std::fprintf(stderr, "cannot stop the wineserver of " WINE_PREFIX "\n");
    }
    return status;
}
