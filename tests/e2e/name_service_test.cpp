// The name-service modules a machine has, asked under the lookup's filter: the files, DNS over UDP
// and TCP, libnss-myhostname, a module that asks a daemon over a unix socket.
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>

#include "program_under_test.hpp"
#include "support/scripted_resolver.hpp"
#include "support/skip.hpp"

#include "rights_fixture.hpp"

namespace clocksync::rights {
namespace {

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
    bool withoutLandlock = false;  // as on a kernel without Landlock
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
    withoutLandlock_ = service.withoutLandlock;
    const auto result = run(*service.start);
    testing::builtInNameResolver().behave(testing::ScriptedResolver::Behaviour::Answers);
    const std::size_t dnsLookups = testing::builtInNameResolver().takeLookups();

    EXPECT_EQ(result.output, Success + TimeLine + Prompt);
    EXPECT_EQ(requests_, 2u);
    EXPECT_EQ(folder_.clockCalls(),
              ClockCall + (service.withoutLandlock ? "create 0\n" : fileCreation()));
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
                                  false, &UserWithOnlyClockRight},
                      // Without Landlock a person's lookup has a root of its own, which holds
                      // what these modules read.
                      NameService{.name = "FilesWithoutLandlockAsUserWithOnlyClockRight",
                                  .hosts = "files",
                                  .start = &UserWithOnlyClockRight,
                                  .withoutLandlock = true},
                      NameService{
                          .name = "DnsOverTcpWithoutLandlockAsUserWithOnlyClockRight",
                          .hosts = "dns",
                          .dns = testing::ScriptedResolver::Behaviour::TruncatedThenAnswersOverTcp,
                          .overAStream = true,
                          .start = &UserWithOnlyClockRight,
                          .withoutLandlock = true},
                      NameService{.name = "DnsWithoutLandlockAsUserWithoutCapabilities",
                                  .hosts = "dns",
                                  .start = &UserWithoutCapabilities,
                                  .withoutLandlock = true},
                      NameService{.name = "MyhostnameWithoutLandlockAsUserWithoutCapabilities",
                                  .hosts = "myhostname",
                                  .myhostname = true,
                                  .start = &UserWithoutCapabilities,
                                  .withoutLandlock = true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace clocksync::rights
