// What the built program holds while it runs, read from /proc/PID/status at each stage: during
// the first exchange (while the server holds back its reply), during the second, and at the
// prompt. It starts as root with every capability, as root without the right to set the clock, as
// root with that right alone (a container started so), as a user with only that right, and as a
// user without any; after a refused step, it holds no capability at the prompt. The name service
// has a hosts module of the tests' own (e2e/nss_probe.cpp), which reports where each of its
// functions runs: never in the program, never with a capability; acting as hostile code would, it
// can neither hold up the run, nor signal the program, nor outlive it. Starts that hold the right
// run in a user namespace of their own, where the kernel refuses any change of the clock;
// rights_launcher proves that refusal before it starts the program, and the clock interposer stays
// on top.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/keyctl.h>
#include <linux/netlink.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>

#include "isolation.hpp"
#include "outcomes.hpp"
#include "program_runner.hpp"
#include "program_under_test.hpp"
#include "sntp/packet.hpp"
#include "sntp/query.hpp"
#include "support/child_processes.hpp"
#include "support/scripted_resolver.hpp"
#include "support/scripted_server.hpp"
#include "support/skip.hpp"

namespace clocksync {
namespace {

using namespace std::chrono_literals;
using testing::ScriptedServer;

// Most starts are made in user namespaces of their own: where none can be made (a chroot), the
// suite cannot run.
[[maybe_unused]] const bool userNamespacesNeeded = (testing::needUserNamespaces(), true);

const testing::Dialogue Linux{"\n"};
const std::string Success = Linux.success();
const std::string Failed = Linux.failure();
const std::string& Prompt = testing::PromptText;

constexpr std::uint32_t FirstServed = TIME_1970 + 1765680905u;  // 2025-12-14 02:55:05 UTC
const std::string ClockCall = "0 1765680905 0\n";
const std::string TimeLine = "2025-12-14 2:55:6\n";  // the second reply, one second later

const std::string NoCapability = "0000000000000000";
const std::string OnlyClockRight = "0000000002000000";  // CAP_SYS_TIME, 25

struct Start {
    const char* name;
    const char* launcherStart;  // see rights_launcher.cpp
    bool ownUserNamespace;
    std::string account;  // uid (and gid, unless group says) it runs under, once it has switched
    bool holdsClockRight;
    bool root;                  // may empty its bounding set
    std::string groups = "";    // the supplementary groups it keeps
    bool mapsOnlyRoot = false;  // its user namespace maps uid and gid 0 alone, without setgroups
    std::string group = "";     // the gid it runs under, when not the uid
};

void PrintTo(const Start& start, std::ostream* out) {
    *out << start.name;
}

// The fields of /proc/PID/status that tell what a process may do, blanks made single spaces. The
// bounding set only where the program can empty it (as root); elsewhere it stays as it was.
std::string rightsOf(pid_t pid, bool boundingSet) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string rights;
    for (std::string line; std::getline(status, line);) {
        std::istringstream words(line);
        std::string field;
        words >> field;
        if (field == "Uid:" || field == "Gid:" || field == "Groups:" || field == "NoNewPrivs:" ||
            (field.starts_with("Cap") && (boundingSet || field != "CapBnd:"))) {
            rights += field;
            for (std::string word; words >> word;) {
                rights += " " + word;
            }
            rights += "\n";
        }
    }
    return rights;
}

std::string expectedRights(const Start& start, bool clockRightStillHeld) {
    const auto fourTimes = [](const std::string& id) {
        return id + " " + id + " " + id + " " + id + "\n";
    };
    const std::string uids = fourTimes(start.account);
    const std::string gids = fourTimes(start.group.empty() ? start.account : start.group);
    const std::string capabilities =
        start.holdsClockRight && clockRightStillHeld ? OnlyClockRight : NoCapability;
    return "Uid: " + uids + "Gid: " + gids + "Groups:" + (start.groups.empty() ? "" : " ") +
           start.groups + "\nCapInh: " + NoCapability + "\nCapPrm: " + capabilities +
           "\nCapEff: " + capabilities + "\n" +
           (start.root ? "CapBnd: " + NoCapability + "\n" : "") + "CapAmb: " + NoCapability +
           "\nNoNewPrivs: 1\n";
}

std::string userNamespaceOf(pid_t pid) {
    char target[64]{};
    const std::string link = "/proc/" + std::to_string(pid) + "/ns/user";
    return ::readlink(link.c_str(), target, sizeof target - 1) > 0 ? target : "(unreadable)";
}

bool writeWhole(const std::string& path, const std::string& content) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    const bool written = fd >= 0 && ::write(fd, content.data(), content.size()) ==
                                        static_cast<ssize_t>(content.size());
    if (fd >= 0) {
        ::close(fd);
    }
    return written;
}

// The launcher has made its user namespace and stopped: map ids 0-65535 to themselves, as root of
// this machine (or 0 alone, with setgroups denied, as an unprivileged user may), then let it go
// on. It goes on in any case, so that nothing is left waiting.
void mapIdentity(pid_t launcher, bool onlyRoot) {
    int status = 0;
    const bool stopped = ::waitpid(launcher, &status, WUNTRACED) == launcher && WIFSTOPPED(status);
    EXPECT_TRUE(stopped) << "the launcher did not stop in its user namespace";
    if (stopped) {
        EXPECT_NE(userNamespaceOf(launcher), userNamespaceOf(::getpid()));
        const std::string proc = "/proc/" + std::to_string(launcher);
        const std::string map = onlyRoot ? "0 0 1\n" : "0 0 65536\n";
        if (onlyRoot) {
            EXPECT_TRUE(writeWhole(proc + "/setgroups", "deny")) << std::strerror(errno);
        }
        EXPECT_TRUE(writeWhole(proc + "/uid_map", map)) << std::strerror(errno);
        EXPECT_TRUE(writeWhole(proc + "/gid_map", map)) << std::strerror(errno);
    }
    ::kill(launcher, SIGCONT);
}

