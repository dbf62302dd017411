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
//
// What every file of rights_tests shares: the starts, the fixture that runs the program through
// rights_launcher against a time server that reads what the program holds at each exchange, the
// reports of the tests' hosts module, and the helpers several files use.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "isolation.hpp"
#include "outcomes.hpp"
#include "program_runner.hpp"
#include "sntp/query.hpp"

namespace clocksync::rights {

using namespace std::chrono_literals;

inline const testing::Dialogue Linux{"\n"};
inline const std::string Success = Linux.success();
inline const std::string Failed = Linux.failure();
inline const std::string& Prompt = testing::PromptText;

inline constexpr std::uint32_t FirstServed = TIME_1970 + 1765680905u;  // 2025-12-14 02:55:05 UTC
inline const std::string ClockCall = "0 1765680905 0\n";
inline const std::string TimeLine = "2025-12-14 2:55:6\n";  // the second reply, one second later

inline const std::string NoCapability = "0000000000000000";
inline const std::string OnlyClockRight = "0000000002000000";  // CAP_SYS_TIME, 25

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

void PrintTo(const Start& start, std::ostream* out);

// The fields of /proc/PID/status that tell what a process may do, blanks made single spaces. The
// bounding set only where the program can empty it (as root); elsewhere it stays as it was.
std::string rightsOf(pid_t pid, bool boundingSet);

std::string expectedRights(const Start& start, bool clockRightStillHeld);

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
bool landlockReachesTheProgram();

// What the interposer logs when it tries to create a file as the clock is set: refused once
// Landlock holds, created without it.
std::string fileCreation();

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
std::vector<std::string> outOfPlace(const std::vector<std::string>& reports, pid_t program);

std::size_t lookupsIn(const std::vector<std::string>& reports);

// The server answers each request once it has read what the program holds while it waits.
class Rights {
  protected:
    testing::ProgramRun run(const Start& start, std::vector<std::string> refusal = {});

    // The program's process id, which the runner gives once posix_spawn has returned: on a loaded
    // machine that may come after the program's first request.
    pid_t startedProgram() const;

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

inline const Start RootWithEveryCapability{
    "RootWithEveryCapability", "root", true, "65534", true, true};
inline const Start RootWithoutClockRight{
    "RootWithoutClockRight", "root-without-clock-right", false, "65534", false, true};
// Without CAP_SETUID and CAP_SETGID it stays uid 0 and in its groups, holding nothing but the
// clock right, then nothing; its bounding set holds that right alone from the start.
inline const Start RootWithOnlyClockRight{
    "RootWithOnlyClockRight", "root-with-only-clock-right", true, "0", true, false, "0"};
inline const Start UserWithOnlyClockRight{
    "UserWithOnlyClockRight", "user-with-clock-right", true, "1000", true, false};
inline const Start UserWithoutCapabilities{
    "UserWithoutCapabilities", "user", false, "1000", false, false};

// The account that started the program: root, or the user.
uid_t callerOf(const Start& start);

// How long past its deadline a run may take to show the prompt: the program's own work, and an
// emulator's start.
inline constexpr auto Margin = 1s;

// The processes this test (the subreaper of all it starts) still has, each described with its
// uid, then killed and reaped.
std::vector<std::string> endLeftProcesses();

// Whether the lookup process's seccomp filter reaches the program. qemu-user refuses seccomp to
// the programs it runs (EINVAL, as a kernel without it), so an emulated program looks names up
// without the filter.
bool seccompReachesTheProgram();

// The module's function reports that came from a process under no seccomp filter: the filter is
// what refuses the calls a module may not make, and where it reaches the program every lookup
// runs under it.
std::vector<std::string> notUnderTheFilter(const std::vector<std::string>& reports);

// The tests' module reports each call it tries as "<call> 0" where it went through, "<call>
// <errno>" where it did not. Which errno a refused call gets is the lookup filter's table to check
// (platform/lookup_filter_test.cpp); a row here asks only that the call did not go through:
// refused(call), which hasReport matches with any "<call> <errno>" but 0.
std::string refused(const std::string& call);

// Whether reports hold expected: the very line, or a refusal of the call refused(call) names.
bool hasReport(const std::vector<std::string>& reports, const std::string& expected);
std::string joined(const std::vector<std::string>& reports);

// A rule for rights_launcher: the call (with this option, if one is given) fails with error.
std::string refusing(long call, long option = -1, int error = EPERM);

// A daemon on a unix stream socket in folder that a module asks for an address, as resolved and
// avahi are asked: it answers 127.0.0.1 for the time server's name, and nothing for any other. As
// a daemon that trusts its peer's account does, it notes the uid of each (SO_PEERCRED). Every
// account may connect, as to resolved's socket.
class AddressDaemon {
  public:
    explicit AddressDaemon(const std::string& folder);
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
    void serve();

    std::string name_;
    int listener_;
    std::atomic<bool> stopping_{false};
    std::atomic<std::size_t> answered_{0};
    std::mutex mutex_;
    std::vector<std::string> peers_;
    std::thread thread_;
};

}  // namespace clocksync::rights
