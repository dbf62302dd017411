// The lookup process against a module that stalls or acts as hostile code would: it holds up
// nothing past the deadline, signals nothing of the program, outlives nothing; a launcher's
// descriptor and ignored SIGCHLD; the program killed mid-lookup; the lookup's filter refused.
#include <gtest/gtest.h>
#include <linux/keyctl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <iostream>
#include <sstream>

#include "support/child_processes.hpp"

#include "rights_fixture.hpp"

namespace clocksync::rights {
namespace {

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

struct Attack {
    const char* name;
    const char* what;  // NSS_PROBE_ATTACK
    bool runSucceeds;
    std::vector<std::string> reported;  // by the module, under the filter (see refused())
    std::vector<std::string> reportedWithoutFilter;  // where seccomp does not reach the program
    bool actsAfterTheLookup = false;  // through a process it leaves behind, at the prompt
};

void PrintTo(const Attack& attack, std::ostream* out) {
    *out << attack.name;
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
    if (seccompReachesTheProgram()) {
        // The filter is what refuses the module: every lookup ran under it.
        EXPECT_EQ(notUnderTheFilter(probeReports_), std::vector<std::string>{});
    }
    for (const char* signal : {"SIGSTOP 0", "SIGCONT 0", "signal-program 0", "owner 0"}) {
        EXPECT_EQ(std::find(probeReports_.begin(), probeReports_.end(), signal),
                  probeReports_.end())
            << "a signal from the lookup reached the program: " << signal;
    }
    if (attack.runSucceeds) {
        // What the module tried did not go through (which errno each call got is the filter
        // table's to check), a signal to itself did; the lookup went on to the files and DNS,
        // and nothing it wrote reached the program's output.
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
               {refused("fork"), refused("signal-program"), "signal-itself 0"},
               {"fork 0"},
               true},
        // The program named as a descriptor's owner, for the kernel to signal; a line written to
        // the program's output; the program's terminal, into which a process of its session could
        // type (TIOCSTI) for the prompt or the shell after it.
        Attack{"TheProgramAsOwnerOrItsTerminal",
               "owner-and-terminal",
               true,
               {refused("owner"), "session own"},
               {"owner 0", "session own"}},
        // The caller's session keyring: a secret read, a key planted for the program.
        Attack{"TheSessionKeyring",
               "keyring",
               true,
               {refused("keyring-read"), refused("add-key")},
               {}},
        // Calls the kernel allows on any process of the same account: a limit of no open files,
        // the lowest priority, idle scheduling and idle I/O for the program. Its own limits stay
        // its own to read.
        Attack{"OtherProcessesOfItsAccount",
               "other-processes",
               true,
               {refused("prlimit-program"), refused("setpriority-program"),
                refused("sched-program"), refused("ioprio-program"), "prlimit-itself 0"},
               {}},
        // IPC objects, which Landlock does not cover, outlive the run.
        Attack{"LastingIpcObjects",
               "ipc",
               true,
               {refused("shmget"), refused("semget"), refused("msgget"), refused("mq_open")},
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
    EXPECT_TRUE(hasReport(probeReports_, refused("descriptor-5"))) << joined(probeReports_);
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

}  // namespace
}  // namespace clocksync::rights