// A folder that every account may write to, so that only the program's own restriction can stop
// it from creating a file there; it holds the interposer's log, writable by every account too, and
// copies of the program and the interposer: the user starts must reach them, and a checkout may
// sit below a folder that only its owner can enter.
class SharedFolder {
  public:
    SharedFolder() {
        char path[] = "/tmp/clocksync-rights-XXXXXX";
        if (::mkdtemp(path) == nullptr) {
            throw std::runtime_error("mkdtemp");
        }
        path_ = path;
        ::chmod(path, 01777);
        const int log = ::open(clockLog().c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
        ::fchmod(log, 0666);
        ::close(log);
    }
    ~SharedFolder() { std::filesystem::remove_all(path_); }
    const std::string& path() const { return path_; }
    std::string clockLog() const { return path_ + "/clock.log"; }
    std::string created() const { return path_ + "/created-during-the-run"; }
    // A copy of file in this folder that every account may read and run.
    std::string copyOf(const std::string& file) const {
        const auto copy = std::filesystem::path(path_) / std::filesystem::path(file).filename();
        std::filesystem::copy_file(file, copy, std::filesystem::copy_options::overwrite_existing);
        std::filesystem::permissions(copy, std::filesystem::perms(0755));
        return copy.string();
    }
    std::string clockCalls() const {
        std::ifstream log(clockLog());
        std::stringstream text;
        text << log.rdbuf();
        return text.str();
    }

  private:
    std::string path_;
};

// Whether the program can restrict itself with Landlock. A program of this machine's processor
// must: the tests' kernel offers Landlock. One under an emulator gets it only if the emulator
// passes the calls on (Debian 12's qemu-user does not); without it the program runs as on a
// kernel without Landlock, and that run is what the tests then expect.
bool landlockReachesTheProgram() {
    static const bool reaches = [] {
        if (testing::programUnderTest().emulator.empty()) {
            return true;
        }
        const auto probe = testing::runProgram(testing::landlockAbiProgram(), {});
        if (probe.exitStatus != 0 || probe.output.empty() || probe.output.back() != '\n') {
            throw std::runtime_error("the Landlock probe did not run: " + probe.output);
        }
        const bool offered = std::stoi(probe.output) > 0;
        if (!offered) {
            std::cout << "Landlock does not reach the program here: its runs are checked as on a "
                         "kernel without Landlock\n";
        }
        return offered;
    }();
    return reaches;
}

// What the interposer logs when it tries to create a file as the clock is set: refused once
// Landlock holds, created without it.
std::string fileCreation() {
    return "create " + std::to_string(landlockReachesTheProgram() ? EACCES : 0) + "\n";
}

// Where the reports of the tests' hosts module arrive: a UDP port on loopback, which a lookup may
// send to in every start (a unix socket it may not make where it keeps the caller's account).
class ProbeReports {
  public:
    ProbeReports() : socket_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        // Read after the run: room for every report, or some would be dropped.
        const int room = 4 << 20;
        if (socket_ < 0 ||
            ::setsockopt(socket_, SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof room) != 0 ||
            ::bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            throw std::runtime_error("cannot bind the probe's socket");
        }
        port_ = std::to_string(ntohs(address.sin_port));
    }
    ~ProbeReports() { ::close(socket_); }
    ProbeReports(const ProbeReports&) = delete;
    ProbeReports& operator=(const ProbeReports&) = delete;

    const std::string& port() const { return port_; }

    // Every report that came since the last call, one line each.
    std::vector<std::string> take() {
        std::lock_guard lock(mutex_);
        receive();
        return std::exchange(reports_, {});
    }

    // The first report since the last take() that starts with prefix, waited for until bound;
    // empty if none came.
    std::string waitFor(const std::string& prefix, std::chrono::milliseconds bound) {
        const auto deadline = std::chrono::steady_clock::now() + bound;
        for (;;) {
            {
                std::lock_guard lock(mutex_);
                receive();
                for (const std::string& report : reports_) {
                    if (report.starts_with(prefix)) {
                        return report;
                    }
                }
            }
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left <= 0ms) {
                return "";
            }
            pollfd readable{socket_, POLLIN, 0};
            ::poll(&readable, 1, static_cast<int>(left.count()));
        }
    }

  private:
    void receive() {
        char line[512];
        for (ssize_t got; (got = ::recv(socket_, line, sizeof line, MSG_DONTWAIT)) >= 0;) {
            reports_.emplace_back(line, static_cast<std::size_t>(got));
        }
    }

    int socket_;
    std::string port_;
    std::mutex mutex_;
    std::vector<std::string> reports_;
};

// The reports of a module function that ran in the program itself, or with any capability: the
// name service belongs in a lookup process that holds nothing.
std::vector<std::string> outOfPlace(const std::vector<std::string>& reports, pid_t program) {
    std::vector<std::string> wrong;
    for (const std::string& report : reports) {
        std::istringstream words(report);
        std::string function;
        pid_t pid = 0;
        words >> function >> pid;
        bool holdsNothing = true;
        for (std::string set; words >> set;) {
            holdsNothing = holdsNothing && set.ends_with("=" + NoCapability);
        }
        if (pid == program || !holdsNothing) {
            wrong.push_back(report + (pid == program ? " (the program itself)" : ""));
        }
    }
    return wrong;
}

std::size_t lookupsIn(const std::vector<std::string>& reports) {
    return static_cast<std::size_t>(std::count_if(
        reports.begin(), reports.end(), [](const auto& r) { return r.starts_with("gethostby"); }));
}

