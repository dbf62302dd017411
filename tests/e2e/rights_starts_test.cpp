// The rights the program holds in each start, at each exchange and at the prompt; each step of
// giving them up refused, a user namespace in which it cannot switch, the clock right refused to
// go, a first exchange that fails, a kernel without Landlock.
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

#include <sstream>

#include "rights_fixture.hpp"

namespace clocksync::rights {
namespace {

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

INSTANTIATE_TEST_SUITE_P(Starts, EachStart,
                         ::testing::Values(RootWithEveryCapability, RootWithoutClockRight,
                                           RootWithOnlyClockRight, UserWithOnlyClockRight,
                                           UserWithoutCapabilities),
                         [](const auto& info) { return std::string(info.param.name); });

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

class WithoutLandlockNorARootOfItsOwn : public Rights, public ::testing::TestWithParam<Refusal> {};

// A person's start on a kernel without Landlock that lets no user namespace be made, or refuses a
// mount in one: the lookup goes on as the caller's account, and the run succeeds.
TEST_P(WithoutLandlockNorARootOfItsOwn, TheRunGoesOn) {
    withoutLandlock_ = true;
    const auto result = run(UserWithOnlyClockRight, {GetParam().rule});
    EXPECT_EQ(result.output, Success + TimeLine + Prompt);
    EXPECT_EQ(folder_.clockCalls(), ClockCall + "create 0\n");
    EXPECT_GE(lookupsIn(probeReports_), 2u) << "the name service did not ask the tests' module";
}

INSTANTIATE_TEST_SUITE_P(Steps, WithoutLandlockNorARootOfItsOwn,
                         ::testing::Values(Refusal{"UserNamespace", refusing(SYS_unshare)},
                                           Refusal{"Mount", refusing(SYS_mount)}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace clocksync::rights
