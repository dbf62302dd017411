#include "rights_fixture.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

#include "program_under_test.hpp"
#include "sntp/packet.hpp"
#include "support/child_processes.hpp"
#include "support/scripted_resolver.hpp"
#include "support/scripted_server.hpp"

namespace clocksync::rights {

using testing::ScriptedServer;

// Most starts are made in user namespaces of their own: where none can be made (a chroot), the
// suite cannot run.
[[maybe_unused]] const bool userNamespacesNeeded = (testing::needUserNamespaces(), true);

void PrintTo(const Start& start, std::ostream* out) {
    *out << start.name;
}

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

namespace {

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

}  // namespace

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

std::string fileCreation() {
    return "create " + std::to_string(landlockReachesTheProgram() ? EACCES : 0) + "\n";
}

std::vector<std::string> outOfPlace(const std::vector<std::string>& reports, pid_t program) {
    std::vector<std::string> wrong;
    for (const std::string& report : reports) {
        std::istringstream words(report);
        std::string function;
        pid_t pid = 0;
        words >> function >> pid;
        bool holdsNothing = true;
        for (std::string field; words >> field;) {
            holdsNothing =
                holdsNothing && (!field.starts_with("Cap") || field.ends_with("=" + NoCapability));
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

testing::ProgramRun Rights::run(const Start& start, std::vector<std::string> refusal) {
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

pid_t Rights::startedProgram() const {
    for (int tries = 0; program_ == 0 && tries < 500; ++tries) {
        std::this_thread::sleep_for(10ms);
    }
    return program_;
}

uid_t callerOf(const Start& start) {
    return std::string(start.launcherStart).starts_with("user") ? 1000 : 0;
}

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

bool seccompReachesTheProgram() {
    return testing::programUnderTest().emulator.empty();
}

std::vector<std::string> notUnderTheFilter(const std::vector<std::string>& reports) {
    std::vector<std::string> outside;
    std::copy_if(reports.begin(), reports.end(), std::back_inserter(outside), [](const auto& r) {
        return r.find(" CapInh=") != std::string::npos && !r.ends_with(" Seccomp=2");
    });
    return outside;
}

std::string refused(const std::string& call) {
    return call + " refused";
}

bool hasReport(const std::vector<std::string>& reports, const std::string& expected) {
    const std::string ofARefusal = " refused";
    if (!expected.ends_with(ofARefusal)) {
        return std::find(reports.begin(), reports.end(), expected) != reports.end();
    }
    const std::string call = expected.substr(0, expected.size() - ofARefusal.size()) + " ";
    return std::any_of(reports.begin(), reports.end(), [&call](const std::string& report) {
        return report.starts_with(call) && report.size() > call.size() &&
               report.find_first_not_of("0123456789", call.size()) == std::string::npos &&
               report.substr(call.size()) != "0";
    });
}

std::string joined(const std::vector<std::string>& reports) {
    std::string text;
    for (const std::string& report : reports) {
        text += report + "\n";
    }
    return text;
}

std::string refusing(long call, long option, int error) {
    return "refuse=" + std::to_string(call) + "," + std::to_string(option) + "," +
           std::to_string(error);
}

AddressDaemon::AddressDaemon(const std::string& folder)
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

void AddressDaemon::serve() {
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

}  // namespace clocksync::rights