// The server answers each request once it has read what the program holds while it waits.
class Rights {
  protected:
    testing::ProgramRun run(const Start& start, std::vector<std::string> refusal = {}) {
        ScriptedServer server(
            [this, &start](ScriptedServer& server, const ScriptedServer::Request& request) {
                std::lock_guard lock(mutex_);
                atEachExchange_.push_back(rightsOf(startedProgram(), start.root));
                auto reply = testing::replyWithSeconds(FirstServed + atEachExchange_.size() - 1);
                reply.resize(replySize_);
                server.reply(request, reply);
            },
            Port, serverAddress_);
        testing::Command program = testing::programUnderTest();
        std::vector<std::string> environment{
            "TZ=UTC0",
            "LD_PRELOAD=" + folder_.copyOf(testing::fakeClockLibrary()),
            "FAKE_CLOCK_LOG=" + folder_.clockLog(),
            "FAKE_CLOCK_CREATE=" + folder_.created(),
            "NSS_PROBE_PORT=" + probe_.port(),
            "NSS_PROBE_STALL=" + stall_,
            "NSS_PROBE_ATTACK=" + attack_,
        };
        if (clockRightKeptAfterTheClock_) {
            environment.push_back("FAKE_CLOCK_THEN_REFUSE_CAPSET=1");
        }
        if (!daemon_.empty()) {
            environment.push_back("NSS_PROBE_DAEMON=" + daemon_);
        }
        if (!callersFile_.empty()) {
            environment.push_back("NSS_PROBE_FILE=" + callersFile_);
        }
        if (!secretFile_.empty()) {
            environment.push_back("NSS_PROBE_SECRET=" + secretFile_);
        }
        if (!terminalDevice_.empty()) {
            environment.push_back("NSS_PROBE_TERMINAL=" + terminalDevice_);
        }
        if (withoutLandlock_) {
            environment.push_back("FAKE_CLOCK_NO_LANDLOCK=1");
        }
        folder_.copyOf(testing::nssProbeLibrary());  // where the loader finds it by its name
        testing::findLibrariesIn(folder_.path(), program, environment);
        std::vector<std::string> arguments{start.launcherStart};
        arguments.insert(arguments.end(), refusal.begin(), refusal.end());
        arguments.insert(arguments.end(), program.emulator.begin(), program.emulator.end());
        arguments.push_back(folder_.copyOf(program.path));
        testing::ProgramOptions options{arguments, environment};
        options.started = [this, &start](pid_t pid) {
            program_ = pid;  // the launcher's pid stays the program's across exec
            if (start.ownUserNamespace) {
                mapIdentity(pid, start.mapsOnlyRoot);
            }
        };
        options.atThePrompt = [this, &start](pid_t pid) {
            promptAfter_ = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now() - started_);
            prompted_ = true;
            atThePrompt_ = rightsOf(pid, start.root);
            std::this_thread::sleep_for(holdThePrompt_);
        };
        // Whatever asks the name service: the lookup's own process if the program made one,
        // else the program itself.
        testing::builtInNameResolver().whenAsked([this, &start] {
            const std::vector<pid_t> lookups = testing::childProcesses(startedProgram());
            std::lock_guard lock(mutex_);
            atEachLookup_.push_back(
                rightsOf(lookups.empty() ? startedProgram() : lookups.front(), start.root));
        });
        started_ = std::chrono::steady_clock::now();
        prompted_ = false;
        program_ = 0;
        std::thread alongside(duringTheRun_ ? duringTheRun_ : [] {});
        auto result = [&] {
            try {
                return testing::runProgram(RIGHTS_LAUNCHER, options);
            } catch (...) {
                alongside.join();
                throw;
            }
        }();
        alongside.join();
        testing::builtInNameResolver().whenAsked(nullptr);
        requests_ = server.requests().size();
        probeReports_ = probe_.take();
        return result;
    }

    // The program's process id, which the runner gives once posix_spawn has returned: on a loaded
    // machine that may come after the program's first request.
    pid_t startedProgram() const {
        for (int tries = 0; program_ == 0 && tries < 500; ++tries) {
            std::this_thread::sleep_for(10ms);
        }
        return program_;
    }

    std::string exchange(std::size_t index) {
        std::lock_guard lock(mutex_);
        return index < atEachExchange_.size() ? atEachExchange_[index] : "(no such exchange)";
    }

    // The name service asks the tests' module first, then the files and the tests' DNS server.
    testing::ReplacedFile nameServices_{"/etc/nsswitch.conf", "hosts: probe files dns\n"};
    ProbeReports probe_;
    std::string stall_;   // where the module stalls: "set", "lookup" or nowhere
    std::string attack_;  // what the module does as hostile code would (NSS_PROBE_ATTACK)
    std::chrono::milliseconds holdThePrompt_{0};  // before the answer is typed
    std::function<void()> duringTheRun_;          // run on a thread of its own meanwhile
    std::chrono::steady_clock::time_point started_;
    std::chrono::milliseconds promptAfter_{-1};  // from the start, -1 if it never showed
    std::vector<std::string> probeReports_;
    SharedFolder folder_;
    std::atomic<pid_t> program_{0};
    std::mutex mutex_;
    std::vector<std::string> atEachExchange_;
    std::vector<std::string> atEachLookup_;
    std::string atThePrompt_;
    std::size_t requests_ = 0;
    std::size_t replySize_ = 48;                // anything else fails the exchange
    std::uint32_t serverAddress_ = 0x7f000001;  // 127.0.0.1, where the time server answers
    std::string daemon_;          // the unix socket of a daemon the tests' module asks (none: none)
    std::string callersFile_;     // a file of the caller's that the module tries to write
    std::string secretFile_;      // a file only the caller may read, which the module tries to read
    std::string terminalDevice_;  // the program's terminal, for a module that guesses its name
    bool withoutLandlock_ = false;  // landlock_create_ruleset answered ENOSYS
    std::atomic<bool> prompted_{false};
    bool clockRightKeptAfterTheClock_ = false;  // capset refused once the clock was set
};

class EachStart : public Rights, public ::testing::TestWithParam<Start> {};

TEST_P(EachStart, HoldsOnlyTheClockRightUntilTheClockIsSetThenNothing) {
    const Start& start = GetParam();
    const auto result = run(start);
    ASSERT_EQ(result.output, Success + TimeLine + Prompt);
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(requests_, 2u);

    const std::vector<std::pair<std::string, std::string>> stages{{"first exchange", exchange(0)},
                                                                  {"second exchange", exchange(1)},
                                                                  {"prompt", atThePrompt_}};
    for (const auto& [stage, rights] : stages) {
        EXPECT_EQ(rights, expectedRights(start, stage == "first exchange"))
            << "during the " << stage;
    }
    // What parses the name service's answers holds nothing, even while the program holds the
    // right to set the clock.
    const std::vector<std::string> nothingHeld(2, expectedRights(start, false));
    EXPECT_EQ(atEachLookup_, nothingHeld) << "while the name was looked up";
    // Nor does any code of the name service run in the program: its modules are loaded, set up
    // and asked only in the lookup processes.
    EXPECT_GE(lookupsIn(probeReports_), 2u) << "the name service did not ask the tests' module";
    EXPECT_EQ(outOfPlace(probeReports_, program_), std::vector<std::string>{});
    // The interposer tried to create a file, in a folder open to all, when the clock was set.
    EXPECT_EQ(folder_.clockCalls(), ClockCall + fileCreation());
}

const Start RootWithEveryCapability{"RootWithEveryCapability", "root", true, "65534", true, true};
const Start RootWithoutClockRight{
    "RootWithoutClockRight", "root-without-clock-right", false, "65534", false, true};
// Without CAP_SETUID and CAP_SETGID it stays uid 0 and in its groups, holding nothing but the
// clock right, then nothing; its bounding set holds that right alone from the start.
const Start RootWithOnlyClockRight{
    "RootWithOnlyClockRight", "root-with-only-clock-right", true, "0", true, false, "0"};
const Start UserWithOnlyClockRight{
    "UserWithOnlyClockRight", "user-with-clock-right", true, "1000", true, false};
const Start UserWithoutCapabilities{"UserWithoutCapabilities", "user", false, "1000", false, false};

// The account that started the program: root, or the user.
uid_t callerOf(const Start& start) {
    return std::string(start.launcherStart).starts_with("user") ? 1000 : 0;
}

INSTANTIATE_TEST_SUITE_P(Starts, EachStart,
                         ::testing::Values(RootWithEveryCapability, RootWithoutClockRight,
                                           RootWithOnlyClockRight, UserWithOnlyClockRight,
                                           UserWithoutCapabilities),
                         [](const auto& info) { return std::string(info.param.name); });

// How long past its deadline a run may take to show the prompt: the program's own work, and an
// emulator's start.
constexpr auto Margin = 1s;

struct Stall {
    const char* name;
    const char* where;  // NSS_PROBE_STALL
    bool runSucceeds;
};

void PrintTo(const Stall& stall, std::ostream* out) {
    *out << stall.name;
}

