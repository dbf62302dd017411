// The shipped clocksync.exe under Wine, against a scripted server at the built-in host name and
// port, inside a network and mount namespace of its own and without the right to set the clock.
// Wine's SetSystemTime changes no clock: it accepts a time within half a second of its own clock
// and refuses any other.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <regex>
#include <set>
#include <sstream>
#include <string_view>
#include <thread>

#include "isolation.hpp"
#include "outcomes.hpp"
#include "planted_dlls.hpp"
#include "program_runner.hpp"
#include "sntp/packet.hpp"
#include "sntp/query.hpp"
#include "support/scripted_resolver.hpp"
#include "support/scripted_server.hpp"

namespace clocksync {
namespace {

using namespace std::chrono_literals;
using testing::OutcomeCase;
using testing::ScriptedServer;

const testing::Dialogue Windows{"\r\n"};

// The program under test is the 64-bit one, run in a 64-bit Wine prefix, or the 32-bit one, run in
// a 32-bit prefix, as on a 32-bit Windows.
constexpr bool SixtyFourBit = std::string_view(WINE_ARCH) == "win64";

// A time Wine refuses to set: far from its clock.
constexpr std::uint32_t LongAgo = testing::SummerTimeBegins - 1;

std::vector<std::string> wineEnvironment() {
    std::vector<std::string> environment{"WINEPREFIX=" WINE_PREFIX,          "WINEARCH=" WINE_ARCH,
                                         "WINELOADER=" WINE_PROGRAM,         "WINEDEBUG=-all",
                                         "WINEDLLOVERRIDES=mscoree,mshtml=", "PATH=/usr/bin:/bin"};
    if (const char* home = std::getenv("HOME")) {
        environment.push_back(std::string("HOME=") + home);
    }
    return environment;
}

testing::ProgramRun runExe(testing::ProgramOptions options = {.input = "\r\n"}) {
    options.arguments.insert(options.arguments.begin(), CLOCKSYNC_WINDOWS_EXE);
    options.environment = wineEnvironment();
    return testing::runProgram(WINE_PROGRAM, options);
}

// The current second, sent early in that second so that Wine accepts it, with a fraction just
// below one: only a program that drops the fraction asks for a time Wine takes.
std::vector<std::byte> currentSecond() {
    using namespace std::chrono;
    auto now = system_clock::now();
    if (now - floor<seconds>(now) > 100ms) {
        std::this_thread::sleep_until(ceil<seconds>(now) + 10ms);
        now = system_clock::now();
    }
    const auto unixSeconds = floor<seconds>(now).time_since_epoch().count();
    return testing::replyWithSeconds(static_cast<std::uint32_t>(unixSeconds + TIME_1970),
                                     0xFFFFFFFF);
}

// Wine's clock takes the current second and refuses a time long ago, which stands for a refusal.
testing::Reply replyFor(const OutcomeCase::Answer& answer, bool clockRefuses) {
    using Served = OutcomeCase::Served;
    testing::Reply reply =
        answer.served == Served::TimeToSet
            ? (clockRefuses ? testing::secondsAt(LongAgo) : testing::Reply(currentSecond))
        : answer.served == Served::TimeToShow ? testing::secondsAt(testing::SummerTimeBegins)
        : answer.served == Served::Before1970 ? testing::secondsAt(TIME_1970 - 1)
                                              : testing::ofSize(answer.size);
    return answer.nonsenseHeader ? testing::withNonsenseHeader(reply) : reply;
}

class WindowsProgram : public ::testing::Test {
  protected:
    void SetUp() override { resolver().takeLookups(); }
    void TearDown() override { resolver().behave(testing::ScriptedResolver::Behaviour::Answers); }
    static testing::ScriptedResolver& resolver() { return testing::builtInNameResolver(); }
};

class WindowsProgramOutcome : public WindowsProgram,
                              public ::testing::WithParamInterface<OutcomeCase> {};

TEST_P(WindowsProgramOutcome, ShowsTheOutcomeAndWaitsForEnter) {
    // Wine itself starts in well under a second.
    testing::runAndCheckOutcome(GetParam(),
                                {.dialogue = Windows,
                                 .replyFor =
                                     [](const OutcomeCase& c, const OutcomeCase::Answer& answer) {
                                         return replyFor(answer, c.clockRefuses);
                                     },
                                 .run = [](const OutcomeCase&) { return runExe(); },
                                 .startUp = 2s});
}

INSTANTIATE_TEST_SUITE_P(Outcomes, WindowsProgramOutcome,
                         ::testing::ValuesIn(testing::sharedOutcomes()),
                         [](const auto& info) { return std::string(info.param.name); });

class WindowsProgramInput : public WindowsProgram,
                            public ::testing::WithParamInterface<testing::InputCase> {};

TEST_P(WindowsProgramInput, EndsOnceALineIsReadOrWithNonZeroStatusAtEndOfInput) {
    const testing::InputCase& c = GetParam();
    ScriptedServer server(testing::servingInTurn({testing::secondsAt(TIME_1970 - 1)}), Port);
    const auto result =
        runExe({.input = c.typed("\r\n"), .inputWaitingFromTheStart = c.waitingFromTheStart});
    EXPECT_EQ(result.output, Windows.failure() + testing::PromptText);
    EXPECT_EQ(result.promptShown, !c.waitingFromTheStart);
    if (c.exitsZero) {
        EXPECT_EQ(result.exitStatus, 0);
    } else {
        EXPECT_NE(result.exitStatus, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Inputs, WindowsProgramInput, ::testing::ValuesIn(testing::inputCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// What a terminal shows of a Windows program when Wine gives it a console there: Wine's conhost
// draws the console on the terminal in UTF-8, with escape sequences for the cursor. Enter is
// pressed once the prompt shows, as a user would.
testing::ProgramRun runOnTerminal(std::vector<std::string> windowsCommand) {
    std::vector<std::string> arguments{WINE_PROGRAM};
    arguments.insert(arguments.end(), windowsCommand.begin(), windowsCommand.end());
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
        if (!run.promptShown && shown.find(testing::PromptText) != std::string::npos) {
            run.promptShown = ::write(terminal, "\r", 1) == 1;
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

TEST_F(WindowsProgram, OnAConsoleShowsTheChineseTextWhateverTheCodePage) {
    // UTF-8 bytes written as they are would show as other characters in code page 437, so this
    // shows that the program writes to a console in UTF-16, provided the console is in 437.
    const auto codePage = runOnTerminal({"cmd.exe", "/c", "chcp"});
    ASSERT_NE(codePage.output.find(": 437"), std::string::npos)
        << "the console must use code page 437 for this test to mean anything: " << codePage.output;

    ScriptedServer server(
        testing::servingInTurn({currentSecond, testing::secondsAt(testing::SummerTimeBegins)}),
        Port);
    const auto result = runOnTerminal({CLOCKSYNC_WINDOWS_EXE});
    EXPECT_TRUE(result.output.starts_with("系统时间校准完成!\n" + testing::SummerTimeBeginsLine +
                                          "\n" + testing::PromptText))
        << result.output;
    EXPECT_EQ(result.exitStatus, 0) << "Enter on the console ends the program";
    EXPECT_EQ(server.requests().size(), 2u);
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
    ASSERT_NE(headers.find(SixtyFourBit ? "file format pei-x86-64" : "file format pei-i386"),
              std::string::npos)
        << headers;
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
    for (const char* flag : {"DYNAMIC_BASE", "NX_COMPAT"}) {
        EXPECT_NE(headers.find(flag), std::string::npos) << flag << " is off";
    }
    if (SixtyFourBit) {
        EXPECT_NE(headers.find("HIGH_ENTROPY_VA"), std::string::npos) << "HIGH_ENTROPY_VA is off";
    } else {
        // No SafeSEH table: marked as having no exception handlers, so Windows calls none in it.
        // That holds only while no code in it links an SEH record into the chain at fs:0.
        EXPECT_NE(headers.find("NO_SEH"), std::string::npos) << "NO_SEH is off";
        const std::string code = outputOf(OBJDUMP_PROGRAM " -d " CLOCKSYNC_WINDOWS_EXE);
        EXPECT_EQ(code.find("%fs:0x0,"), std::string::npos) << "code reads the SEH chain";
        EXPECT_EQ(code.find(",%fs:0x0"), std::string::npos) << "code registers an SEH record";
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

// Windows refuses to start a program whose manifest names another processor than its own: x86
// for a 32-bit program (on 32-bit Windows and under WOW64 alike), amd64 for a 64-bit one.
TEST(ShippedExe, ManifestNamesTheProcessorOfItsCode) {
    const std::string headers = outputOf(OBJDUMP_PROGRAM " -f " CLOCKSYNC_WINDOWS_EXE);
    const bool amd64 = headers.find("file format pei-x86-64") != std::string::npos;
    ASSERT_TRUE(amd64 || headers.find("file format pei-i386") != std::string::npos) << headers;
    const std::string manifest = embeddedManifest();
    const std::regex architecture{R"re(processorArchitecture="([^"]*)")re"};
    std::vector<std::string> named;
    for (auto it = std::sregex_iterator(manifest.begin(), manifest.end(), architecture);
         it != std::sregex_iterator(); ++it) {
        named.push_back((*it)[1]);
    }
    EXPECT_EQ(named, std::vector<std::string>{amd64 ? "amd64" : "x86"}) << manifest;
}

// Least privilege: no DLL from the program's folder, and a token that holds
// only the privilege to set the time, only until it is used.

// What the program pulled in under Wine before it narrowed the DLL search (its crypto provider's
// DLLs), and the usual DLLs that Windows searches for by name because they are not "known DLLs".
const std::vector<std::string> PlantedNames{
    "bcrypt",   "bcryptprimitives", "crypt32",  "cryptbase", "cryptsp", "rsaenh",   "zlib1",
    "version",  "dnsapi",           "iphlpapi", "mswsock",   "winnsi",  "nlaapi",   "napinsp",
    "wshtcpip", "userenv",          "profapi",  "sspicli",   "secur32", "netapi32", "wintrust",
    "cryptnet", "ntmarta",          "winmm",    "dwmapi",    "propsys", "wldp"};

// Run from its folder, as a double-click in Explorer starts it.
TEST_F(WindowsProgram, LoadsNoDllPlantedBesideIt) {
    testing::PlantedDlls planted(CLOCKSYNC_WINDOWS_EXE, PLANTED_DLL, PlantedNames);
    std::vector<std::string> environment = wineEnvironment();
    std::erase_if(environment, [](const std::string& variable) {
        return variable.starts_with("WINEDLLOVERRIDES=");
    });
    environment.push_back("WINEDLLOVERRIDES=mscoree,mshtml=;" + planted.nativeFirst());
    ScriptedServer server(
        testing::servingInTurn({currentSecond, testing::secondsAt(testing::SummerTimeBegins)}),
        Port);
    const auto result = testing::runProgram(
        "/usr/bin/env",
        {{"-C", planted.folder(), WINE_PROGRAM, planted.program()}, environment, "\r\n"});
    EXPECT_EQ(planted.loaded(), std::vector<std::string>{}) << "planted DLLs ran in the program";
    EXPECT_EQ(result.output, Windows.success() + Windows.line(testing::SummerTimeBeginsLine) +
                                 testing::PromptText);
    EXPECT_EQ(result.exitStatus, 0);
}

// Another zone as the machine's, for the life of the object: Wine reads it as each program starts.
class MachineZone {
  public:
    explicit MachineZone(const std::string& zone)
        : mounted_(::mount(("/usr/share/zoneinfo/" + zone).c_str(), "/etc/localtime", nullptr,
                           MS_BIND, nullptr) == 0) {}
    ~MachineZone() {
        if (mounted_) {
            ::umount2("/etc/localtime", 0);
        }
    }
    MachineZone(const MachineZone&) = delete;
    MachineZone& operator=(const MachineZone&) = delete;
    bool mounted() const { return mounted_; }

  private:
    bool mounted_;
};

struct ZoneCase {
    const char* name;
    const char* zone;
    UnixSeconds shown;
    const char* line;
};

void PrintTo(const ZoneCase& c, std::ostream* out) {
    *out << c.name;
}

class WindowsProgramZone : public WindowsProgram, public ::testing::WithParamInterface<ZoneCase> {};

TEST_P(WindowsProgramZone, ShowsTheTimeByTheRulesOfTheYearItFallsInLocally) {
    const ZoneCase& c = GetParam();
    const MachineZone zone(c.zone);
    ASSERT_TRUE(zone.mounted()) << c.zone;
    ScriptedServer server(
        testing::servingInTurn(
            {currentSecond, testing::secondsAt(static_cast<std::uint32_t>(c.shown + TIME_1970))}),
        Port);
    const auto result = runExe();
    EXPECT_EQ(result.output, Windows.success() + Windows.line(c.line) + testing::PromptText);
}

// Zones whose offset changed at New Year, as Windows keeps their rules of each year (Wine takes
// the Windows zone whose offsets match this year's). Samoa went from UTC-10 to UTC+14 at 10:00 UTC
// on 30 December 2011; Windows' rules of 2011 hold to that year's end locally, those of 2012 from
// their own New Year, at 10:00 UTC on 31 December. Argentina's summer time (UTC-2) ended in 2009;
// North Korea's rules of 2015 begin it half an hour late, so it begins by those of 2014.
INSTANTIATE_TEST_SUITE_P(
    NewYear, WindowsProgramZone,
    ::testing::Values(
        ZoneCase{"SamoaBeforeTheRulesOf2012", "Pacific/Apia", 1325323800, "2011-12-30 23:30:0"},
        ZoneCase{"SamoaByTheRulesOf2012", "Pacific/Apia", 1325327400, "2012-1-1 0:30:0"},
        ZoneCase{"SamoaToday", "Pacific/Apia", 1798761600, "2027-1-1 13:0:0"},
        ZoneCase{"ArgentinaStill2008", "America/Argentina/Buenos_Aires", 1230769800,
                 "2008-12-31 22:30:0"},
        ZoneCase{"ArgentinaToday", "America/Argentina/Buenos_Aires", 1798761600,
                 "2026-12-31 21:0:0"},
        ZoneCase{"NorthKoreaNewYearByTheRulesOf2014", "Asia/Pyongyang", 1420038900,
                 "2015-1-1 0:15:0"}),
    [](const auto& info) { return std::string(info.param.name); });

using Privileges = std::set<std::string>;

// The privileges in the running clocksync.exe's token, as another Windows program reads them.
Privileges privilegesOfTheRunningExe() {
    const auto read = testing::runProgram(
        WINE_PROGRAM, {{TOKEN_PRIVILEGES_PROGRAM, "clocksync.exe"}, wineEnvironment(), ""});
    EXPECT_EQ(read.exitStatus, 0) << "the token could not be read";
    Privileges names;
    std::istringstream lines(read.output);
    for (std::string line; std::getline(lines, line);) {
        if (line.ends_with('\r')) {
            line.pop_back();
        }
        names.insert(line);
    }
    return names;
}

const Privileges TimeAndChangeNotify{"SeChangeNotifyPrivilege", "SeSystemtimePrivilege"};
const Privileges ChangeNotifyOnly{"SeChangeNotifyPrivilege"};

struct TokenCase {
    const char* name;
    std::vector<testing::Reply> replies;
    std::string expectedOutput;
    std::vector<Privileges> expectedAtEachReply;  // read while the program waits for it
};

void PrintTo(const TokenCase& c, std::ostream* out) {
    *out << c.name;
}

class WindowsProgramToken : public ::testing::TestWithParam<TokenCase> {};

TEST_P(WindowsProgramToken, HoldsOnlyTheTimePrivilegeAndOnlyUntilTheClockCall) {
    const TokenCase& c = GetParam();
    // Each reply comes late: once the token was read.
    std::vector<Privileges> seen;
    Privileges atThePrompt;
    testing::ProgramRun result;
    {
        ScriptedServer server(
            [&c, &seen](ScriptedServer& self, const ScriptedServer::Request& request) {
                if (seen.size() < c.replies.size()) {
                    seen.push_back(privilegesOfTheRunningExe());
                    self.reply(request, c.replies[seen.size() - 1]());
                }
            },
            Port);
        result = testing::runProgram(WINE_PROGRAM, {.arguments = {CLOCKSYNC_WINDOWS_EXE},
                                                    .environment = wineEnvironment(),
                                                    .input = "\r\n",
                                                    .atThePrompt = [&atThePrompt](pid_t) {
                                                        atThePrompt = privilegesOfTheRunningExe();
                                                    }});
    }  // the server's thread has ended: what it saw can be read
    EXPECT_EQ(result.output, c.expectedOutput + testing::PromptText);
    EXPECT_EQ(seen, c.expectedAtEachReply);
    EXPECT_EQ(atThePrompt, ChangeNotifyOnly);
}

INSTANTIATE_TEST_SUITE_P(
    Outcomes, WindowsProgramToken,
    ::testing::Values(TokenCase{"ClockSet",
                                {currentSecond, testing::secondsAt(testing::SummerTimeBegins)},
                                Windows.success() + Windows.line(testing::SummerTimeBeginsLine),
                                {TimeAndChangeNotify, ChangeNotifyOnly}},
                      TokenCase{"ClockRefused",
                                {testing::secondsAt(LongAgo)},
                                Windows.failure(),
                                {TimeAndChangeNotify}},
                      TokenCase{"FirstExchangeFails",
                                {testing::ofSize(47)},
                                Windows.failure(),
                                {TimeAndChangeNotify}}),
    [](const auto& info) { return std::string(info.param.name); });

// Each line of a list, as "DLL function" (a third word, the forwarder's target, is left out).
std::set<std::string> importsListedIn(const char* file) {
    std::set<std::string> listed;
    std::ifstream list(file);
    for (std::string line; std::getline(list, line);) {
        std::istringstream words(line);
        std::string dll;
        std::string function;
        if (!line.starts_with('#') && words >> dll >> function) {
            listed.insert(dll + " " + function);
        }
    }
    return listed;
}

// A function that Windows 7 lacks in the import table stops the program before it starts there,
// and a DLL that is not a known one may be found in the program's folder, also as the target of a
// forwarder of a known DLL, which the loader resolves before the program's first instruction.
TEST(ShippedExe, ImportsOnlyWhatWindows7HasFromKnownDlls) {
    const std::set<std::string> allowed = importsListedIn(WINDOWS7_IMPORTS);
    ASSERT_FALSE(allowed.empty()) << "cannot read " WINDOWS7_IMPORTS;
    const std::set<std::string> forwarded = importsListedIn(WINDOWS_FORWARDED_IMPORTS);
    ASSERT_TRUE(forwarded.contains("advapi32.dll CryptGenRandom"))
        << "cannot read " WINDOWS_FORWARDED_IMPORTS;
    for (const std::string& entry : allowed) {
        EXPECT_FALSE(forwarded.contains(entry)) << entry << " is forwarded out of the known DLLs";
    }

    // objdump lists each DLL's imports below its "DLL Name:" line, each with its hint: in decimal
    // (binutils 2.40, Debian 12), or in hex after the ordinal (2.44, Debian 13).
    const std::regex dllLine{R"(\tDLL Name: (\S+))"};
    const std::regex importLine{R"(\t[0-9a-f]+(?:\t +[0-9]+| +\S+ +[0-9a-f]+)  (\S+))"};
    std::istringstream lines(outputOf(OBJDUMP_PROGRAM " -p " CLOCKSYNC_WINDOWS_EXE));
    std::string dll;
    std::set<std::string> imported;
    for (std::string line; std::getline(lines, line);) {
        std::smatch match;
        if (std::regex_match(line, match, dllLine)) {
            dll = match[1];
            for (char& c : dll) {
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            }
        } else if (std::regex_match(line, match, importLine)) {
            imported.insert(dll + " " + match[1].str());
        }
    }
    ASSERT_TRUE(imported.contains("kernel32.dll SetSystemTime")) << "the import table was not read";
    for (const std::string& entry : imported) {
        EXPECT_TRUE(allowed.contains(entry)) << entry << " is not on the list";
        EXPECT_FALSE(forwarded.contains(entry))
            << entry << " is forwarded to a DLL searched for beside the .exe";
    }
}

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

// The checks of the .exe's file alone (ShippedExe.*) run no Wine.
bool onlyTheFileIsChecked() {
    return ::testing::GTEST_FLAG(filter) == "ShippedExe.*";
}

// The prefix is this build folder's, and two runs of the suite may want it at once: CTest's, and
// signed_release's against the signed copies. Each makes and changes the prefix's files with a
// wineserver of its own namespace, so one run at a time holds it: the lock file beside it, waited
// for within a bound, and let go when the run ends.
class PrefixLock {
  public:
    PrefixLock() = default;
    PrefixLock(const PrefixLock&) = delete;
    PrefixLock& operator=(const PrefixLock&) = delete;
    ~PrefixLock() { release(); }

    bool take(std::chrono::seconds bound) {
        fd_ = ::open(WINE_PREFIX ".lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        const auto deadline = std::chrono::steady_clock::now() + bound;
        while (fd_ >= 0 && ::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
            if (errno != EWOULDBLOCK || std::chrono::steady_clock::now() >= deadline) {
                release();
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        return fd_ >= 0;
    }

    void release() {
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }

  private:
    int fd_ = -1;
};

// One wineserver of this namespace's own for every test, in a machine whose zone is
// Europe/Berlin for Wine as for the C library.
class WineSession : public ::testing::Environment {
  public:
    void SetUp() override {
        // A copy of the .exe (a signed one) may stand in for the configured one, in this
        // namespace.
        if (const char* other = std::getenv("CLOCKSYNC_WINDOWS_EXE_UNDER_TEST")) {
            ASSERT_EQ(::mount(other, CLOCKSYNC_WINDOWS_EXE, nullptr, MS_BIND, nullptr), 0) << other;
        }
        if (onlyTheFileIsChecked()) {
            return;
        }
        ASSERT_TRUE(prefix_.take(std::chrono::minutes(5)))
            << "cannot open " WINE_PREFIX ".lock, or another run held it for 5 minutes";
        ASSERT_TRUE(privateWineServerFolders()) << "private wineserver folders";
        ASSERT_EQ(::mount(ZONE_FILE, "/etc/localtime", nullptr, MS_BIND, nullptr), 0)
            << "time zone";
        // The prefix takes its code pages from the locale when made: C.UTF-8 gives the console
        // 437.
        ::setenv("LANG", "C.UTF-8", 1);
        ::setenv("WINEPREFIX", WINE_PREFIX, 1);
        ::setenv("WINEARCH", WINE_ARCH, 1);
        ::setenv("WINELOADER", WINE_PROGRAM, 1);
        ::setenv("WINEDEBUG", "-all", 1);
        ::setenv("WINEDLLOVERRIDES", "mscoree,mshtml=", 1);
        ASSERT_EQ(std::system(WINE_SESSION " start"), 0) << "cannot start Wine in " WINE_PREFIX;
    }
    void TearDown() override {
        if (onlyTheFileIsChecked()) {
            return;
        }
        EXPECT_EQ(std::system(WINE_SESSION " stop"), 0)
            << "cannot stop the wineserver of " WINE_PREFIX;
        prefix_.release();
    }

  private:
    PrefixLock prefix_;
};

const auto* const wineSession = ::testing::AddGlobalTestEnvironment(new WineSession);

}  // namespace
}  // namespace clocksync
