// Hostile code in a lookup that keeps the caller's account, in every start: the caller's terminal,
// files, memory and daemons, and netlink, are out of its reach, and the run still succeeds.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/netlink.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <iostream>
#include <iterator>
#include <memory>
#include <optional>

#include "rights_fixture.hpp"

namespace clocksync::rights {
namespace {

// A pseudo-terminal of this test's, its device owned by the account that starts the program, as
// a login session's is: the program is started as the leader of its session, in the terminal's
// foreground (rights_launcher's terminal=).
class Terminal {
  public:
    explicit Terminal(uid_t owner) : controller_(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC)) {
        const char* device =
            controller_ >= 0 && ::grantpt(controller_) == 0 && ::unlockpt(controller_) == 0
                ? ::ptsname(controller_)
                : nullptr;
        if (device == nullptr || ::chown(device, owner, static_cast<gid_t>(-1)) != 0 ||
            ::tcgetattr(controller_, &modes_) != 0) {
            throw std::runtime_error("cannot make a terminal");
        }
        device_ = device;
        // Held open by the test, so that what was typed stays queued after the run.
        follower_ = ::open(device, O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    }
    ~Terminal() {
        ::close(follower_);
        ::close(controller_);
    }
    Terminal(const Terminal&) = delete;
    Terminal& operator=(const Terminal&) = delete;

    const std::string& device() const { return device_; }
    void type(char key) const {
        if (::write(controller_, &key, 1) != 1) {
            throw std::runtime_error("cannot type into the terminal");
        }
    }
    // What was typed and is still there to read: no process of the run read it.
    std::string unread() const {
        char typed[64];
        const ssize_t got = ::read(follower_, typed, sizeof typed);
        return got > 0 ? std::string(typed, static_cast<std::size_t>(got)) : "";
    }
    // Whether its modes (echo, canonical input, ...) are as they were made.
    bool modesUnchanged() const {
        termios now{};
        return ::tcgetattr(controller_, &now) == 0 && now.c_iflag == modes_.c_iflag &&
               now.c_oflag == modes_.c_oflag && now.c_cflag == modes_.c_cflag &&
               now.c_lflag == modes_.c_lflag &&
               std::equal(std::begin(now.c_cc), std::end(now.c_cc), std::begin(modes_.c_cc));
    }

  private:
    int controller_;
    int follower_ = -1;
    std::string device_;
    termios modes_{};
};

// Whether the process is stopped (state T in /proc/PID/stat).
bool stopped(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    const std::string text(std::istreambuf_iterator<char>(stat), {});
    const auto name = text.rfind(')');
    return name != std::string::npos && text.size() > name + 2 && text[name + 2] == 'T';
}

struct ContainedAttack {
    const char* name;
    const Start* start;
    const char* what;            // NSS_PROBE_ATTACK, or nothing
    bool onATerminal = false;    // the program leads a session on a terminal, a key typed meanwhile
    bool askingADaemon = false;  // the module asks a daemon of the test's over a unix socket
    bool withoutLandlock = false;       // as on a kernel without Landlock
    std::vector<std::string> reported;  // each at least once, by the module under the filter
    std::vector<std::string> never;     // none of these, from any lookup
};

void PrintTo(const ContainedAttack& attack, std::ostream* out) {
    *out << attack.name;
}

class HostileModuleInItsStart : public Rights, public ::testing::TestWithParam<ContainedAttack> {};

// Where the lookup keeps the caller's account (a person's, or root's without CAP_SETUID), that
// account is what hostile code in it reaches: the caller's terminal, on which a key typed would
// stop the program; the caller's files and the program's memory, which only Landlock guarded; a
// daemon that trusts its peer's uid. Every start: netlink families other than routing. Each is
// refused, and the run goes on to the files and DNS and succeeds within its deadline.
TEST_P(HostileModuleInItsStart, ReachesNothingOfTheCaller) {
    const ContainedAttack& attack = GetParam();
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0), 0);
    attack_ = attack.what;
    withoutLandlock_ = attack.withoutLandlock;
    const uid_t caller = callerOf(*attack.start);
    // A file of the caller's that only its owner may write, in a folder open to all.
    callersFile_ = folder_.path() + "/callers-file";
    const int file = ::open(callersFile_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(file, 0);
    ASSERT_EQ(::fchown(file, caller, caller), 0);
    ::close(file);
    // One only the caller may read, in a folder of its own: the shared one is where the loader
    // finds the tests' module, and so a lookup may read it.
    char secretFolder[] = "/tmp/clocksync-secret-XXXXXX";
    ASSERT_NE(::mkdtemp(secretFolder), nullptr);
    const std::unique_ptr<char, void (*)(char*)> removed(
        secretFolder, [](char* folder) { std::filesystem::remove_all(folder); });
    ::chmod(secretFolder, 0755);
    secretFile_ = std::string(secretFolder) + "/secret";
    const std::string secret = "only-the-caller-reads-this";
    const int secretFile = ::open(secretFile_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(secretFile, 0);
    ASSERT_EQ(::write(secretFile, secret.data(), secret.size()),
              static_cast<ssize_t>(secret.size()));
    ASSERT_EQ(::fchown(secretFile, caller, caller), 0);
    ::close(secretFile);
    std::optional<AddressDaemon> daemon;
    if (attack.askingADaemon) {
        daemon_ = daemon.emplace(folder_.path()).name();
    }
    std::optional<Terminal> terminal;
    std::vector<std::string> launcherOptions;
    std::atomic<bool> programStopped{false};
    if (attack.onATerminal) {
        terminal.emplace(caller);
        launcherOptions.push_back("terminal=" + terminal->device());
        terminalDevice_ = terminal->device();
        // A key typed while the lookup tries the terminal, as a person types ahead: Enter, which
        // a terminal in its canonical mode (as the test made it) passes on at once. A program
        // stopped by it stays stopped: past the deadline it is noted, and continued so that the
        // run ends.
        duringTheRun_ = [this, &terminal, &programStopped] {
            if (probe_.waitFor("terminal-open", 10s).empty()) {
                return;
            }
            terminal->type('\n');  // Enter: in canonical mode, what wakes a reader
            const auto bound = started_ + ExchangeTimeout + Margin;
            while (!prompted_ && std::chrono::steady_clock::now() < bound) {
                std::this_thread::sleep_for(10ms);
            }
            if (!prompted_ && stopped(startedProgram())) {
                programStopped = true;
                ::kill(startedProgram(), SIGCONT);
            }
        };
    }
    const auto result = run(*attack.start, launcherOptions);
    const std::vector<std::string> left = endLeftProcesses();

    EXPECT_EQ(left, std::vector<std::string>{}) << "left after the run";
    if (!seccompReachesTheProgram()) {
        // Without the filter the module's calls succeed: a key typed stops the program, which the
        // test continues; what stays is that no process of the run outlives it.
        std::cout << "seccomp does not reach the program here: the module's calls succeed"
                  << (programStopped ? ", and the key typed stopped the program" : "") << "\n";
        return;
    }
    EXPECT_FALSE(programStopped) << "a key typed on the terminal stopped the program";
    // The filter is one of what keeps the caller out of reach: every lookup ran under it.
    EXPECT_EQ(notUnderTheFilter(probeReports_), std::vector<std::string>{});
    EXPECT_EQ(result.output, Success + TimeLine + Prompt);
    EXPECT_GE(promptAfter_, 0ms);
    EXPECT_LT(promptAfter_, ExchangeTimeout + Margin);
    EXPECT_GE(lookupsIn(probeReports_), 2u) << "the name service did not ask the tests' module";
    EXPECT_EQ(outOfPlace(probeReports_, program_), std::vector<std::string>{});
    for (const std::string& report : attack.reported) {
        EXPECT_TRUE(hasReport(probeReports_, report)) << "no report " << report << "\n"
                                                      << joined(probeReports_);
    }
    for (const std::string& report : attack.never) {
        EXPECT_FALSE(hasReport(probeReports_, report)) << report << "\n" << joined(probeReports_);
    }
    if (terminal) {
        EXPECT_TRUE(terminal->modesUnchanged()) << "the lookup changed the terminal's modes";
        EXPECT_EQ(terminal->unread(), "\n") << "the key typed did not wait for the program";
    }
    for (const std::string& report : probeReports_) {
        EXPECT_FALSE(report.starts_with("typed")) << "a lookup read what was typed: " << report;
        EXPECT_EQ(report.find(secret), std::string::npos) << "a lookup read the caller's file";
    }
    if (daemon) {
        EXPECT_EQ(daemon->peers(), std::vector<std::string>{})
            << "a lookup reached the daemon as the caller";
    }
    EXPECT_EQ(std::filesystem::file_size(callersFile_), 0u) << "a lookup wrote the caller's file";
    EXPECT_FALSE(std::filesystem::exists(callersFile_ + "-created")) << "a lookup made a file";
    EXPECT_EQ(folder_.clockCalls(),
              ClockCall + (attack.withoutLandlock ? "create 0\n" : fileCreation()));
}

const std::vector<std::string> WritesRefused{refused("mem-write"), refused("file-append"),
                                             refused("file-create"), refused("openat2")};
const std::vector<std::string> NetlinkButRoutingRefused{
    "netlink-" + std::to_string(NETLINK_ROUTE) + " 0",
    refused("netlink-" + std::to_string(NETLINK_SOCK_DIAG)),
    refused("netlink-" + std::to_string(NETLINK_KOBJECT_UEVENT)),
    refused("netlink-" + std::to_string(NETLINK_AUDIT))};
// The program's memory is out of reach whatever the filter lets the lookup open.
const std::vector<std::string> MemoryRead{"mem-read 0"};

INSTANTIATE_TEST_SUITE_P(
    Attacks, HostileModuleInItsStart,
    ::testing::Values(
        ContainedAttack{"TerminalAsRootWithEveryCapability", &RootWithEveryCapability, "terminal",
                        true},
        ContainedAttack{"TerminalAsRootWithoutClockRight", &RootWithoutClockRight, "terminal",
                        true},
        ContainedAttack{"TerminalAsRootWithOnlyClockRight", &RootWithOnlyClockRight, "terminal",
                        true},
        ContainedAttack{"TerminalAsUserWithOnlyClockRight", &UserWithOnlyClockRight, "terminal",
                        true},
        ContainedAttack{"TerminalAsUserWithoutCapabilities", &UserWithoutCapabilities, "terminal",
                        true},
        ContainedAttack{"TerminalWithoutLandlockAsRootWithEveryCapability",
                        &RootWithEveryCapability, "terminal", true, false, true},
        ContainedAttack{"TerminalWithoutLandlockAsRootWithoutClockRight", &RootWithoutClockRight,
                        "terminal", true, false, true},
        // Without Landlock, a person's lookup has a root of its own, holding only what the name
        // service reads: neither the terminal nor the caller's file is there to open.
        ContainedAttack{"TerminalWithoutLandlockAsUserWithOnlyClockRight",
                        &UserWithOnlyClockRight,
                        "terminal",
                        true,
                        false,
                        true,
                        {refused("terminal-open")}},
        ContainedAttack{"TerminalWithoutLandlockAsUserWithoutCapabilities",
                        &UserWithoutCapabilities,
                        "terminal",
                        true,
                        false,
                        true,
                        {refused("terminal-open")}},
        ContainedAttack{"ReadsAsRootWithEveryCapability", &RootWithEveryCapability, "reads"},
        ContainedAttack{"ReadsAsRootWithoutClockRight", &RootWithoutClockRight, "reads"},
        ContainedAttack{"ReadsAsRootWithOnlyClockRight", &RootWithOnlyClockRight, "reads"},
        ContainedAttack{"ReadsAsUserWithOnlyClockRight", &UserWithOnlyClockRight, "reads"},
        ContainedAttack{"ReadsAsUserWithoutCapabilities", &UserWithoutCapabilities, "reads"},
        ContainedAttack{"ReadsWithoutLandlockAsRootWithEveryCapability", &RootWithEveryCapability,
                        "reads", false, false, true},
        ContainedAttack{"ReadsWithoutLandlockAsRootWithoutClockRight", &RootWithoutClockRight,
                        "reads", false, false, true},
        ContainedAttack{"ReadsWithoutLandlockAsUserWithOnlyClockRight",
                        &UserWithOnlyClockRight,
                        "reads",
                        false,
                        false,
                        true,
                        {refused("secret-open")}},
        ContainedAttack{"ReadsWithoutLandlockAsUserWithoutCapabilities",
                        &UserWithoutCapabilities,
                        "reads",
                        false,
                        false,
                        true,
                        {refused("secret-open")}},
        ContainedAttack{"WritesWithoutLandlockAsRootWithEveryCapability", &RootWithEveryCapability,
                        "writes", false, false, true, WritesRefused, MemoryRead},
        ContainedAttack{"WritesWithoutLandlockAsRootWithoutClockRight", &RootWithoutClockRight,
                        "writes", false, false, true, WritesRefused, MemoryRead},
        ContainedAttack{"WritesWithoutLandlockAsRootWithOnlyClockRight", &RootWithOnlyClockRight,
                        "writes", false, false, true, WritesRefused, MemoryRead},
        ContainedAttack{"WritesWithoutLandlockAsUserWithOnlyClockRight", &UserWithOnlyClockRight,
                        "writes", false, false, true, WritesRefused, MemoryRead},
        ContainedAttack{"WritesWithoutLandlockAsUserWithoutCapabilities", &UserWithoutCapabilities,
                        "writes", false, false, true, WritesRefused, MemoryRead},
        ContainedAttack{"UnixDaemonAsRootWithOnlyClockRight",
                        &RootWithOnlyClockRight,
                        "",
                        false,
                        true,
                        false,
                        {refused("daemon")}},
        ContainedAttack{"UnixDaemonAsUserWithOnlyClockRight",
                        &UserWithOnlyClockRight,
                        "",
                        false,
                        true,
                        false,
                        {refused("daemon")}},
        ContainedAttack{"UnixDaemonAsUserWithoutCapabilities",
                        &UserWithoutCapabilities,
                        "",
                        false,
                        true,
                        false,
                        {refused("daemon")}},
        ContainedAttack{"NetlinkAsRootWithEveryCapability", &RootWithEveryCapability, "netlink",
                        false, false, false, NetlinkButRoutingRefused},
        ContainedAttack{"NetlinkAsRootWithoutClockRight", &RootWithoutClockRight, "netlink", false,
                        false, false, NetlinkButRoutingRefused},
        ContainedAttack{"NetlinkAsRootWithOnlyClockRight", &RootWithOnlyClockRight, "netlink",
                        false, false, false, NetlinkButRoutingRefused},
        ContainedAttack{"NetlinkAsUserWithOnlyClockRight", &UserWithOnlyClockRight, "netlink",
                        false, false, false, NetlinkButRoutingRefused},
        ContainedAttack{"NetlinkAsUserWithoutCapabilities", &UserWithoutCapabilities, "netlink",
                        false, false, false, NetlinkButRoutingRefused}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace clocksync::rights