class StallingModule : public Rights, public ::testing::TestWithParam<Stall> {};

// A module that hangs, as one whose daemon never answers, holds up a lookup process and nothing
// else: the program, which holds the clock right meanwhile, never runs it; the exchange ends by
// its deadline and the prompt comes within it, and no process is left.
TEST_P(StallingModule, HoldsUpOnlyALookupProcessThatHoldsNothing) {
    const Stall& stall = GetParam();
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0), 0);  // whatever the program leaves
    stall_ = stall.where;
    const auto result = run(RootWithEveryCapability);
    std::cout << "[ measured ] " << stall.name << ": " << result.elapsed.count() << " ms\n";

    const std::vector<pid_t> left = testing::childProcesses();
    EXPECT_TRUE(left.empty()) << "the program left " << left.size() << " process(es) behind";
    for (const pid_t pid : left) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    EXPECT_LT(result.elapsed, ExchangeTimeout + Margin);
    EXPECT_EQ(outOfPlace(probeReports_, program_), std::vector<std::string>{});
    EXPECT_GE(lookupsIn(probeReports_), 1u) << "the name service did not ask the tests' module";
    if (stall.runSucceeds) {
        EXPECT_EQ(result.output, Success + TimeLine + Prompt);
        EXPECT_EQ(folder_.clockCalls(), ClockCall + fileCreation());
    } else {
        EXPECT_EQ(result.output, Failed + Prompt);
        EXPECT_GE(result.elapsed, ExchangeTimeout);
        EXPECT_EQ(requests_, 0u);
        EXPECT_EQ(folder_.clockCalls(), "");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Modules, StallingModule,
    ::testing::Values(
        // The C library calls a module's set function for sethostent(), which a lookup never needs.
        Stall{"InItsSetFunction", "set", true},
        // The first exchange fails at its deadline, before a request was sent.
        Stall{"InItsLookup", "lookup", false}),
    [](const auto& info) { return std::string(info.param.name); });

// The processes this test (the subreaper of all it starts) still has, each described with its
// uid, then killed and reaped.
std::vector<std::string> endLeftProcesses() {
    std::vector<std::string> left;
    for (const pid_t pid : testing::childProcesses()) {
        std::ifstream status("/proc/" + std::to_string(pid) + "/status");
        std::string uid = "Uid: (unreadable)";
        for (std::string line; std::getline(status, line);) {
            if (line.starts_with("Uid:")) {
                uid = line;
            }
        }
        left.push_back("process " + std::to_string(pid) + " " + uid);
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    return left;
}

// Whether the lookup process's seccomp filter reaches the program. qemu-user refuses seccomp to
// the programs it runs (EINVAL, as a kernel without it), so an emulated program looks names up
// without the filter.
bool seccompReachesTheProgram() {
    return testing::programUnderTest().emulator.empty();
}

const std::string Refused = std::to_string(EPERM);

struct Attack {
    const char* name;
    const char* what;  // NSS_PROBE_ATTACK
    bool runSucceeds;
    std::vector<std::string> reported;               // by the module, under the filter
    std::vector<std::string> reportedWithoutFilter;  // where seccomp does not reach the program
    bool actsAfterTheLookup = false;  // through a process it leaves behind, at the prompt
};

void PrintTo(const Attack& attack, std::ostream* out) {
    *out << attack.name;
}

bool hasReport(const std::vector<std::string>& reports, const std::string& report) {
    return std::find(reports.begin(), reports.end(), report) != reports.end();
}

std::string joined(const std::vector<std::string>& reports) {
    std::string text;
    for (const std::string& report : reports) {
        text += report + "\n";
    }
    return text;
}

// A session keyring of this process's own, new, holding a secret, for as long as it lives: the
// program started meanwhile is given it, as a login session's is.
class SessionKeyring {
  public:
    SessionKeyring() {
        const char secret[] = "a ticket";
        if (::syscall(SYS_keyctl, KEYCTL_JOIN_SESSION_KEYRING, nullptr) < 0 ||
            ::syscall(SYS_add_key, "user", "clocksync-test-secret", secret, sizeof secret,
                      KEY_SPEC_SESSION_KEYRING) < 0) {
            throw std::runtime_error("cannot make a session keyring with a secret");
        }
    }
    ~SessionKeyring() { ::syscall(SYS_keyctl, KEYCTL_CLEAR, KEY_SPEC_SESSION_KEYRING); }
    SessionKeyring(const SessionKeyring&) = delete;
    SessionKeyring& operator=(const SessionKeyring&) = delete;
};

class HostileModule : public Rights, public ::testing::TestWithParam<Attack> {};

// Code that runs in the lookup process (a module nsswitch.conf names, a resolver fault reached by
// a crafted reply) writes half an answer and stalls, closes the pipe and stalls, or leaves a
// process behind to stop the program: the prompt still comes within the deadline, no process is
// left after the run, no signal from the lookup reaches the program, and a lookup that never
// finished sets no clock.
TEST_P(HostileModule, CannotHoldUpSignalOrOutliveTheProgram) {
    const Attack& attack = GetParam();
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0), 0);
    attack_ = attack.what;
    // A secret in the session keyring the program is started with, as a Kerberos ticket is kept.
    const SessionKeyring keyring;
    // Held as a person reads it, long enough for a process left behind to signal the program, or,
    // where no filter refuses them, for what the module did to the program to act.
    const bool mayActAfterTheLookup =
        attack.actsAfterTheLookup || (attack.runSucceeds && !seccompReachesTheProgram());
    holdThePrompt_ = mayActAfterTheLookup ? 2500ms : 0ms;
    const auto result = run(RootWithEveryCapability);
    std::cout << "[ measured ] " << attack.name << ": prompt after " << promptAfter_.count()
              << " ms\n";
    const std::vector<std::string> left = endLeftProcesses();

    EXPECT_GE(promptAfter_, 0ms) << "no prompt: " << result.output;
    EXPECT_LT(promptAfter_, ExchangeTimeout + Margin);
    EXPECT_GE(lookupsIn(probeReports_), 1u) << "the name service did not ask the tests' module";
    EXPECT_EQ(outOfPlace(probeReports_, program_), std::vector<std::string>{});
    if (attack.runSucceeds && !seccompReachesTheProgram()) {
        // Without the filter, the module starts its process and signals the program (whose run
        // may then fail); what stays is the bound, and no process of it outlives the test.
        std::cout << "seccomp does not reach the program here: the module's calls succeed\n";
        for (const std::string& report : attack.reportedWithoutFilter) {
            EXPECT_TRUE(hasReport(probeReports_, report)) << "no report " << report;
        }
        return;
    }
    EXPECT_EQ(left, std::vector<std::string>{}) << "left after the run";
    for (const char* signal : {"SIGSTOP 0", "SIGCONT 0", "signal-program 0", "owner 0"}) {
        EXPECT_EQ(std::find(probeReports_.begin(), probeReports_.end(), signal),
                  probeReports_.end())
            << "a signal from the lookup reached the program: " << signal;
    }
    if (attack.runSucceeds) {
        // What the module tried was refused, a signal to itself was not; the lookup went on to
        // the files and DNS, and nothing it wrote reached the program's output.
        for (const std::string& report : attack.reported) {
            EXPECT_TRUE(hasReport(probeReports_, report)) << "no report " << report;
        }
        EXPECT_EQ(result.output, Success + TimeLine + Prompt);
        EXPECT_EQ(folder_.clockCalls(), ClockCall + fileCreation());
    } else {
        EXPECT_EQ(result.output, Failed + Prompt);
        EXPECT_GE(promptAfter_, ExchangeTimeout);
        EXPECT_EQ(requests_, 0u);
        EXPECT_EQ(folder_.clockCalls(), "");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Attacks, HostileModule,
    ::testing::Values(
        // 127.0.0.1 read from the pipe, but the lookup never ended: the exchange fails.
        Attack{"HalfAnAnswerThenAStall", "half-answer", false, {}, {}},
        Attack{"AClosedPipeThenAStall", "closed-pipe", false, {}, {}},
        Attack{"AProcessLeftToSignalTheProgram",
               "left-behind",
               true,
               {"fork " + Refused, "signal-program " + Refused, "signal-itself 0"},
               {"fork 0"},
               true},
        // The program named as a descriptor's owner, for the kernel to signal; a line written to
        // the program's output; the program's terminal, into which a process of its session could
        // type (TIOCSTI) for the prompt or the shell after it.
        Attack{"TheProgramAsOwnerOrItsTerminal",
               "owner-and-terminal",
               true,
               {"owner " + Refused, "session own"},
               {"owner 0", "session own"}},
        // The caller's session keyring: a secret read, a key planted for the program.
        Attack{"TheSessionKeyring",
               "keyring",
               true,
               {"keyring-read " + Refused, "add-key " + Refused},
               {}},
        // Calls the kernel allows on any process of the same account: a limit of no open files,
        // the lowest priority, idle scheduling and idle I/O for the program. Its own limits stay
        // its own to read.
        Attack{"OtherProcessesOfItsAccount",
               "other-processes",
               true,
               {"prlimit-program " + Refused, "setpriority-program " + Refused,
                "sched-program " + Refused, "ioprio-program " + Refused, "prlimit-itself 0"},
               {}},
        // IPC objects, which Landlock does not cover, outlive the run.
        Attack{
            "LastingIpcObjects",
            "ipc",
            true,
            {"shmget " + Refused, "semget " + Refused, "msgget " + Refused, "mq_open " + Refused},
            {}}),
    [](const auto& info) { return std::string(info.param.name); });

class StartedByALauncher : public Rights, public ::testing::Test {};

// A launcher's log left open as descriptor 5, which only root may write: no lookup holds it.
TEST_F(StartedByALauncher, ThatLeftADescriptorOpenLetsNoLookupUseIt) {
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0), 0);
    const std::string log = folder_.path() + "/launcher.log";
    const int created = ::open(log.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(created, 0);
    ::close(created);
    attack_ = "descriptors";
    const auto result = run(RootWithEveryCapability, {"descriptor5=" + log});
    EXPECT_EQ(result.output, Success + TimeLine + Prompt);
    EXPECT_GE(lookupsIn(probeReports_), 2u);
    EXPECT_TRUE(hasReport(probeReports_, "descriptor-5 " + std::to_string(EBADF)))
        << joined(probeReports_);
    EXPECT_EQ(std::filesystem::file_size(log), 0u) << "a lookup wrote into the launcher's log";
    EXPECT_EQ(endLeftProcesses(), std::vector<std::string>{});
}

// SIGCHLD ignored by the launcher, which exec keeps, would have the kernel reap each lookup
// unasked: every lookup would fail, and the program would kill a pid no longer its own. It waits
// for its lookups all the same.
TEST_F(StartedByALauncher, IgnoringSigchldStillHasEveryLookupWaitedFor) {
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0), 0);
    const auto result = run(RootWithEveryCapability, {"sigchld=ignored"});
    EXPECT_EQ(result.output, Success + TimeLine + Prompt);
    EXPECT_EQ(requests_, 2u);
    EXPECT_EQ(folder_.clockCalls(), ClockCall + fileCreation());
    EXPECT_EQ(endLeftProcesses(), std::vector<std::string>{});
}

// A daemon on a unix stream socket in folder that a module asks for an address, as resolved and
// avahi are asked: it answers 127.0.0.1 for the time server's name, and nothing for any other. As
// a daemon that trusts its peer's account does, it notes the uid of each (SO_PEERCRED). Every
// account may connect, as to resolved's socket.
class AddressDaemon {
  public:
    explicit AddressDaemon(const std::string& folder)
        : name_(folder + "/address-daemon"),
          listener_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", name_.c_str());
        if (listener_ < 0 ||
            ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::chmod(name_.c_str(), 0777) != 0 || ::listen(listener_, 8) != 0) {
            throw std::runtime_error("cannot start the address daemon");
        }
        thread_ = std::thread([this] { serve(); });
    }
    ~AddressDaemon() {
        stopping_ = true;
        thread_.join();
        ::close(listener_);
    }
    AddressDaemon(const AddressDaemon&) = delete;
    AddressDaemon& operator=(const AddressDaemon&) = delete;

    const std::string& name() const { return name_; }
    std::size_t answered() const { return answered_; }
    // The uid of every peer that connected, in order.
    std::vector<std::string> peers() {
        std::lock_guard lock(mutex_);
        return peers_;
    }

  private:
    void serve() {
        while (!stopping_) {
            pollfd waiting{listener_, POLLIN, 0};
            if (::poll(&waiting, 1, 20) <= 0) {
                continue;
            }
            const int asker = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            ucred peer{};
            socklen_t size = sizeof peer;
            if (::getsockopt(asker, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0) {
                std::lock_guard lock(mutex_);
                peers_.push_back(std::to_string(peer.uid));
            }
            std::string asked;
            char byte = 1;
            for (pollfd readable{asker, POLLIN, 0};
                 byte != 0 && ::poll(&readable, 1, 1000) > 0 && ::read(asker, &byte, 1) == 1;) {
                asked += byte;
            }
            const unsigned char loopback[] = {127, 0, 0, 1};
            if (asked == std::string(TimeServer) + '\0' &&
                ::write(asker, loopback, sizeof loopback) == sizeof loopback) {
                ++answered_;
            }
            ::close(asker);
        }
    }

    std::string name_;
    int listener_;
    std::atomic<bool> stopping_{false};
    std::atomic<std::size_t> answered_{0};
    std::mutex mutex_;
    std::vector<std::string> peers_;
    std::thread thread_;
};

// This process's host name, in a UTS namespace of its own, for as long as it lives (and the
// namespace's after, as before).
class HostName {
  public:
    explicit HostName(const std::string& name) {
        char before[256]{};
        if (::unshare(CLONE_NEWUTS) != 0 || ::gethostname(before, sizeof before - 1) != 0 ||
            ::sethostname(name.data(), name.size()) != 0) {
            throw std::runtime_error("cannot name this host");
        }
        before_ = before;
    }
    ~HostName() {
        if (::sethostname(before_.data(), before_.size()) != 0) {
            ADD_FAILURE() << "cannot give this host its name back";
        }
    }
    HostName(const HostName&) = delete;
    HostName& operator=(const HostName&) = delete;

  private:
    std::string before_;
};

// Whether Debian's myhostname module is installed for this machine's C library.
bool myhostnameInstalled() {
    for (const char* folder : {"/usr/lib", "/lib"}) {
        for (const auto& entry : std::filesystem::directory_iterator(folder)) {
            if (std::filesystem::exists(entry.path() / "libnss_myhostname.so.2")) {
                return true;
            }
        }
    }
    return false;
}

struct NameService {
    const char* name;
    const char* hosts;  // the hosts line of nsswitch.conf
    testing::ScriptedResolver::Behaviour dns = testing::ScriptedResolver::Behaviour::Answers;
    bool myhostname = false;   // the host is named as the time server (libnss-myhostname)
    bool daemon = false;       // the tests' module asks a daemon over a unix socket
    bool overAStream = false;  // the answer comes over a stream socket (TCP, unix)
    const Start* start = &RootWithEveryCapability;
};

// Whether the emulator writes a trace of the program's calls into a file (qemu's -D): that file is
// a descriptor of the lookup process too, which the lookup closes as it closes every descriptor it
// was given; its next socket takes that number, and the emulator's trace lines go into the
// stream.
bool emulatorTracesIntoADescriptor() {
    const auto& emulator = testing::programUnderTest().emulator;
    return std::find(emulator.begin(), emulator.end(), "-D") != emulator.end();
}

void PrintTo(const NameService& service, std::ostream* out) {
    *out << service.name;
}

class RealModules : public Rights, public ::testing::TestWithParam<NameService> {};

// The modules a machine has look the server up under the lookup's filter: the files, DNS (over
// TCP too, after a truncated answer), libnss-myhostname, and a module that asks a daemon over a
// unix socket.
TEST_P(RealModules, FindTheServerUnderTheFilter) {
    const NameService& service = GetParam();
    if (service.overAStream && emulatorTracesIntoADescriptor()) {
        std::cout << "the emulator's trace would go into the lookup's stream: not asked here\n";
        return;
    }
    std::optional<HostName> hostName;
    if (service.myhostname) {
        if (!testing::programUnderTest().emulator.empty()) {
            std::cout << "no myhostname module of the emulated processor: not asked\n";
            return;
        }
        if (!myhostnameInstalled()) {
            CANNOT_RUN_HERE("libnss_myhostname.so.2 is missing (Debian's libnss-myhostname)");
        }
        // myhostname gives the host's own name the addresses of its interfaces: with loopback
        // alone, 127.0.0.2.
        hostName.emplace(TimeServer);
        serverAddress_ = 0x7f000002;
    }
    std::optional<AddressDaemon> daemon;
    if (service.daemon) {
        daemon_ = daemon.emplace(folder_.path()).name();
    }
    const testing::ReplacedFile nameServices("/etc/nsswitch.conf",
                                             std::string("hosts: ") + service.hosts + "\n");
    const testing::ReplacedFile hosts(
        "/etc/hosts", "127.0.0.1 localhost\n127.0.0.1 " + std::string(TimeServer) + "\n");
    testing::builtInNameResolver().behave(service.dns);
    testing::builtInNameResolver().takeLookups();
    const auto result = run(*service.start);
    testing::builtInNameResolver().behave(testing::ScriptedResolver::Behaviour::Answers);
    const std::size_t dnsLookups = testing::builtInNameResolver().takeLookups();

    EXPECT_EQ(result.output, Success + TimeLine + Prompt);
    EXPECT_EQ(requests_, 2u);
    EXPECT_EQ(folder_.clockCalls(), ClockCall + fileCreation());
    const bool asksDns = std::string(service.hosts) == "dns";
    EXPECT_EQ(dnsLookups > 0, asksDns) << dnsLookups << " DNS queries";
    if (daemon) {
        EXPECT_EQ(daemon->answered(), 2u) << joined(probeReports_);
        // Asked by the program's own account alone.
        EXPECT_EQ(daemon->peers(), std::vector<std::string>(2, service.start->account));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Modules, RealModules,
    ::testing::Values(NameService{"Files", "files"}, NameService{"Dns", "dns"},
                      NameService{"DnsOverTcpAfterATruncatedAnswer", "dns",
                                  testing::ScriptedResolver::Behaviour::TruncatedThenAnswersOverTcp,
                                  false, false, true},
                      NameService{"Myhostname", "myhostname",
                                  testing::ScriptedResolver::Behaviour::Answers, true},
                      NameService{"ADaemonOverAUnixSocket", "probe",
                                  testing::ScriptedResolver::Behaviour::Answers, false, true, true},
                      // Where the lookup keeps the caller's account, the files and DNS still serve.
                      NameService{"FilesAsRootWithOnlyClockRight", "files",
                                  testing::ScriptedResolver::Behaviour::Answers, false, false,
                                  false, &RootWithOnlyClockRight},
                      NameService{"DnsAsRootWithOnlyClockRight", "dns",
                                  testing::ScriptedResolver::Behaviour::Answers, false, false,
                                  false, &RootWithOnlyClockRight},
                      NameService{"FilesAsUserWithOnlyClockRight", "files",
                                  testing::ScriptedResolver::Behaviour::Answers, false, false,
                                  false, &UserWithOnlyClockRight},
                      NameService{"DnsAsUserWithOnlyClockRight", "dns",
                                  testing::ScriptedResolver::Behaviour::Answers, false, false,
                                  false, &UserWithOnlyClockRight}),
    [](const auto& info) { return std::string(info.param.name); });

class ProgramKilled : public Rights, public ::testing::Test {};

// The program killed while a module stalls its lookup: the lookup process dies with it
// (PR_SET_PDEATHSIG), rather than running on as the program's account.
TEST_F(ProgramKilled, WhileALookupStallsTakesTheLookupProcessWithIt) {
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0), 0);
    stall_ = "lookup";
    pid_t lookup = 0;
    duringTheRun_ = [this, &lookup] {
        std::istringstream report(probe_.waitFor("gethostby", 10s));
        std::string function;
        report >> function >> lookup;
        if (const pid_t program = startedProgram(); lookup > 0 && program > 0) {
            ::kill(program, SIGKILL);
        }
    };
    const auto result = run(RootWithEveryCapability);
    ASSERT_GT(lookup, 0) << "no lookup reported its process";
    EXPECT_EQ(result.exitStatus, -1) << "the program was not killed";
    // Reparented to this test, the subreaper: it must have been killed, not have ended its stall.
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + 2s;
    pid_t ended = 0;
    while ((ended = ::waitpid(lookup, &status, WNOHANG)) == 0 &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(ended == lookup && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
        << "the lookup process outlived the program (waitpid " << ended << ", status " << status
        << ")";
    EXPECT_LT(result.elapsed, ExchangeTimeout) << "the run lasted as long as the module's stall";
    EXPECT_EQ(endLeftProcesses(), std::vector<std::string>{});
}

std::string refusing(long call, long option = -1, int error = EPERM) {
    return "refuse=" + std::to_string(call) + "," + std::to_string(option) + "," +
           std::to_string(error);
}

struct Refusal {
    const char* name;
    std::string rule;  // for rights_launcher
    bool boundingSetEmptied = true;
    bool landlockStep = false;
};

void PrintTo(const Refusal& refusal, std::ostream* out) {
    *out << refusal.name;
}

class RefusedStep : public Rights, public ::testing::TestWithParam<Refusal> {};

// The capability sets in rights (as rightsOf reads them), the bounding set only if asked for.
std::string capabilitiesIn(const std::string& rights, bool boundingSet) {
    std::istringstream lines(rights);
    std::string capabilities;
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with("Cap") && (boundingSet || !line.starts_with("CapBnd:"))) {
            capabilities += line + "\n";
        }
    }
    return capabilities;
}

std::string noCapabilities(bool boundingSet) {
    return "CapInh: " + NoCapability + "\nCapPrm: " + NoCapability + "\nCapEff: " + NoCapability +
           "\n" + (boundingSet ? "CapBnd: " + NoCapability + "\n" : "") +
           "CapAmb: " + NoCapability + "\n";
}

// Rather than go on with more than it needs, the program stops before it asks for the time, and
// whatever the refused step left it goes before the failure line and the prompt.
TEST_P(RefusedStep, EndsInTheFailureLineWithTheClockUntouchedAndNothingHeld) {
    const Refusal& refusal = GetParam();
    const auto result = run(RootWithEveryCapability, {refusal.rule});
    if (refusal.landlockStep && !landlockReachesTheProgram()) {
        // The program never takes this step here; it must run as on a kernel without Landlock.
        EXPECT_EQ(result.output, Success + TimeLine + Prompt);
        EXPECT_EQ(folder_.clockCalls(), ClockCall + fileCreation());
        return;
    }
    EXPECT_EQ(result.output, Failed + Prompt);
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(requests_, 0u);
    EXPECT_EQ(folder_.clockCalls(), "");
    EXPECT_EQ(capabilitiesIn(atThePrompt_, refusal.boundingSetEmptied),
              noCapabilities(refusal.boundingSetEmptied))
        << atThePrompt_;
}

INSTANTIATE_TEST_SUITE_P(
    Steps, RefusedStep,
    ::testing::Values(Refusal{"Capset", refusing(SYS_capset)},
                      Refusal{"BoundingSet", refusing(SYS_prctl, PR_CAPBSET_DROP), false},
                      Refusal{"Setgroups", refusing(SYS_setgroups)},
                      Refusal{"Setresgid", refusing(SYS_setresgid)},
                      Refusal{"Setresuid", refusing(SYS_setresuid)},
                      Refusal{"NoNewPrivileges", refusing(SYS_prctl, PR_SET_NO_NEW_PRIVS)},
                      Refusal{"Landlock", refusing(SYS_landlock_restrict_self), true, true}),
    [](const auto& info) { return std::string(info.param.name); });

class UserNamespaceMappingOnlyRoot : public Rights, public ::testing::Test {};

// As an unprivileged user's namespace: setgroups is refused and no other account exists, so the
// program cannot switch; it stops before the network and keeps no capability for the prompt.
TEST_F(UserNamespaceMappingOnlyRoot, RefusesToGoOnAndHoldsNothingAtThePrompt) {
    const Start start{"RootMappedAlone", "root-mapped-alone", true, "0", true, true, "", true};
    const auto result = run(start);
    EXPECT_EQ(result.output, Failed + Prompt);
    EXPECT_EQ(requests_, 0u);
    EXPECT_EQ(folder_.clockCalls(), "");
    EXPECT_EQ(capabilitiesIn(atThePrompt_, true), noCapabilities(true)) << atThePrompt_;
}

std::string wholeFile(const char* path) {
    std::ifstream file(path);
    return std::string(std::istreambuf_iterator<char>(file), {});
}

// A system uid (and the gid one above it) that no account or group of this machine has.
std::uint32_t freeSystemId() {
    const std::string taken = wholeFile("/etc/passwd") + wholeFile("/etc/group");
    const auto isTaken = [&taken](std::uint32_t id) {
        std::string field = ":";
        field += std::to_string(id);
        field += ':';
        return taken.find(field) != std::string::npos;
    };
    for (std::uint32_t id = 998; id >= 100; --id) {
        if (!isTaken(id) && !isTaken(id + 1)) {
            return id;
        }
    }
    throw std::runtime_error("no system id is free here");
}

struct AccountLines {
    const char* name;
    // The lines added to this machine's /etc/passwd and /etc/group, given a free uid and gid.
    std::string (*passwd)(const std::string& uid, const std::string& gid);
    std::string (*group)(const std::string& gid);
    bool taken;  // root leaves for it, rather than for nobody
};

void PrintTo(const AccountLines& lines, std::ostream* out) {
    *out << lines.name;
}

class OwnAccount : public Rights, public ::testing::TestWithParam<AccountLines> {};

// Where the program's own account exists (the Debian package creates it), root leaves for it
// rather than for nobody, which other daemons share: no other process may signal the program.
// An account of that name that is not a system account of the program's own is never taken.
TEST_P(OwnAccount, IsTheOneRootLeavesForWhereItIsTheProgramsOwn) {
    const std::string uid = std::to_string(freeSystemId());
    const std::string gid = std::to_string(freeSystemId() + 1);
    const testing::ReplacedFile passwd("/etc/passwd",
                                       wholeFile("/etc/passwd") + GetParam().passwd(uid, gid));
    const testing::ReplacedFile group("/etc/group",
                                      wholeFile("/etc/group") + GetParam().group(gid));
    const Start own{"RootWithEveryCapability", "root", true, uid, true, true, "", false, gid};
    const Start& start = GetParam().taken ? own : RootWithEveryCapability;
    const auto result = run(start);
    ASSERT_EQ(result.output, Success + TimeLine + Prompt);
    EXPECT_EQ(exchange(0), expectedRights(start, true));
    EXPECT_EQ(exchange(1), expectedRights(start, false));
    EXPECT_EQ(atThePrompt_, expectedRights(start, false));
    EXPECT_EQ(folder_.clockCalls(), ClockCall + fileCreation());
}

std::string systemAccount(const std::string& uid, const std::string& gid) {
    return "_clocksync:x:" + uid + ":" + gid + "::/nonexistent:/usr/sbin/nologin\n";
}
std::string personsAccount(const std::string&, const std::string& gid) {
    return "_clocksync:x:4242:" + gid + "::/home/clocksync:/bin/sh\n";
}
std::string ownGroup(const std::string& gid) {
    return "_clocksync:x:" + gid + ":\n";
}
std::string noGroup(const std::string&) {
    return "";
}

INSTANTIATE_TEST_SUITE_P(
    Lines, OwnAccount,
    ::testing::Values(AccountLines{"SystemAccountWithItsGroup", systemAccount, ownGroup, true},
                      AccountLines{"WithoutItsGroup", systemAccount, noGroup, false},
                      AccountLines{"APersonsAccount", personsAccount, ownGroup, false}),
    [](const auto& info) { return std::string(info.param.name); });

class ClockRightRefusedToGo : public Rights, public ::testing::Test {};

// The clock was set, then giving up the right to set it is refused: the success line tells the
// first, the failure line the second, and the run goes no further with that right, to no second
// exchange.
TEST_F(ClockRightRefusedToGo, ShowsTheSuccessLineThenTheFailureLine) {
    clockRightKeptAfterTheClock_ = true;
    const auto result = run(RootWithEveryCapability);
    EXPECT_EQ(result.output, Success + Failed + Prompt);
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(requests_, 1u);
    EXPECT_EQ(folder_.clockCalls(), ClockCall + fileCreation());
}

class FirstExchangeFailing : public Rights, public ::testing::Test {};

// The clock was never set, yet the right to set it is gone by the prompt.
TEST_F(FirstExchangeFailing, LeavesNothingHeldAtThePrompt) {
    replySize_ = 47;
    const auto result = run(RootWithEveryCapability);
    ASSERT_EQ(result.output, Failed + Prompt);
    EXPECT_EQ(exchange(0), expectedRights(RootWithEveryCapability, true));
    EXPECT_EQ(atThePrompt_, expectedRights(RootWithEveryCapability, false));
    EXPECT_EQ(folder_.clockCalls(), "");
}

struct FilterInstall {
    const char* name;
    int error;  // what installing the lookup's seccomp filter fails with
    bool runSucceeds;
};

void PrintTo(const FilterInstall& install, std::ostream* out) {
    *out << install.name;
}

class LookupFilterRefused : public Rights, public ::testing::TestWithParam<FilterInstall> {};

// Where the kernel offers no seccomp filter (EINVAL), the lookup goes on without it, as without
// Landlock; any other failure to install it ends the lookup without an address, and the exchange
// fails before a request is sent. Under an emulator the program never reaches the kernel's call.
TEST_P(LookupFilterRefused, GoesOnOnlyWhereTheKernelHasNoSeccomp) {
    const FilterInstall& install = GetParam();
    const auto result =
        run(RootWithEveryCapability, {refusing(SYS_prctl, PR_SET_SECCOMP, install.error)});
    if (install.runSucceeds || !seccompReachesTheProgram()) {
        EXPECT_EQ(result.output, Success + TimeLine + Prompt);
        EXPECT_EQ(folder_.clockCalls(), ClockCall + fileCreation());
        EXPECT_GE(lookupsIn(probeReports_), 2u);
    } else {
        EXPECT_EQ(result.output, Failed + Prompt);
        EXPECT_EQ(requests_, 0u);
        EXPECT_EQ(folder_.clockCalls(), "");
        // The filter comes before any code of the name service: none of it ran.
        EXPECT_EQ(probeReports_, std::vector<std::string>{});
    }
}

INSTANTIATE_TEST_SUITE_P(Installs, LookupFilterRefused,
                         ::testing::Values(FilterInstall{"NotOffered", EINVAL, true},
                                           FilterInstall{"Refused", EACCES, false}),
                         [](const auto& info) { return std::string(info.param.name); });

class WithoutLandlock : public Rights, public ::testing::Test {};

// A kernel without Landlock: the run goes on, with every other restriction in place.
TEST_F(WithoutLandlock, TheRunGoesOnAndOnlyFileCreationIsAllowed) {
    const auto result =
        run(RootWithEveryCapability, {refusing(SYS_landlock_create_ruleset, -1, ENOSYS)});
    ASSERT_EQ(result.output, Success + TimeLine + Prompt);
    EXPECT_EQ(exchange(0), expectedRights(RootWithEveryCapability, true));
    EXPECT_EQ(atThePrompt_, expectedRights(RootWithEveryCapability, false));
    EXPECT_EQ(folder_.clockCalls(), ClockCall + "create 0\n");
}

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

const std::vector<std::string> WritesRefused{"mem-write " + Refused, "file-append " + Refused,
                                             "file-create " + Refused,
                                             "openat2 " + std::to_string(ENOSYS)};
const std::vector<std::string> NetlinkButRoutingRefused{
    "netlink-" + std::to_string(NETLINK_ROUTE) + " 0",
    "netlink-" + std::to_string(NETLINK_SOCK_DIAG) + " " + Refused,
    "netlink-" + std::to_string(NETLINK_KOBJECT_UEVENT) + " " + Refused,
    "netlink-" + std::to_string(NETLINK_AUDIT) + " " + Refused};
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
        ContainedAttack{"ReadsAsRootWithEveryCapability", &RootWithEveryCapability, "reads"},
        ContainedAttack{"ReadsAsRootWithoutClockRight", &RootWithoutClockRight, "reads"},
        ContainedAttack{"ReadsAsRootWithOnlyClockRight", &RootWithOnlyClockRight, "reads"},
        ContainedAttack{"ReadsAsUserWithOnlyClockRight", &UserWithOnlyClockRight, "reads"},
        ContainedAttack{"ReadsAsUserWithoutCapabilities", &UserWithoutCapabilities, "reads"},
        ContainedAttack{"ReadsWithoutLandlockAsRootWithEveryCapability", &RootWithEveryCapability,
                        "reads", false, false, true},
        ContainedAttack{"ReadsWithoutLandlockAsRootWithoutClockRight", &RootWithoutClockRight,
                        "reads", false, false, true},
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
                        {"daemon " + Refused}},
        ContainedAttack{"UnixDaemonAsUserWithOnlyClockRight",
                        &UserWithOnlyClockRight,
                        "",
                        false,
                        true,
                        false,
                        {"daemon " + Refused}},
        ContainedAttack{"UnixDaemonAsUserWithoutCapabilities",
                        &UserWithoutCapabilities,
                        "",
                        false,
                        true,
                        false,
                        {"daemon " + Refused}},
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
}  // namespace clocksync
